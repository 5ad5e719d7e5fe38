// The diarizer against the stand-in runtime: its assets fetched and verified from loopback
// TLS hosts, the options record checked byte for byte, native failures worded, segments
// turned into wall-clock turns, and `check_diarizer` leaving nothing open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/platform/sha256.h"
#include "app/platform/shared_library.h"
#include "app/speech/diarizer.h"
#include "tests/speech/fake_runtime.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

namespace fs = std::filesystem;
using namespace test_runtime;

// Fixture with one loopback TLS server standing for both download hosts. A request whose target
// contains "Nemotron" gets the model bytes, and other requests get the runtime archive. The
// sources keep the default model URL, while the client options route both host names to this
// server's port.
class Diarization : public ::testing::Test {
 protected:
  Diarization() {
    const auto cert = ca.issue({"github.com", "huggingface.co"});
    // The handler reads `model` and `archive` when a request arrives, not when the server is
    // built, so `publish` can still fill the archive afterwards.
    hosts = std::make_unique<test::RawHttpServer>(
        [this](const test::RawRequest& r) {
          if (r.target.find("Nemotron") != std::string::npos) return test::RawReply::text(200, model);
          return test::RawReply::text(200, archive);
        },
        test::RawTls{cert.cert_pem, cert.key_pem});
    sources.runtime = native_runtime_build(false);
    sources.model_url = default_diarization_sources().model_url;
    sources.options = test::options_for_hosts(ca, {"github.com", "huggingface.co"}, hosts->port());
    sources.model_sha256 = platform::sha256_hex(model);
  }
  void publish(const std::string& main_stem) {
    archive = make_zip(dirs.root().path(), runtime_items(sources.runtime, {}, main_stem));
    sources.runtime.sha256 = platform::sha256_hex(archive);
  }
  fs::path folder() const { return dirs.local() / "diarization"; }
  template <class Fn>
  Fn fake(const LoadedRuntime& rt, const char* name) {
    // The cast checks nothing, so `Fn` must match the signature of the exported function exactly.
    return reinterpret_cast<Fn>(rt.main().symbol(name));
  }

  test::TempAppDirs dirs;
  test::TestCa ca;
  std::string model = "gguf model bytes";
  std::string archive;
  // Declared after the strings its handler reads, so it is destroyed before them.
  std::unique_ptr<test::RawHttpServer> hosts;
  DiarizationSources sources;
};

