// The diarization worker and its commands against the stand-in runtime: streams per source
// on the wall clock, changed tails as updates, finish, the queue of 128 shedding chunks, and
// the raw-body command's checks through the command registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <fstream>
#include <thread>

#include "app/async/runtime.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/platform/sha256.h"
#include "app/speech/commands.h"
#include "app/speech/diarization_worker.h"
#include "tests/speech/fake_runtime.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_runtime;

// Runs the real worker against a local TLS server that stands in for both download hosts. The
// worker prepares on its own thread from env, which points at this fixture's runtime and sink,
// then takes pushed chunks from a queue and emits updates into the sink. Tests push from their own
// thread and must poll for the effects, and the worker must have ended before the members are
// destroyed.
class DiarizationWorker : public ::testing::Test {
 protected:
  DiarizationWorker() {
    const auto cert = ca.issue({"github.com", "huggingface.co"});
    // The handler reads stall, model and archive when a request comes in, not when it is created.
    // So the server can start before the archive exists, as long as no worker is started until the
    // constructor is done.
    hosts = std::make_unique<test::RawHttpServer>(
        [this](const test::RawRequest& r) {
          if (stall) return test::RawReply().stall();
          // Tells the two downloads apart by the path: a target with Nemotron in it gets the model
          // bytes, anything else the runtime archive.
          return test::RawReply::text(200, r.target.find("Nemotron") != std::string::npos ? model : archive);
        },
        test::RawTls{cert.cert_pem, cert.key_pem});
    env.sources.runtime = native_runtime_build(false);
    env.sources.model_url = default_diarization_sources().model_url;
    env.sources.options = test::options_for_hosts(ca, {"github.com", "huggingface.co"}, hosts->port());
    env.sources.model_sha256 = platform::sha256_hex(model);
    archive = make_zip(dirs.root().path(), runtime_items(env.sources.runtime));
    // The digests are computed from the bytes served here, so the downloads match what the worker
    // expects. The archive is packed from the runtime's own description, so its digest can only be
    // set afterwards.
    env.sources.runtime.sha256 = platform::sha256_hex(archive);
    env.folder = dirs.local() / "diarization";
    env.runtime = &runtime;
    env.events = &sink;
  }
  ~DiarizationWorker() override { end_workers(); }
  // The workers use this fixture's runtime and sinks until their threads end.
  void end_workers() {
    // The order matters: the worker is told to stop, then the server goes so that no download can
    // keep stalling on it, and then up to 10 seconds are spent waiting for the threads to end. A
    // second call does no harm, which the derived fixture relies on: its destructor calls this
    // before the base destructor does.
    stop_diarization(session);
    hosts.reset();
    for (int i = 0; i < 5000 && running_diarization_workers() > 0; ++i) std::this_thread::sleep_for(2ms);
  }

  std::vector<Json> updates() {
    // The worker thread adds events while the test reads, so the matching ones are copied out
    // under the sink's lock.
    std::lock_guard hold(sink.mu);
    std::vector<Json> out;
    for (const auto& [name, payload] : sink.events)
      if (name == "island:diarization-update") out.push_back(payload);
    return out;
  }
  // Waits for the worker thread to have sent `n` updates.
  std::vector<Json> wait_updates(std::size_t n) {
    // Gives up after about 5 seconds and returns what there is, which may be fewer than n. Callers
    // check the size before they index.
    for (int i = 0; i < 2500 && updates().size() < n; ++i) std::this_thread::sleep_for(2ms);
    return updates();
  }
  template <class Fn>
  Fn fake(const char* name) {
    auto rt = load_runtime_libraries(env.folder / "runtime" / env.sources.runtime.main_library, env.sources.runtime, "none");
    EXPECT_TRUE(rt.ok());
    return reinterpret_cast<Fn>(rt->main().symbol(name));
  }
  void segments(std::vector<RawDiarizationSegment> raw) {
    fake<void (*)(const void*, std::uint64_t, std::uint64_t)>("qv_fake_set_segments")(raw.data(), raw.size(), raw.size());
  }
  Result<void> push(const std::string& source, std::uint64_t at, std::size_t n = 1600) {
    return push_diarization(session, DiarizerPush{source, std::vector<float>(n, 0.1f), at});
  }

