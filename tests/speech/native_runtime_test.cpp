// The native speech runtime against a loopback TLS release host: verified downloads, the
// unpacking of archives that Python's zipfile writes (hostile names included), and loading
// stand-in libraries by absolute path.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/core/files.h"
#include "app/core/json.h"
#include "app/platform/sha256.h"
#include "app/platform/shared_library.h"
#include "app/speech/native_runtime.h"
#include "tests/speech/fake_runtime.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_runtime;

// Fixture with a release host on loopback TLS. The server calls `answer` for each request, so a
// test changes what is served by replacing that function, and `publish` does so for an archive
// while pinning its digest in `build`.
class NativeRuntime : public ::testing::Test {
 protected:
  NativeRuntime() {
    const auto cert = ca.issue({"github.com"});
    release = std::make_unique<test::RawHttpServer>(
        [this](const test::RawRequest&) { return answer(); }, test::RawTls{cert.cert_pem, cert.key_pem});
    options = test::options_for_hosts(ca, {"github.com"}, release->port());
    build = native_runtime_build(false);
  }
  // Serves `archive` as the release download.
  void publish(std::string bytes) {
    // The digest is taken after the move, from the stored bytes, so the pin and the served archive
    // stay in step when a test publishes twice.
    archive = std::move(bytes);
    build.sha256 = platform::sha256_hex(archive);
    answer = [this] { return test::RawReply::text(200, archive); };
  }
  fs::path folder() const { return dirs.local() / "diarization"; }

  test::TempAppDirs dirs;
  test::TestCa ca;
  // Until a test publishes or sets its own reply, a download meets a 404.
  std::function<test::RawReply()> answer = [] { return test::RawReply::text(404, "none"); };
  std::unique_ptr<test::RawHttpServer> release;
  http::HttpClientOptions options;
  NativeRuntimeBuild build;
  std::string archive;
};

