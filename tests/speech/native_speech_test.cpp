// Native speech recognition against the stand-in runtime: the records the recognizer reads
// byte for byte, its failures worded, the worker's load, queue, idle release and reload on a
// test clock, the model file's verified download (one preparation at a time), the removal of
// downloaded models, and the transcription body's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "app/ipc/commands.h"
#include "app/platform/sha256.h"
#include "app/speech/native_speech.h"
#include "app/speech/native_speech_commands.h"
#include "tests/speech/fake_runtime.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

namespace fs = std::filesystem;
using namespace test_runtime;
using namespace std::chrono_literals;

struct Recorded {
  unsigned char create[80], device[16], model[24], recognize[72];
  std::string model_path;
  std::uint64_t count = 0;
  int open = 0;
  std::uint64_t recognitions = 0;
};

// Reads a field by copying its bytes, so the offset needs no alignment and no record type of the
// code under test is involved. A layout change there shows up as a wrong value here.
template <class T>
T at(const unsigned char* bytes, int offset) {
  T v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

class NativeSpeechTest : public ::testing::Test {
 protected:
  // One local TLS server plays both hosts. Targets containing "parakeet" get the model bytes and
  // are counted; other targets get the runtime archive. The handler reads the members at request
  // time, so the archive may be filled in after the server has started.
  NativeSpeechTest() {
    const auto cert = ca.issue({"github.com", "huggingface.co"});
    hosts = std::make_unique<test::RawHttpServer>(
        [this](const test::RawRequest& r) {
          if (r.target.find("parakeet") != std::string::npos) {
            // With hold_download set, the first model request waits up to 100 × 20 ms, two seconds
            // of real time, for a second one. Without that wait two overlapping preparations could
            // pass one after the other by luck.
            ++model_gets;
            // Two preparations at once would both arrive here: give a second one time to.
            for (int i = 0; i < 100 && model_gets.load() < 2 && hold_download.load(); ++i) std::this_thread::sleep_for(20ms);
            return test::RawReply::text(200, model);
          }
          return test::RawReply::text(200, archive);
        },
        test::RawTls{cert.cert_pem, cert.key_pem});
    sources.model_folder = dirs.local() / "speech-native";
    sources.runtime_folder = dirs.local() / "diarization";
    sources.runtime = native_runtime_build(false);
    // The default URL is kept while the digest is taken from the few bytes served here. The
    // options carry the test CA, the host names and the local port.
    sources.model_url = default_native_speech_sources().model_url;
    sources.model_sha256 = platform::sha256_hex(model);
    sources.options = test::options_for_hosts(ca, {"github.com", "huggingface.co"}, hosts->port());
    // The archive is built from the runtime description, so its digest can be put into that
    // description only afterwards.
    archive = make_zip(dirs.root().path(), runtime_items(sources.runtime));
    sources.runtime.sha256 = platform::sha256_hex(archive);
  }
  ~NativeSpeechTest() override {
    if (fake_lib) {
      script(0, 0, 0, 0, 0, nullptr);
      hold(0);
    }
  }

  // Builds a service on the shared test clock. Clock reads from threads other than the test's are
  // counted, which lets until_worker_waits see that the worker has looked at the time, while
  // status calls made by the test itself do not disturb the count.
  std::unique_ptr<NativeSpeech> make(NativeAsrRuntime* runtime) {
    return std::make_unique<NativeSpeech>(sources, Clock{[this] {
                                            if (std::this_thread::get_id() != test_thread) ++worker_reads;
                                            return now.load();
                                          }},
                                          [this](std::string_view line) { log.push_back(std::string(line)); }, runtime,
                                          5ms);
  }
  // The stand-in's own controls, from the library the runtime loads.
  void bind_fake() {
    // Installs the runtime into the folder the service will use, then loads it from there. The
    // dynamic loader gives one instance for one file, so a script set through these symbols acts
    // on the library that NativeAsrRuntime opens later.
    auto library = ensure_native_runtime(sources.runtime_folder, sources.runtime, sources.options);
    ASSERT_TRUE(library.ok()) << library.error().message;
    auto rt = load_runtime_libraries(*library, sources.runtime, "none");
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    fake_lib = std::make_unique<LoadedRuntime>(std::move(*rt));
    script = reinterpret_cast<decltype(script)>(fake_lib->main().symbol("qv_fake_asr_script"));
    hold = reinterpret_cast<decltype(hold)>(fake_lib->main().symbol("qv_fake_asr_hold"));
    held = reinterpret_cast<decltype(held)>(fake_lib->main().symbol("qv_fake_asr_held"));
    record_fn = reinterpret_cast<decltype(record_fn)>(fake_lib->main().symbol("qv_fake_asr_record"));
    ASSERT_TRUE(script && hold && held && record_fn);
    // Starts from neutral behaviour: everything succeeds, and a recognition answers "heard" with
    // its sample count.
    script(0, 0, 0, 0, 0, nullptr);
  }
  Recorded recorded() {
    Recorded r;
    const char* path = nullptr;
    record_fn(r.create, r.device, r.model, r.recognize, &path, &r.count, &r.open, &r.recognitions);
    r.model_path = path;
    return r;
  }
  void advance(std::uint64_t ms) { now += ms; }
  // Once the worker has read the clock twice more, it waits again from the time it answered.
  void until_worker_waits() {
    // The counter goes up before the time is loaded, so one more count could belong to a read
    // still under way. The second increment on the worker shows that the first read has finished
    // and been acted on.
    const int seen = worker_reads.load();
    ASSERT_TRUE(eventually([&] { return worker_reads.load() >= seen + 2; }));
  }
  // Polls in real time, because the test clock stands still unless advance moves it. The limit is
  // 2000 × 5 ms, about ten seconds, with one last check after the final sleep.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    // Worker threads may add events while the test reads them, so the list is copied under the
    // sink's mutex. The cast is needed because this method is const and locking is not. The local
    // name hides the member function pointer hold.
    std::lock_guard hold(const_cast<test::RecordingSink&>(sink).mu);
    for (const auto& [name, payload] : sink.events)
      if (name == "native-speech-progress") out.push_back(payload.get<std::string>());
    return out;
  }
  std::size_t events() {
    std::lock_guard hold(sink.mu);
    return sink.events.size();
  }
  std::size_t count(const std::string& event) {
    std::lock_guard hold(sink.mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : sink.events) n += name == event;
    return n;
  }

  test::TempAppDirs dirs;
  test::TestCa ca;
  std::string model = "parakeet gguf bytes";
  std::string archive;
  std::atomic<int> model_gets{0};
  std::atomic<bool> hold_download{false};
  // Declared after the bytes, counters and flag its handler reads, so it is destroyed before them
  // and a late request cannot reach members that are already gone.
  std::unique_ptr<test::RawHttpServer> hosts;
  NativeSpeechSources sources;
  std::atomic<std::uint64_t> now{1'000'000};
  std::atomic<int> worker_reads{0};
  // Taken while the fixture is constructed, which gtest does on the thread that also runs the test
  // body.
  const std::thread::id test_thread = std::this_thread::get_id();
  std::vector<std::string> log;
  test::RecordingSink sink;
  std::unique_ptr<LoadedRuntime> fake_lib;
  void (*script)(int, int, int, int, int, const char*) = nullptr;
  void (*hold)(int) = nullptr;
  int (*held)() = nullptr;
  void (*record_fn)(unsigned char*, unsigned char*, unsigned char*, unsigned char*, const char**, std::uint64_t*, int*,
                    std::uint64_t*) = nullptr;
};