  test::TempAppDirs dirs;
  test::TestCa ca;
  std::string model = "gguf model bytes";
  std::string archive;
  // Atomic because the test sets it while the server's threads read it.
  std::atomic<bool> stall{false};
  std::unique_ptr<test::RawHttpServer> hosts;
  DiarizerRuntime runtime;
  test::RecordingSink sink;
  DiarizationEnvironment env;
  std::string session = "meet-1";
};

TEST_F(DiarizationWorker, TwoSourcesAreDiarizedAndOnlyChangedTailsSent) {
  start_diarization(session, env);
  // A chunk without samples still fixes the stream's start at 1,000,000 ms. Segment times are
  // seconds from there, so 0.5 to 1.0 is later reported as 1,000,500 to 1,001,000.
  ASSERT_TRUE(push("mic", 1'000'000, 0).ok());  // opens the stream, nothing found yet
  EXPECT_TRUE(finish_diarization(session, "system").ok()) << "no system audio yet: success at once";
  for (int i = 0; i < 2500 && !fs::exists(env.folder / "runtime"); ++i) std::this_thread::sleep_for(2ms);
  segments({{0.5, 1.0, 1, 0}});
  ASSERT_TRUE(push("mic", 1'000'000).ok());
  auto got = wait_updates(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json::parse(R"({"sessionId":"meet-1","source":"mic","stream":0,"replaceFrom":0,"segments":[)"
                                 R"({"source":"mic","speakerId":0,"startTime":1000500,"endTime":1001000}],"error":null})"));
  // Both sources now see the same two segments. For system they are all new, so its update
  // replaces from 0; mic has already sent the first, so its update replaces from 1 and carries
  // only the second. Speaker 2 of the runtime is reported as 1, because the numbers sent out start
  // at 0.
  segments({{0.5, 1.0, 1, 0}, {1.0, 2.0, 2, 0}});
  ASSERT_TRUE(push("system", 1'000'100).ok());
  got = wait_updates(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["source"], "system");
  EXPECT_EQ(got[1]["stream"], 0) << "each source numbers its own streams";
  EXPECT_EQ(got[1]["replaceFrom"], 0);
  ASSERT_TRUE(push("mic", 1'000'100).ok());
  got = wait_updates(3);
  EXPECT_EQ(got[2]["replaceFrom"], 1);
  ASSERT_EQ(got[2]["segments"].size(), 1u);
  EXPECT_EQ(got[2]["segments"][0]["speakerId"], 1);

  // Finish with nothing new: an update of no segments, replaceFrom the list's length.
  ASSERT_TRUE(finish_diarization(session, "mic").ok());
  // Read without polling: finish returns only once the worker has sent its last update for the
  // stream.
  got = updates();
  EXPECT_EQ(got.back()["replaceFrom"], 2);
  EXPECT_TRUE(got.back()["segments"].empty());
  ASSERT_TRUE(push("mic", 1'005'000).ok());
  got = wait_updates(got.size() + 1);
  EXPECT_EQ(got.back()["stream"], 1) << "the next chunk opens the source's next stream";
  // Two sources were fed, yet the runtime saw all its pushes come from a single thread.
  EXPECT_TRUE(fake<bool (*)()>("qv_fake_pushes_on_one_thread")());
}