TEST_F(NativeRuntime, VerifiedDownloadsFetchOnlyWhatTheirDigestNeeds) {
  fs::create_directories(dirs.local());
  const fs::path dest = dirs.local() / "model.gguf";
  const std::string body(5000, 'm');
  const std::string digest = platform::sha256_hex(body);
  // Captures `body` by reference, which holds because the string lives as long as the test body.
  answer = [&] { return test::RawReply::text(200, body); };
  const std::string url = "https://github.com/x/model.gguf";

  // Refused before any request is sent: the count of 1 further down covers this call too.
  EXPECT_EQ(download_verified(url, dest, "", 10'000, options).error().message,
            "No SHA-256 digest is pinned for model.gguf, so it is not downloaded.");
  auto first = download_verified(url, dest, digest, 10'000, options);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(slurp(dest), body);
  // The file on disk already has the pinned digest, so the call succeeds without the network.
  ASSERT_TRUE(download_verified(url, dest, digest, 10'000, options).ok());
  EXPECT_EQ(release->requests().size(), 1u) << "the right file is not fetched again";
  // The name is still right but the bytes are not, so a check for existence alone would keep the
  // wrong file. The digest forces a second download.
  ASSERT_TRUE(write_file_atomic(dest, "tampered"));
  auto again = download_verified(url, dest, digest, 10'000, options);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(slurp(dest), body);
  EXPECT_EQ(release->requests().size(), 2u);

  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string digest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", 5000, digest, ""},
      {"past the limit", 4999, digest, "The diarization download exceeded its expected size."},
      {"another digest", 10'000, std::string(64, 'a'), "The diarization download failed its SHA-256 verification."},
  };
  // The limit is inclusive: a body of 5000 bytes passes at 5000 and fails at 4999. An empty error
  // text stands for success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file left by the case before could satisfy the digest and no download would
    // be tested.
    fs::remove(dest);
    auto r = download_verified(url, dest, c.digest, c.limit, options);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.error);
    // The destination appears only after a verified download; a refused one leaves nothing under
    // the final name.
    EXPECT_EQ(fs::exists(dest), c.error.empty());
    // The temporary file takes the destination's name with the extension replaced, and must be
    // gone after success and failure alike.
    EXPECT_FALSE(fs::exists(dirs.local() / "model.partial"));
  }
  answer = [] { return test::RawReply::text(404, "gone"); };
  fs::remove(dest);
  EXPECT_EQ(download_verified(url, dest, digest, 10'000, options).error().message, "The download answered HTTP 404.");
}

TEST(NativeRuntimeArchive, EntryNamesThatLeaveTheArchiveAreRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"../x", std::nullopt},      {"/x", std::nullopt},          {"\\x", std::nullopt},
      {"C:x", std::nullopt},       {"C:\\x", std::nullopt},       {std::string("a\0b", 3), std::nullopt},
      {"a/../../x", std::nullopt}, {"a/../b", "b"},               {"./b", "b"},
      {"a\\b", "a/b"},             {"bin/", "bin"},
  };
  // A name may step back inside the archive but not above its top: "a/../b" becomes "b", while
  // "a/../../x" is refused. Backslashes count as separators, and drive letters and embedded zero
  // bytes are refused. The explicit length of 3 keeps the zero byte in the test's name.
  for (const auto& c : cases) {
    auto got = safe_archive_path(c.name);
    // Compared with forward slashes, so the expected text is the same on each platform.
    EXPECT_EQ(got ? std::optional<std::string>(got->generic_string()) : std::nullopt, c.path) << c.name;
  }
}

TEST_F(NativeRuntime, TheRuntimeIsUnpackedLoadedAndItsEntryPointsResolved) {
  auto items = runtime_items(build);
  // Steps back within the archive, so it is accepted and lands as README at the runtime's top.
  items.push_back({"notes/../README", "runtime"});
  // A link pointing out of the folder; if it were made as a link, reading it would open the
  // target.
  items.push_back({"link", "/etc/passwd", true});
  publish(make_zip(dirs.root().path(), items));
  auto main = ensure_native_runtime(folder(), build, options);
  ASSERT_TRUE(main.ok()) << main.error().message;
  EXPECT_EQ(*main, folder() / "runtime" / build.main_library);
  EXPECT_EQ(slurp(folder() / "runtime" / "README"), "runtime");
  EXPECT_FALSE(fs::is_symlink(folder() / "runtime" / "link")) << "a link entry becomes a plain file";
  // The link's target path is kept as the plain file's text.
  EXPECT_EQ(slurp(folder() / "runtime" / "link"), "/etc/passwd");

  auto loaded = load_runtime_libraries(*main, build, "The native runtime has no library directory.");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // One for each library in `runtime_items`, the main one included.
  EXPECT_EQ(loaded->libraries.size(), 5u);
  EXPECT_TRUE(resolve_entry_point(loaded->main(), "nemo_speech_diar_stream_open").ok());
  // Loading and looking up fail separately: a good library still answers an unknown name with an
  // error.
  EXPECT_EQ(resolve_entry_point(loaded->main(), "nemo_speech_diar_missing").error().message, "dlsym failed");
  for (auto& lib : loaded->libraries) lib.close();

  // Prepared again, nothing is downloaded.
  ASSERT_TRUE(ensure_native_runtime(folder(), build, options).ok());
  // Still the one request from the first preparation.
  EXPECT_EQ(release->requests().size(), 1u);
  // A bare file name has no parent folder to load the other libraries from, so the caller's own
  // message comes back.
  EXPECT_EQ(load_runtime_libraries("libnemo_speech_asr_c.so", build, "The native runtime has no library directory.")
                .error()
                .message,
            "The native runtime has no library directory.");
}

TEST_F(NativeRuntime, ARuntimeOfAnotherPinIsUnpackedAgain) {
  auto items = runtime_items(build);
  // A marker that tells which archive the files on disk came from. It is the last entry, so
  // `items.back()` reaches it later.
  items.push_back({"VERSION", "first"});
  publish(make_zip(dirs.root().path(), items));
  ASSERT_TRUE(ensure_native_runtime(folder(), build, options).ok());
  EXPECT_EQ(slurp(folder() / "runtime" / "VERSION"), "first");

  // An update pins another archive: the runtime on disk still has its main library, but it
  // came from the old pin.
  items.back().contents = "second";
  // If the script failed, a leftover archive would be read and published as the new one.
  fs::remove(dirs.root().path() / "archive.zip");
  publish(make_zip(dirs.root().path(), items));
  ASSERT_TRUE(ensure_native_runtime(folder(), build, options).ok());
  EXPECT_EQ(slurp(folder() / "runtime" / "VERSION"), "second");
  // One download for each pin: the main library being present was not enough to skip the second.
  EXPECT_EQ(release->requests().size(), 2u);
}

TEST_F(NativeRuntime, BadArchivesLeaveTheOldRuntimeAndBadRuntimesLoadNothing) {
  publish(make_zip(dirs.root().path(), runtime_items(build)));
  // Puts a good runtime in place first, so the cases can show that a bad archive does not disturb
  // it.
  ASSERT_TRUE(ensure_native_runtime(folder(), build, options).ok());
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    std::string error;
  };
  // Adds one entry to an otherwise complete runtime, so a refusal can only be due to that entry.
  auto with = [&](ZipItem extra) {
    auto items = runtime_items(build);
    items.push_back(std::move(extra));
    return items;
  };
  const std::vector<Case> cases = {
      {"climbs out", with({"../escaped", "x"}), "Unsafe native runtime archive path."},
      {"from the root", with({"/abs", "x"}), "Unsafe native runtime archive path."},
      {"no main library", runtime_items(build, {"libnemo_speech_asr_c.so"}),
       "The verified native runtime contains no diarization library."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dirs.root().path() / "archive.zip");
    publish(make_zip(dirs.root().path(), c.items));
    // `publish` pins the digest of the bad archive itself, so verification passes and the error
    // comes from the unpacking.
    EXPECT_EQ(ensure_native_runtime(folder(), build, options).error().message, c.error);
    EXPECT_TRUE(fs::exists(folder() / "runtime" / build.main_library)) << "the old runtime stays";
    // Where "../escaped" would land if it were followed from the runtime folder.
    EXPECT_FALSE(fs::exists(folder() / "escaped"));
  }

  // A dependency missing from an unpacked runtime: named, and nothing stays loaded.
  fs::remove(dirs.root().path() / "archive.zip");
  // Preparing checks for the main library only, so this archive installs and the gap shows up at
  // loading.
  publish(make_zip(dirs.root().path(), runtime_items(build, {"libggml.so"})));
  auto main = ensure_native_runtime(folder(), build, options);
  ASSERT_TRUE(main.ok()) << main.error().message;
  auto loaded = load_runtime_libraries(*main, build, "The native runtime has no library directory.");
  ASSERT_FALSE(loaded.ok());
  // The message names the library that is missing, not the main one that needs it.
  EXPECT_TRUE(loaded.error().message.starts_with("Could not load NeMo-Speech.cpp libggml.so: ")) << loaded.error().message;
  const fs::path bin = main->parent_path();
  // Libraries loaded before the failure must be closed again, or a failed start would leave them
  // in the process.
  EXPECT_FALSE(platform::SharedLibrary::is_loaded((bin / "libggml-base.so").string()));
  EXPECT_FALSE(platform::SharedLibrary::is_loaded((bin / "libggml-cpu.so").string()));
}

}  // namespace
}  // namespace qv::speech
