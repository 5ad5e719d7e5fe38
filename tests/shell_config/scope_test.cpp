/*
 * Runs the asset resolver against real files: the fixture lays out served, hidden, nested and
 * linked files in temporary folders, and the tests request them by path and by URL. A granted
 * request yields the canonical path of the target. A refused one carries one of three messages,
 * for a malformed path, a missing file or a file outside the scope, and reading adds a fourth for
 * size. The tests share one scope taken from the generated configuration, while the files are
 * written anew for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell/config/config.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::config {
namespace {

namespace fs = std::filesystem;

// The scope is built on the first call and kept in a static, so the returned reference stays valid
// after the temporary context is gone.
const AssetScope& scope() {
  static const AssetScope s = build_generated_context(embedded_front_end()).config.security.asset_scope;
  return s;
}

void write(const fs::path& file, const std::string& text) {
  // An ofstream does not create folders, so without this the write would silently produce no file.
  fs::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of the statement, so the text is on disk
  // before a test reads it.
  std::ofstream(file) << text;
}

// Escapes slashes too, so a whole absolute path becomes a single URL segment: "/a b" turns into
// "%2Fa%20b".
std::string percent_encode(const std::string& path) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a negative char would print as
  // more than two hex digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      // Room for the percent sign, two digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(local / "meeting-audio" / "m1.wav", "audio");
    write(local / "meeting-audio" / "m1.json", "{}");
    write(local / "meeting-audio" / ".m1.mic.pcm", "track");
    write(local / "meeting-audio" / ".m1.wav.partial", "half");
    write(local / "inbox" / "note.txt", "note");
    write(local_data / "quonvelli" / "inbox" / "lower.txt", "lower");
    write(local / "quonvelli.log", "log");
    write(local / "inbox" / "sub" / "deep.txt", "deep");
    write(local / "inbox" / ".hidden", "hidden");
    write(dirs.root().path() / "outside.txt", "outside");
    // Two links in the same served folder: this one leads out of the scope and must be refused,
    // the next leads to another served folder and must resolve.
    fs::create_symlink(dirs.root().path() / "outside.txt", local / "inbox" / "escape.txt");
    fs::create_symlink(local / "meeting-audio" / "m1.wav", local / "inbox" / "alias.wav");
  }
  // Must stay ahead of the two paths below, whose initializers call it; members are initialized in
  // declaration order.
  test::TempAppDirs dirs;
  fs::path local = dirs.local();
  // The folder that "$LOCALDATA" stands for, one level above the application's own folder.
  fs::path local_data = dirs.local().parent_path();
};

TEST_F(AssetScopeTest, ServesOnlyMeetingAudioAndInboxFiles) {
  const std::pair<fs::path, fs::path> served[] = {
      {local / "meeting-audio" / "m1.wav", local / "meeting-audio" / "m1.wav"},
      {local / "meeting-audio" / "m1.json", local / "meeting-audio" / "m1.json"},
      {local / "inbox" / "note.txt", local / "inbox" / "note.txt"},
      {local_data / "quonvelli" / "inbox" / "lower.txt", local_data / "quonvelli" / "inbox" / "lower.txt"},
      {local / "inbox" / "." / "note.txt", local / "inbox" / "note.txt"},
      // A link that stays inside the scope resolves to its target.
      {local / "inbox" / "alias.wav", local / "meeting-audio" / "m1.wav"},
  };
  for (const auto& [request, real] : served) {
    auto r = resolve_asset_request(scope(), request.string());  // "$LOCALDATA" from LOCALAPPDATA
    ASSERT_TRUE(r.ok()) << request << ": " << r.error().message;
    // Both sides are canonical, so the comparison also holds when the temporary folder is itself
    // reached through a link.
    EXPECT_EQ(*r, fs::canonical(real));
  }
  auto bytes = read_asset_file(scope(), (local / "meeting-audio" / "m1.wav").string(), 1024);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "audio");
}

TEST_F(AssetScopeTest, RefusesEverythingElseWithItsReason) {
  const std::string not_allowed = "The asset path is not allowed.";
  const std::string not_found = "The asset file was not found.";
  const std::string outside = "The asset scheme does not serve this file.";
  // The message tells which check refused. A ".." is rejected by its form even where it would land
  // on the served note.txt, whereas a link is judged by its target.
  const std::pair<std::string, std::string> refused[] = {
      {(local / "quonvelli.log").string(), outside},
      {(dirs.root().path() / "outside.txt").string(), outside},
      {(local / "inbox" / "sub" / "deep.txt").string(), outside},
      {(local / "inbox" / ".hidden").string(), outside},
      // Of the meeting audio, nothing hidden: a recording's tracks and a mix being written.
      {(local / "meeting-audio" / ".m1.mic.pcm").string(), outside},
      {(local / "meeting-audio" / ".m1.wav.partial").string(), outside},
      {(local / "inbox" / "escape.txt").string(), outside},
      {(local / "inbox").string(), outside},
      {(local / "inbox" / ".." / "quonvelli.log").string(), not_allowed},
      {(local / "inbox" / "sub" / ".." / "note.txt").string(), not_allowed},
      {"inbox/note.txt", not_allowed},
      {"", not_allowed},
      {(local / "inbox" / "note.txt").string() + std::string(1, '\0'), not_allowed},
      {(local / "inbox" / "missing.txt").string(), not_found},
  };
  for (const auto& [request, reason] : refused) {
    auto r = resolve_asset_request(scope(), request, local_data);
    ASSERT_FALSE(r.ok()) << request;
    EXPECT_EQ(r.error().message, reason) << request;
    // Reading must fail for the same reason as resolving; these files are far below 1024 bytes, so
    // the limit plays no part.
    auto read = read_asset_file(scope(), request, 1024, local_data);
    ASSERT_FALSE(read.ok()) << request;
    EXPECT_EQ(read.error().message, reason) << request;
  }
}

TEST_F(AssetScopeTest, UrlPathsAreDecodedBeforeTheyAreResolved) {
  auto ok_url = resolve_asset_url(scope(), "/" + percent_encode((local / "inbox" / "note.txt").string()), local_data);
  ASSERT_TRUE(ok_url.ok()) << ok_url.error().message;
  EXPECT_EQ(*ok_url, fs::canonical(local / "inbox" / "note.txt"));

  // The suffix decodes to "/../quonvelli.log". That file exists, so the refusal comes from the
  // decoded dots and not from a missing file.
  auto dotted = resolve_asset_url(scope(), "/" + percent_encode((local / "inbox").string()) + "%2F%2E%2E%2Fquonvelli.log",
                                  local_data);
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().message, "The asset path is not allowed.");
  // A non-hex pair, a single digit and a bare percent sign: an incomplete escape is refused
  // instead of being passed through as text.
  for (const char* bad : {"/%zz", "/%2", "/%"}) {
    auto r = resolve_asset_url(scope(), bad, local_data);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "The asset path is not allowed.");
  }
}

TEST_F(AssetScopeTest, LargeFilesAreRefusedByTheReadLimit) {
  // "note" is four bytes, one more than the limit of three.
  auto r = read_asset_file(scope(), (local / "inbox" / "note.txt").string(), 3, local_data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The asset file is too large to serve.");
}

}  // namespace
}  // namespace qv::shell::config
