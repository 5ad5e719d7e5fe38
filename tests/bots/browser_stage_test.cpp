// Whether a Chromium is there for the bot browser, as each turn asks it: the answer follows
// the program on disk and the two settings that say where to look.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/bots/browser_bots.h"
#include "tests/support/acl.h"
#include "tests/support/temp_dir.h"

namespace qv::bots {
namespace {

namespace fs = std::filesystem;

// Rewriting a file that already exists replaces its mode too, so one path can switch between
// runnable and not. Without the flag the owner keeps only read and write, which leaves the program
// on disk but not executable.
void make_program(const fs::path& file, bool runnable) {
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Asked after every change; the full search is the measure.
void expect_found(BrowserStageSearch& search, bool expected, const char* after) {
  // The fresh search and the long-lived object must agree, and the second ask shows that the
  // answer holds when nothing has changed.
  SCOPED_TRACE(after);
  EXPECT_EQ(find_browser_stage().ok(), expected);
  EXPECT_EQ(search.found(), expected);
  EXPECT_EQ(search.found(), expected) << "asked a second time";
}

TEST(BrowserStage, TheAnswerFollowsTheProgramAndWhereToLook) {
  // One object lives through all the steps, so an answer left over from an earlier step would fail
  // the next check.
  BrowserStageSearch search;
  test::TempDir a;
  test::TempDir b;
  test::TempDir empty;
  // An empty folder as the PATH keeps a Chromium installed on this machine out of the results.
  test::ScopedEnv path("PATH", empty.path().string());
  {
    test::ScopedEnv stage("QUONVELLI_BROWSER_STAGE", a.path().string());
    expect_found(search, false, "an empty stage folder");
    make_program(a.path() / "chromium", true);
    expect_found(search, true, "chromium in the stage folder");
    make_program(a.path() / "chromium", false);
    expect_found(search, false, "the program can no longer run");
    make_program(a.path() / "chromium", true);
    expect_found(search, true, "it can run again");
    fs::remove(a.path() / "chromium");
    expect_found(search, false, "the program is gone");
    make_program(a.path() / "chrome", true);
    expect_found(search, true, "chrome in its place");
  }
  {
    test::ScopedEnv stage("QUONVELLI_BROWSER_STAGE", b.path().string());
    // Folder a still holds a runnable chrome, so a stale answer would be true here.
    expect_found(search, false, "another stage folder, without a program");
  }
  test::ScopedEnv no_stage("QUONVELLI_BROWSER_STAGE", std::nullopt);
  expect_found(search, false, "no stage and a PATH without chromium");
  make_program(b.path() / "chromium", true);
  {
    test::ScopedEnv on_path("PATH", empty.path().string() + ":" + b.path().string());
    // The first PATH entry holds nothing, so the search has to go on to the second.
    expect_found(search, true, "chromium on the PATH");
  }
  expect_found(search, false, "the PATH without its folder again");
  {
    test::ScopedEnv on_path("PATH", empty.path().string() + ":" + b.path().string());
    expect_found(search, true, "chromium on the PATH again");
    // The program itself stays runnable; only the access to its folder changes. Without the grant
    // the last check would prove nothing, hence the assert.
    ASSERT_TRUE(test::grant_acl(b.path(), "u:nobody:rwx"));
    expect_found(search, false, "its folder one another account may write to");
  }
}

}  // namespace
}  // namespace qv::bots