TEST_F(NativeSpeechTest, TheRecognizerGetsItsRecordsAndItsFailuresAreWorded) {
  bind_fake();
  NativeAsrRuntime runtime;
  auto paths = make(&runtime)->ensure_model(kNativeSpeechModelId, &sink);
  ASSERT_TRUE(paths.ok()) << paths.error().message;

  auto engine = runtime.open(paths->library, paths->model, -1, sources.runtime);
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  auto r = recorded();
  EXPECT_EQ(at<std::uint64_t>(r.create, 0), 80u);
  // Covers the seven words from offset 24 to 79. A field left uninitialised would appear here as a
  // nonzero value.
  for (int off = 24; off < 80; off += 8) EXPECT_EQ(at<std::uint64_t>(r.create, off), 0u) << off;
  EXPECT_EQ(at<std::uint64_t>(r.device, 0), 16u);
  EXPECT_EQ(at<std::int32_t>(r.device, 8), -1);
  EXPECT_EQ(at<std::uint64_t>(r.model, 0), 24u);
  EXPECT_EQ(at<std::uint64_t>(r.model, 16), 0u);
  EXPECT_EQ(r.model_path, paths->model.string());
  EXPECT_EQ(r.open, 1);

  const std::vector<float> second(16'000, 0.25f);
  auto text = recognize_native_asr(*engine, second);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "heard 16000");
  r = recorded();
  EXPECT_EQ(at<std::uint64_t>(r.recognize, 0), 72u);
  EXPECT_EQ(at<std::uint32_t>(r.recognize, 24), 65536u);
  EXPECT_EQ(at<std::uint32_t>(r.recognize, 56), 1u);
  // The remaining fields are read at their own widths. At 28 and 60 a single byte is compared, so
  // the three bytes after each are left out of the check.
  for (int off : {8, 16, 40, 48}) EXPECT_EQ(at<std::uint64_t>(r.recognize, off), 0u) << off;
  for (int off : {32, 64}) EXPECT_EQ(at<std::uint32_t>(r.recognize, off), 0u) << off;
  for (int off : {28, 60}) EXPECT_EQ(r.recognize[off], 0) << off;

  EXPECT_EQ(*recognize_native_asr(*engine, {}), "heard 0") << "zero samples are passed as they are";
  EXPECT_EQ(recorded().count, 0u);

  struct Case {
    const char* name;
    int status, null_result;
    const char* transcript;
    const char* error;
    std::string expected;  // "ok:" prefix for a transcript
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 becomes U+FFFD", 0, 0, "ol\xff", nullptr, "ok:ol\xEF\xBF\xBD"},
      {"status with the runtime's text", -4, 0, nullptr, "decoder failed", "decoder failed"},
      {"status without a text", -4, 0, nullptr, nullptr, "Native ASR failed with status -4."},
      {"success with no result", 0, 1, nullptr, nullptr, "Session speech did not return a result."},
  };
  // The error text is set through a separate control from the status, which allows the case of a
  // failing status with no text to go with it.
  auto set_error = reinterpret_cast<void (*)(int, const char*)>(fake_lib->main().symbol("qv_fake_script"));
  for (const auto& c : cases) {
    // Both controls are set for every case, so no status or text carries over from the one before.
    script(0, 0, 0, c.status, c.null_result, c.transcript);
    set_error(0, c.error);
    auto got = recognize_native_asr(*engine, second);
    // The prefix keeps a transcript apart from an error with the same words: a recognition that
    // returned "decoder failed" as text would not pass for the failure.
    const std::string seen = got.ok() ? "ok:" + *got : got.error().message;
    EXPECT_EQ(seen, c.expected) << c.name;
  }
  set_error(0, nullptr);
  // An opened engine belongs to the caller and is released through its own function pointer. The
  // count of open recognizers at the end of the test relies on this call.
  engine->destroy(engine->handle);

  // Opening: a failed create and a null handle are both "Could not load the native speech model".
  script(-2, 0, 0, 0, 0, nullptr);
  set_error(0, "bad model");
  EXPECT_EQ(runtime.open(paths->library, paths->model, -1, sources.runtime).error().message,
            "Could not load the native speech model: bad model");
  set_error(0, nullptr);
  script(0, 1, 0, 0, 0, nullptr);
  EXPECT_EQ(runtime.open(paths->library, paths->model, -1, sources.runtime).error().message,
            "Could not load the native speech model: Unknown native ASR error");
  EXPECT_EQ(runtime.open(paths->library, fs::path(std::string("/tmp/a\0b", 8)), -1, sources.runtime).error().message,
            "nul byte found in provided data at position: 6");
  script(0, 0, 0, 0, 0, nullptr);
  // None of the three failed opens left a recognizer behind.
  EXPECT_EQ(recorded().open, 0);
}