TEST_F(Diarization, TheCheckOpensOneDiarizerWithTheRecordTheRuntimeReads) {
  publish("nemo_speech_asr_c");
  DiarizerRuntime runtime;
  ASSERT_TRUE(check_diarizer(folder(), sources, runtime).ok());
  EXPECT_EQ(slurp(folder() / kDiarizationModelFile), model);

  auto assets = ensure_diarization_assets(folder(), sources);
  ASSERT_TRUE(assets.ok());
  // The check has already fetched and destroyed its own diarizer; this one stays open for the
  // counts and segments below.
  auto d = runtime.open(*assets, sources.runtime);
  ASSERT_TRUE(d.ok()) << d.error().message;
  // The stand-in's own functions, from the library the runtime loaded.
  auto rt = load_runtime_libraries(assets->library, sources.runtime, "none");
  // Loading a file that is already loaded gives the same image, so the functions looked up here
  // see the globals that `runtime` has changed.
  ASSERT_TRUE(rt.ok());
  unsigned char options[56];
  const char* path = nullptr;
  const char* mode = nullptr;
  fake<void (*)(unsigned char*, const char**, const char**)>(*rt, "qv_fake_options")(options, &path, &mode);
  // Copied out with memcpy because a byte buffer promises no alignment for wider types.
  auto u64 = [&](int at) {
    std::uint64_t v;
    std::memcpy(&v, options + at, 8);
    return v;
  };
  auto i32 = [&](int at) {
    std::int32_t v;
    std::memcpy(&v, options + at, 4);
    return v;
  };
  // The record starts with its own size. The pointers at bytes 8 and 24 come back as text, so the
  // numbers are read around them.
  EXPECT_EQ(u64(0), 56u);
  EXPECT_EQ(std::string(path), (folder() / kDiarizationModelFile).string());
  EXPECT_EQ(i32(16), -1);
  EXPECT_EQ(std::string(mode), "v3-streaming");
  // Six four-byte fields from byte 32 on fill the record to its end: 32 + 6 * 4 = 56.
  const std::vector<std::int32_t> tail = {i32(32), i32(36), i32(40), i32(44), i32(48), i32(52)};
  EXPECT_EQ(tail, (std::vector<std::int32_t>{13, 1, -1, 80, 264, 40}));
  auto open_now = fake<int (*)()>(*rt, "qv_fake_open_diarizers");
  // Two creates and one destroy leave 1. A leak in the check would make it 2.
  EXPECT_EQ(open_now(), 1) << "the check destroyed its own diarizer";

  // Segments: invalid records dropped, times on the wall clock.
  const RawDiarizationSegment raw[] = {{1.5, 2.25, 1, 0}, {0, 1, 0, 0},        {0, 1, 9, 0},       {1, 1, 2, 0},
                                       {-1, 1, 2, 0},     {NAN, 1, 2, 0},      {0, INFINITY, 2, 0}, {3, 4, 8, 0}};
  // Passes eight real records but makes the library claim 99, so a reader that trusts the count
  // would run past its array.
  fake<void (*)(const void*, std::uint64_t, std::uint64_t)>(*rt, "qv_fake_set_segments")(raw, 8, 99);
  void* stream = nullptr;
  ASSERT_EQ(d->api.stream_open(d->handle, &stream), 0);
  // The last argument is the wall-clock time, in milliseconds, of the stream's second zero.
  auto segments = read_diarization_segments(d->api, stream, "mic", 1'700'000'000'000);
  ASSERT_TRUE(segments.ok());
  // Only the first and last records survive. Speakers 0 and 9 lie outside 1 to 8, {1, 1} has no
  // length, and the others have a negative, NaN or infinite time. Speaker numbers become
  // zero-based ids, 8 giving 7, and 1.5 s adds 1500 ms to the start.
  EXPECT_EQ(*segments, (std::vector<DiarizationSegment>{{"mic", 0, 1'700'000'001'500, 1'700'000'002'250},
                                                        {"mic", 7, 1'700'000'003'000, 1'700'000'004'000}}))
      << "a count above the array reads only the array";
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(diarization_segment_json((*segments)[0]).dump(),
            R"({"source":"mic","speakerId":0,"startTime":1700000001500,"endTime":1700000002250})");
  d->api.destroy(d->handle);

  // A failing create is worded by the runtime's last error, else by its status.
  auto script = fake<void (*)(int, const char*)>(*rt, "qv_fake_script");
  script(-3, "model file is corrupt");
  EXPECT_EQ(runtime.open(*assets, sources.runtime).error().message, "model file is corrupt");
  script(-3, nullptr);
  EXPECT_EQ(runtime.open(*assets, sources.runtime).error().message, "Diarizer failed (-3).");
  // Clears the scripted failure. The failed creates returned before counting a handle, so with `d`
  // destroyed the count must be 0.
  script(0, nullptr);
  EXPECT_EQ(open_now(), 0);
  // Last, because `open_now` and `script` point into these libraries.
  for (auto& lib : rt->libraries) lib.close();
}

TEST_F(Diarization, AMissingEntryPointFailsAndARuntimeThatFailedStaysFailed) {
  // The archive is complete and its digest matches, so download and loading succeed and the
  // failure comes from looking up a symbol.
  publish("nemo_speech_asr_c-missing");
  DiarizerRuntime runtime;
  EXPECT_EQ(check_diarizer(folder(), sources, runtime).error().message, "dlsym failed");

  // A runtime whose load failed answers the same at once, without looking at the files.
  DiarizerRuntime broken;
  DiarizationAssets nowhere{folder() / "gone" / "libnemo_speech_asr_c.so", folder() / kDiarizationModelFile};
  // libggml-base.so is the first library to be loaded, so a missing folder is reported under its
  // name rather than the main library's.
  const std::string first = broken.open(nowhere, sources.runtime).error().message;
  EXPECT_TRUE(first.starts_with("Could not load NeMo-Speech.cpp libggml-base.so: ")) << first;
  EXPECT_EQ(broken.open(nowhere, sources.runtime).error().message, first);
  EXPECT_FALSE(platform::SharedLibrary::is_loaded((folder() / "gone" / "libggml-base.so").string()));
}

TEST_F(Diarization, NothingIsDownloadedWithoutAPinnedDigest) {
  publish("nemo_speech_asr_c");
  // The runtime's digest stays pinned, so the refusal is down to the model alone, and the message
  // names the model's file.
  sources.model_sha256.clear();
  DiarizerRuntime runtime;
  EXPECT_EQ(check_diarizer(folder(), sources, runtime).error().message,
            "No SHA-256 digest is pinned for Nemotron-3-Diarization.q8_0.gguf, so it is not downloaded.");
  EXPECT_FALSE(fs::exists(folder() / kDiarizationModelFile));
}

}  // namespace
}  // namespace qv::speech