TEST_F(DiarizationWorker, TheStreamClockFillsSmallGapsAndEndsAtLargeOnes) {
  start_diarization(session, env);
  auto pushed = [&] { return fake<std::uint64_t (*)()>("qv_fake_pushed_samples")(); };
  ASSERT_TRUE(push("mic", 0).ok());
  // The folder is tested first so that pushed() does not try to load a library that is not
  // unpacked yet.
  for (int i = 0; i < 2500 && (!fs::exists(env.folder / "runtime") || pushed() < 1600); ++i) std::this_thread::sleep_for(2ms);
  struct Step {
    std::uint64_t at;
    std::uint64_t silence;  // zero samples pushed first
  };
  // Each chunk is 100 ms; the clock starts at 0. Up to 250 ms late is absorbed, up to
  // 2,000 ms filled with silence, later opens a new stream (no silence).
  const std::vector<Step> steps = {{100, 0},            {200 + 250, 0},   {300 + 1000, 16'000},
                                   {1400 + 2000, 32'000}, {3500 + 2001, 0}, {5601 + 300, 4'800}};
  std::uint64_t expected = 1600;
  for (const auto& s : steps) {
    ASSERT_TRUE(push("mic", s.at).ok());
    expected += s.silence + 1600;
    for (int i = 0; i < 2500 && pushed() < expected; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(pushed(), expected) << s.at;
  }
}

TEST_F(DiarizationWorker, AFullQueueShedsChunksAndSaysSoInTheLog) {
  // Must be set before the worker starts, or it could finish its downloads and begin to empty the
  // queue.
  stall = true;  // the worker waits on its first download
  start_diarization(session, env);
  // The count is not tied to a session, so earlier tests in the same process may have raised it
  // already; only the difference is compared.
  const auto before = diarization_shed_count();
  // 384 pushes against a queue of 128 that nothing empties leave 256 to shed. A push that causes
  // shedding still reports success, so the log and the count are the only signs of it.
  for (int i = 0; i < 128 + 256; ++i) ASSERT_TRUE(push("mic", 1000 + i * 100).ok());
  EXPECT_EQ(diarization_shed_count() - before, 256u);
  std::ifstream log(dirs.local() / "quonvelli.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("diarization shed 1 audio chunks while behind live audio"), std::string::npos) << text;
  EXPECT_NE(text.find("diarization shed 256 audio chunks while behind live audio"), std::string::npos) << text;
}

TEST_F(DiarizationWorker, APreparationFailureIsOneErrorUpdateAndEmptiesTheSlot) {
  // Without a pinned digest the model is refused before any download, so the preparation fails at
  // once.
  env.sources.model_sha256.clear();
  start_diarization(session, env);
  auto got = wait_updates(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json::parse(R"({"sessionId":"meet-1","source":"","stream":0,"replaceFrom":0,"segments":[],"error":)"
                                 R"("No SHA-256 digest is pinned for Nemotron-3-Diarization.q8_0.gguf, so it is not downloaded."})"));
  // The slot may be emptied a little after the error update is seen, hence the polling before the
  // push that must find no worker.
  for (int i = 0; i < 1000 && diarizer_registered(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(push("mic", 0).error().message, "The diarizer is not running.");
}

class DiarizationCommands : public DiarizationWorker {
 protected:
  DiarizationCommands() : rt(1, 1) {
    register_commands(registry);
    context = ipc::DispatchContext{&state, &commands_sink, &rt};
    // The command tests use the session m, and the inherited end_workers stops whichever session
    // is named here.
    session = "m";
  }
  ~DiarizationCommands() override {
    // The workers end before the runtime stops, and both before the members are destroyed. The
    // base destructor would run too late for that, as this class's members are gone by then.
    end_workers();
    rt.stop();
  }
  std::string call(const std::string& window, const std::string& name, ipc::Body body, ipc::Headers headers = {}) {
    // Shared with the responder, which can still be called after this function has given up
    // waiting; a promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.command = name;
    inv.body = std::move(body);
    inv.headers = std::move(headers);
    inv.window = window;
    inv.respond = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch(registry, std::move(inv), context)) << name;
    if (future.wait_for(10s) != std::future_status::ready) return "no answer";
    auto a = future.get();
    // Success and failure both come back as text, so the tables can hold either: null is a success
    // without a value, anything else here is the error sentence.
    return a.ok() ? a->dump() : a.error().message;
  }
  static std::string floats(std::vector<float> v) {
    // Copies the floats in the machine's own byte order, four bytes each, as the raw body of the
    // push command.
    std::string out(v.size() * 4, '\0');
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }

  test::RecordingSink commands_sink;
  AsyncRuntime rt;
  ipc::StateRegistry state;
  ipc::DispatchContext context;
  ipc::CommandRegistry registry;
};

TEST_F(DiarizationCommands, PushesAreCheckedInTheirOrder) {
  const std::string island_only = "Only the island can send meeting audio to the local diarizer.";
  EXPECT_EQ(call("workspace", "diarization_start", Json{{"sessionId", "m"}}), island_only);
  // Only the session header is given, yet the answer is about the window: the caller is checked
  // before the other headers.
  EXPECT_EQ(call("settings", "diarization_push", std::string(), {{"x-session", "m"}}), island_only);
  EXPECT_EQ(call("island", "diarization_start", Json{{"sessionId", std::string(65, 'a')}}), "Invalid meeting session.");
  EXPECT_EQ(call("island", "diarization_start", Json{{"sessionId", "r\xc3\xa9union"}}), "Invalid meeting session.");
  const ipc::Headers good = {{"x-session", "m"}, {"x-source", "mic"}, {"x-captured-at", "1000"}};
  EXPECT_EQ(call("island", "diarization_push", std::string(), good), "The diarizer is not running.");
  ASSERT_EQ(call("island", "diarization_start", Json{{"sessionId", std::string(64, 'a')}}), "null");
  EXPECT_EQ(call("island", "diarization_push", std::string(), good), "The diarizer belongs to another meeting.");
  // A worker that stays in its preparation (its download stalls), so the slot keeps it.
  stall = true;
  start_diarization("m", env);

  // Changes one header of a good set. No value removes the header and an empty string keeps it
  // with nothing in it, so a missing header and an empty one can be tested apart.
  auto with = [&](std::string key, std::optional<std::string> value) {
    ipc::Headers h = good;
    if (value)
      h[key] = *value;
    else
      h.erase(key);
    return h;
  };
  struct Case {
    const char* name;
    ipc::Headers headers;
    ipc::Body body;
    std::string answer;
  };
  // Each row breaks one thing, so the answer names the check that caught it. The time may go up to
  // the largest 64-bit value, even with a plus sign, and one more is refused. A 6-byte body is not
  // a whole number of floats. Samples must be finite but may exceed 1, as the 2.0 row shows. The
  // three accepted chunks just wait in the queue, well below its 128.
  const std::vector<Case> cases = {
      {"no session", with("x-session", std::nullopt), std::string(), "Invalid meeting session."},
      {"no source", with("x-source", std::nullopt), std::string(), "Invalid audio source."},
      {"a negative time", with("x-captured-at", "-1"), std::string(), "Invalid capture time."},
      {"a fraction", with("x-captured-at", "1.5"), std::string(), "Invalid capture time."},
      {"an empty time", with("x-captured-at", ""), std::string(), "Invalid capture time."},
      {"past 64 bits", with("x-captured-at", "18446744073709551616"), std::string(), "Invalid capture time."},
      {"a plus sign", with("x-captured-at", "+18446744073709551615"), std::string(), "null"},
      {"a 6-byte body", good, std::string(6, '\0'), "Invalid audio body."},
      {"a JSON body", good, Json::object(), "Invalid audio body."},
      {"an unknown source", with("x-source", "camera"), std::string(), "Invalid audio source."},
      {"16,001 samples", good, floats(std::vector<float>(16'001, 0.0f)), "Invalid 16 kHz PCM chunk."},
      {"a NaN", good, floats({0.1f, std::nanf("")}), "Invalid 16 kHz PCM chunk."},
      {"16,000 samples", good, floats(std::vector<float>(16'000, 2.0f)), "null"},
      {"an empty chunk", good, std::string(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("island", "diarization_push", c.body, c.headers), c.answer) << c.name;
  EXPECT_EQ(call("island", "diarization_finish", Json{{"sessionId", "m"}, {"source", "camera"}}), "Invalid audio source.");
  EXPECT_EQ(call("island", "diarization_stop", Json{{"sessionId", "other"}}), "null");
  EXPECT_TRUE(diarizer_registered()) << "a stop for another capture leaves the worker";
  EXPECT_EQ(call("island", "diarization_stop", Json{{"sessionId", "m"}}), "null");
  // Checked without polling: a stop empties the slot before the command answers, even while the
  // worker's thread is still busy with its stalled download.
  EXPECT_FALSE(diarizer_registered());
}

}  // namespace
}  // namespace qv::speech