// A failed load must not stick to the runtime object: the same object fails while the dependencies
// are absent and succeeds once they lie beside the library. A second object then loads from
// another folder without disturbing the first.
TEST_F(NativeSpeechTest, LibrariesThatFailToLoadAreTriedAgainAndAMissingEntryPointIsNamed) {
  NativeAsrRuntime runtime;
  const fs::path lone = dirs.root().path() / "lone" / "libnemo_speech_asr_c.so";
  fs::create_directories(lone.parent_path());
  fs::copy_file(fs::path(QV_FAKE_RUNTIME_DIR) / "libfake-nemo_speech_asr_c.so", lone);
  auto first = runtime.open(lone, "/m.gguf", -1, sources.runtime);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().message.starts_with("Could not load NeMo-Speech.cpp libggml-base.so: ")) << first.error().message;
  // The dependencies arrive: the next open loads everything from the start.
  for (const auto& [name, stem] : std::vector<std::pair<std::string, std::string>>{
           {"libggml-base.so", "ggml-base"}, {"libggml-cpu.so", "ggml-cpu"}, {"libggml.so", "ggml"},
           {"libnemo_speech_asr.so", "nemo_speech_asr"}})
    fs::copy_file(fs::path(QV_FAKE_RUNTIME_DIR) / ("libfake-" + stem + ".so"), lone.parent_path() / name);
  auto second = runtime.open(lone, "/m.gguf", -1, sources.runtime);
  ASSERT_TRUE(second.ok()) << second.error().message;
  second->destroy(second->handle);

  NativeAsrRuntime missing;
  const fs::path other = dirs.root().path() / "missing" / "libnemo_speech_asr_c.so";
  fs::create_directories(other.parent_path());
  // Copies all the dependencies but not the main library, whose place is taken by a variant
  // lacking an entry point. The failure can then come from the symbol lookup and not from a
  // dependency.
  for (const auto& entry : fs::directory_iterator(lone.parent_path()))
    if (entry.path().filename() != lone.filename()) fs::copy_file(entry.path(), other.parent_path() / entry.path().filename());
  fs::copy_file(fs::path(QV_FAKE_RUNTIME_DIR) / "libfake-nemo_speech_asr_c-missing.so", other);
  EXPECT_EQ(missing.open(other, "/m.gguf", -1, sources.runtime).error().message, "dlsym failed");
  EXPECT_EQ(runtime.open(lone, "", -1, sources.runtime).ok(), true) << "the first runtime keeps its own libraries";
}

