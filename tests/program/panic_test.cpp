// The panic hook: an uncaught exception or a terminate call on any thread writes the log
// line and ends the process with status 101.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/program/panic.h"
#include "tests/support/temp_dir.h"

namespace qv::program {
namespace {

// A missing log reads as an empty string, so a search in it simply finds nothing and the failure
// message still prints.
std::string app_log() {
  auto text = read_file(local_app_dir() / "quonvelli.log");
  return text ? *text : std::string();
}

// The limit counts characters and not bytes: 700 two-byte characters are cut to 600, which leaves
// 1200 bytes after the prefix. A cut by bytes would leave half of that.
TEST(PanicHook, TheLineCutsTheMessageToSixHundredCharacters) {
  std::string long_message;
  for (int i = 0; i < 700; ++i) long_message += "\u00e9";  // two bytes each
  const std::string line = panic_log_line("worker", "app/x.cpp:12", long_message);
  const std::string prefix = "panic on thread worker at app/x.cpp:12: ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_EQ(line.size() - prefix.size(), 600u * 2);
  EXPECT_EQ(panic_log_line("main", "a:1", "short"), "panic on thread main at a:1: short");
}

TEST(PanicHook, ThreadNamesAreMainTheirOwnOrUnnamed) {
  std::string main_name = current_thread_name();
  std::string named, unnamed;
  // Linux gives a new thread the name of the one that started it, so "unnamed" has to be told
  // apart from an inherited name. The strings are read only after the join.
  std::thread([&] {
    unnamed = current_thread_name();
    pthread_setname_np(pthread_self(), "gen-context");
    named = current_thread_name();
  }).join();
  // gtest runs the test body on the process's main thread.
  EXPECT_EQ(main_name, "main");
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "gen-context");
}

// Forked without re-running the body, so the child writes into the parent's temporary folders.
using PanicHookDeathTest = ::testing::Test;

// The folders are made before the fork, so the parent can read the log the child wrote.
TEST_F(PanicHookDeathTest, AnUncaughtExceptionOnAThreadIsLoggedAndExitsWith101) {
  test::TempAppDirs dirs;
  // EXPECT_EXIT runs the block in a child process, so the hook is never installed in the test
  // process itself. The pattern is matched against the child's stderr.
  EXPECT_EXIT(
      {
        install_panic_log_hook();
        std::thread([] {
          pthread_setname_np(pthread_self(), "bot-worker");
          throw std::runtime_error("the browser went away");
        }).join();
      },
      ::testing::ExitedWithCode(101), "thread 'bot-worker' panicked at <unknown>:\nthe browser went away");
  EXPECT_NE(app_log().find("panic on thread bot-worker at <unknown>: the browser went away\n"), std::string::npos)
      << app_log();
}

TEST_F(PanicHookDeathTest, APanicNamesItsPlaceAndATerminateWithoutExceptionIsUnknown) {
  test::TempAppDirs dirs;
  EXPECT_EXIT(
      {
        install_panic_log_hook();
        panic("Failed to setup app: no tray");
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: no tray");
  const std::string log = app_log();
  // Checked in pieces, so the test does not depend on the line number of the panic call.
  EXPECT_NE(log.find("panic on thread main at "), std::string::npos) << log;
  EXPECT_NE(log.find("panic_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(": Failed to setup app: no tray\n"), std::string::npos) << log;

  // No exception is in flight here, so there is neither a message nor a place to report. This
  // child writes to the same log as the one before.
  EXPECT_EXIT(
      {
        install_panic_log_hook();
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "unknown panic");
  EXPECT_NE(app_log().find("panic on thread main at <unknown>: unknown panic\n"), std::string::npos) << app_log();
}

}  // namespace
}  // namespace qv::program