// Follows one service through its states: nothing loaded, loaded, released by idleness, loaded
// again by a passage, reset, and released on request. A release remembers the model for the next
// passage; a reset does not.
TEST_F(NativeSpeechTest, TheWorkerLoadsOnceReleasesWhenIdleAndComesBackOnTheNextPassage) {
  bind_fake();
  NativeAsrRuntime runtime;
  auto speech = make(&runtime);
  EXPECT_EQ(speech->transcribe({0.1f}, &sink).error().message, "Native speech is not ready.") << "before any load";
  EXPECT_EQ(speech->load("nvidia/other", &sink).error().message, "Choose an available native speech model.");

  auto gpu = speech->load(kNativeSpeechModelId, &sink);
  ASSERT_TRUE(gpu.ok()) << gpu.error().message;
  EXPECT_FALSE(*gpu);
  // The runtime is already installed by bind_fake, so the list holds just the model's download and
  // the load.
  EXPECT_EQ(progress(), (std::vector<std::string>{"Downloading Parakeet v3 (714 MB)…", "Loading native speech on the CPU…"}));
  EXPECT_EQ(recorded().recognitions, 1u) << "one second of silence warms the recognizer up";
  EXPECT_EQ(recorded().count, 16'000u);
  const auto events_after_load = events();
  EXPECT_EQ(*speech->load(kNativeSpeechModelId, &sink), false);
  EXPECT_EQ(events(), events_after_load) << "a second load of the model answers at once";

  EXPECT_EQ(*speech->transcribe(std::vector<float>(320, 0.5f), &sink), "heard 320");
  // The idle time is counted from the answer, so the worker must have gone back to waiting before
  // the clock moves.
  until_worker_waits();
  advance(120'000);
  EXPECT_EQ(speech->status().idle_ms, 120'000u);
  EXPECT_TRUE(speech->status().loaded);

  // 300 s after the last request the worker gives its slot up.
  advance(179'999);
  // Idle time is now 120,000 + 179,999 = 299,999 ms. Waiting for the worker to read this time
  // gives it the chance to release too early, so the next check means something. The status calls
  // in between must not count as requests, or the release would come later.
  until_worker_waits();
  EXPECT_TRUE(speech->status().loaded) << "not before 300 s";
  // 299,999 + 2 = 300,001 ms, just past the limit.
  advance(2);
  ASSERT_TRUE(eventually([&] { return !speech->status().loaded; }));
  EXPECT_TRUE(speech->status().released);
  ASSERT_TRUE(eventually([&] { return count("native-speech-released") == 1; }));
  EXPECT_EQ(log, (std::vector<std::string>{"native speech idle; engine released"}));
  // Polled separately, since the slot can be seen empty before the worker has finished destroying
  // its recognizer.
  ASSERT_TRUE(eventually([&] { return recorded().open == 0; })) << "the recognizer is destroyed";

  // The next passage loads the released model again, without a new download.
  const auto gets = model_gets.load();
  EXPECT_EQ(*speech->transcribe(std::vector<float>(640, 0.5f), &sink), "heard 640");
  EXPECT_EQ(model_gets.load(), gets);
  EXPECT_EQ(progress().back(), "Loading native speech on the CPU…");
  EXPECT_FALSE(speech->status().released);

  // A reset forgets the model: the next passage is refused.
  ASSERT_TRUE(speech->reset().ok());
  EXPECT_FALSE(speech->status().loaded);
  EXPECT_FALSE(speech->status().released);
  EXPECT_EQ(speech->transcribe({0.1f}, &sink).error().message, "Native speech is not ready.");
  // Read at once, without polling: when reset returns, the recognizer must already be gone.
  EXPECT_EQ(recorded().open, 0);

  // A release keeps it for the next passage.
  ASSERT_TRUE(speech->load(kNativeSpeechModelId, &sink).ok());
  ASSERT_TRUE(speech->release().ok());
  EXPECT_TRUE(speech->status().released);
  EXPECT_EQ(*speech->transcribe({0.1f}, &sink), "heard 1");
}

TEST_F(NativeSpeechTest, AGpuThatFailsFallsBackToTheCpuAndACpuFailureIsTheLoadsError) {
  bind_fake();
  // Set before make, which hands the sources to the service.
  sources.vulkan = true;
  NativeAsrRuntime runtime;
  auto speech = make(&runtime);
  script(0, 0, 1, 0, 0, nullptr);
  auto gpu = speech->load(kNativeSpeechModelId, &sink);
  ASSERT_TRUE(gpu.ok()) << gpu.error().message;
  EXPECT_FALSE(*gpu) << "the GPU open failed silently";
  // The fallback sends no CPU message of its own, so the GPU line stays the last one even though
  // the CPU was used.
  EXPECT_EQ(progress().back(), "Loading native speech on the GPU…");
  // Needed before the next load: a load of the model already in place answers at once and would
  // not try the GPU again.
  ASSERT_TRUE(speech->reset().ok());

  script(0, 0, 0, 0, 0, nullptr);
  EXPECT_TRUE(*speech->load(kNativeSpeechModelId, &sink));
  EXPECT_TRUE(speech->status().gpu);
  ASSERT_TRUE(speech->reset().ok());

  // A failing create hits the GPU attempt and the CPU attempt alike, so there is nothing left to
  // fall back to and the error reaches the caller. No error text is scripted, hence the "Unknown"
  // wording.
  script(-3, 0, 0, 0, 0, nullptr);
  EXPECT_EQ(speech->load(kNativeSpeechModelId, &sink).error().message,
            "Could not load the native speech model: Unknown native ASR error");
  EXPECT_FALSE(speech->status().loaded);

  // A worker whose recognition throws ends; its stop says so and leaves the slot empty.
  script(0, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(speech->load(kNativeSpeechModelId, &sink).ok());
  // The throw ends the worker before it answers. The waiting caller sees its channel close, and
  // the release that follows finds a worker that ended by itself.
  script(0, 0, 0, 777, 0, nullptr);
  EXPECT_EQ(speech->transcribe({0.1f}, &sink).error().message, "channel is empty and sending half is closed");
  EXPECT_EQ(speech->release().error().message, "The native speech worker stopped unexpectedly.");
  EXPECT_FALSE(speech->status().loaded);
  EXPECT_FALSE(speech->status().released) << "a failed release records no model";
  EXPECT_EQ(recorded().open, 0);
  script(0, 0, 0, 0, 0, nullptr);
  EXPECT_TRUE(speech->load(kNativeSpeechModelId, &sink).ok()) << "a later load starts a fresh worker";
  // Two releases in a row: the second finds no worker and keeps the recorded model.
  ASSERT_TRUE(speech->release().ok());
  ASSERT_TRUE(speech->release().ok());
  EXPECT_TRUE(speech->status().released);
  ASSERT_TRUE(speech->reset().ok());
  EXPECT_FALSE(speech->status().released);
}

TEST_F(NativeSpeechTest, SixteenWaitingPassagesFillTheQueueAndTheReadyWaitEnds) {
  bind_fake();
  NativeAsrRuntime runtime;
  auto speech = make(&runtime);
  ASSERT_TRUE(speech->load(kNativeSpeechModelId, &sink).ok());
  // Held only after the load, because the warm-up is a recognition too and would otherwise block
  // it.
  hold(1);
  std::vector<std::thread> passages;
  // Sized in advance, so each thread writes to its own element without a lock and the vector does
  // not move while they run.
  std::vector<std::string> answers(17);
  passages.emplace_back([&] { answers[0] = *speech->transcribe({0.1f}, &sink); });
  // The first passage must have left the queue before the others arrive. It is being recognized
  // and not waiting, so seventeen passages are accepted in all while the queue holds sixteen.
  ASSERT_TRUE(eventually([&] { return held() == 1; })) << "the worker holds the first passage";
  // Passage i carries i samples, so its answer names it: answers[7] must be "heard 7". A reply
  // delivered to the wrong caller would show.
  for (int i = 1; i <= 16; ++i)
    passages.emplace_back([&, i] { answers[i] = *speech->transcribe(std::vector<float>(i, 0.1f), &sink); });
  ASSERT_TRUE(eventually([&] { return speech->status().queued == 16; }));
  // Called on the test thread while recognition is still held: the refusal has to come at once, as
  // a passage that waited would block the test here.
  EXPECT_EQ(speech->transcribe({0.1f}, &sink).error().message,
            "Native speech is busy; capture continues and this passage can retry.");
  // Must come before the joins, since every passage thread is waiting for the held worker.
  hold(0);
  for (auto& t : passages) t.join();
  EXPECT_EQ(answers[0], "heard 1");
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(answers[i], "heard " + std::to_string(i));

  // A worker that never reports ready: the load gives up at 180 s on the test clock.
  ASSERT_TRUE(speech->reset().ok());
  hold(1);
  std::string failed;
  std::thread loader([&] { failed = speech->load(kNativeSpeechModelId, &sink).error().message; });
  // The load must have begun before the clock jumps. Otherwise its start time would already
  // include the 180,000 ms, and the test clock does not move by itself to end the wait.
  ASSERT_TRUE(eventually([&] { return held() == 1; })) << "the warm-up waits";
  advance(180'000);
  loader.join();
  EXPECT_EQ(failed, "timed out waiting on channel");
  EXPECT_FALSE(speech->status().loaded);
  hold(0);
  ASSERT_TRUE(eventually([&] { return recorded().open == 0; })) << "the late worker finds its queue closed and ends";
}

TEST_F(NativeSpeechTest, TheModelFileIsVerifiedOncePerRunAndNeverPreparedTwiceAtOnce) {
  NativeAsrRuntime runtime;
  auto speech = make(&runtime);
  // Keeps the first model download open long enough for a second one to arrive, should the two
  // threads not exclude each other.
  hold_download = true;
  std::vector<std::thread> both;
  std::vector<bool> ok(2);
  for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { ok[i] = speech->ensure_model(kNativeSpeechModelId, &sink).ok(); });
  for (auto& t : both) t.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  // Only targets with "parakeet" are counted, so fetching the runtime archive, which this test has
  // not installed beforehand, does not change the number.
  EXPECT_EQ(model_gets.load(), 1) << "the second preparation waited and found the file in place";
  EXPECT_EQ(slurp(sources.model_folder / std::string(kNativeSpeechModelFile)), model);
  hold_download = false;

  const auto before = events();
  ASSERT_TRUE(speech->ensure_model(kNativeSpeechModelId, &sink).ok());
  EXPECT_EQ(events(), before) << "verified in this run: no event, no check";

  // A new run checks the present file again, without downloading it.
  auto later = make(&runtime);
  // A second service object stands for a new run: what has been verified is remembered by the
  // object, while the file stays on disk.
  ASSERT_TRUE(later->ensure_model(kNativeSpeechModelId, &sink).ok());
  EXPECT_EQ(progress().back(), "Preparing the speech engine…");
  EXPECT_EQ(model_gets.load(), 1);
  EXPECT_EQ(later->ensure_model("nvidia/other", &sink).error().message, "Choose an available native speech model.");
}

TEST_F(NativeSpeechTest, RemovingModelsDeletesTheirFilesButNotOneInUse) {
  bind_fake();
  NativeAsrRuntime runtime;
  auto speech = make(&runtime);
  const fs::path store = dirs.local() / "speech-models";
  fs::create_directories(store / "whisper-large-v3-turbo" / "rev" / "onnx");
  std::ofstream(store / "whisper-large-v3-turbo" / "rev" / "onnx" / "x.onnx") << "w";
  fs::create_directories(store / "silero-vad" / "rev");

  struct Case {
    std::string id;
    std::string expected;  // "" for success
    fs::path gone;
  };
  // A known model that was never downloaded counts as removed. An unknown id is refused, and so is
  // a known one in different letter case, so ids are compared exactly.
  const std::vector<Case> cases = {
      {"onnx-community/whisper-large-v3-turbo", "", store / "whisper-large-v3-turbo"},
      {"onnx-community/silero-vad", "", store / "silero-vad"},
      {"onnx-community/Kokoro-82M-v1.0-ONNX", "", {}},
      {"OpenVoiceOS/other-model", "Choose an available native speech model.", {}},
      {"onnx-community/WHISPER-large-v3-turbo", "Choose an available native speech model.", {}},
  };
  for (const auto& c : cases) {
    auto r = remove_speech_model(c.id, *speech, store, sources.model_folder);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.expected) << c.id;
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(c.gone)) << c.id;
    }
  }

  ASSERT_TRUE(speech->load(kNativeSpeechModelId, &sink).ok());
  const fs::path file = sources.model_folder / std::string(kNativeSpeechModelFile);
  // A loaded model counts as in use even with no passage running. The reset below is what frees
  // it.
  EXPECT_EQ(remove_speech_model(kNativeSpeechModelId, *speech, store, sources.model_folder).error().message,
            "Stop the capture that is using this model before deleting it.");
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(speech->reset().ok());
  ASSERT_TRUE(remove_speech_model(kNativeSpeechModelId, *speech, store, sources.model_folder).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(remove_speech_model(kNativeSpeechModelId, *speech, store, sources.model_folder).ok()) << "already gone";
  // Out of the verified set: the next use downloads and checks it again.
  const auto gets = model_gets.load();
  ASSERT_TRUE(speech->ensure_model(kNativeSpeechModelId, &sink).ok());
  EXPECT_EQ(model_gets.load(), gets + 1);
}

TEST(NativeSpeechBody, SamplesAreRawFiniteAndAtMostTwoMinutes) {
  // Packs the floats as their raw bytes in memory, four per sample, which is the form the request
  // body takes.
  auto body = [](const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool raw;
    bool accepted;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The length limit is 120 s × 16,000 samples = 1,920,000, tried at the limit and one above. The
  // amplitude limit of 1.5 is inclusive, so the next float above it fails. Seven bytes are not a
  // whole number of samples, while an empty body is accepted.
  const std::vector<Case> cases = {
      {"empty", "", true, true},
      {"1,920,000 samples", std::string(1'920'000 * 4, '\0'), true, true},
      {"1,920,001 samples", std::string(1'920'001 * 4, '\0'), true, false},
      {"1.5", body({1.5f, -1.5f}), true, true},
      {"just over 1.5", body({std::nextafter(1.5f, 2.0f)}), true, false},
      {"infinity", body({inf}), true, false},
      {"NaN", body({std::nanf("")}), true, false},
      {"7 bytes", std::string(7, '\0'), true, false},
      {"a JSON body", "", false, false},
  };
  for (const auto& c : cases) {
    // A JSON body is refused for its kind, whatever it contains.
    const ipc::Body b = c.raw ? ipc::Body(c.bytes) : ipc::Body(Json::object());
    const ipc::Headers headers;
    auto got = native_speech_samples(ipc::RawRequest(b, headers));
    EXPECT_EQ(got.ok(), c.accepted) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(got.error().message, "Invalid native speech request.") << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::speech
