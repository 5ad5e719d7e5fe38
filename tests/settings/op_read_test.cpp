// Reads through the 1Password CLI, with a small script named `op` on PATH in its place.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/settings/secrets.h"
#include "tests/support/temp_dir.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// Runs the real read functions against a shell script that each test writes, so the test decides
// what the CLI prints, how it exits and how long it takes. The fixture makes a temporary folder,
// then a bin folder in it, then puts that folder first on PATH; a script written by fake_op is
// found from then on. Most tests use the blocking read and the last one goes through the coroutine
// version.
class OpReadTest : public ::testing::Test {
 protected:
  // Puts an executable `op` with this shell body on PATH, first.
  void fake_op(const std::string& body, bool executable = true) {
    fs::path op = bin_ / "op";
    // The stream is a temporary, so the file is closed at the end of this statement. That matters
    // because Linux refuses to execute a file that is still open for writing. A second call
    // replaces the earlier script.
    std::ofstream(op) << "#!/bin/sh\n" << body << "\n";
    ::chmod(op.c_str(), executable ? 0755 : 0644);
  }

  test::TempDir dir_;
  // Members are initialized in declaration order: this one needs dir_, and path_ needs this one.
  // Reordering them would read a member before it exists.
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  // The double colon leaves an empty entry, which POSIX takes as the current directory. The system
  // folders stay listed because the scripts call tools such as seq and sleep.
  test::ScopedEnv path_{"PATH", bin_.string() + "::/usr/bin:/bin"};
};

TEST_F(OpReadTest, ReturnsTheValueByteForByte) {
  // The script records its arguments, then reads a line from its input. It gets past that read
  // only if the input is at its end or has data; an input left open and silent would hold it until
  // the time limit.
  fake_op(R"(printf '%s|%s|%s|%s' "$1" "$2" "$3" "$4" > ")" + (dir_ / "args").string() +
          R"("; read line; printf 'secret value\n')");
  auto value = op_read_blocking("  op://Private/GitHub/token \n");
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(*value, "secret value\n") << "a trailing line end is part of the value";
  EXPECT_EQ(*read_file(dir_ / "args"), "read|--no-newline|--|op://Private/GitHub/token");
}

TEST_F(OpReadTest, ReferencesAreCheckedFirst) {
  // This script would succeed for any reference, so a bad one that reached it would return a value
  // and fail the test.
  fake_op("printf x");
  for (const char* bad : {"op://vault/item", "op://", "http://a/b/c", "op://a/b/c\"", "op://a/b/c'", "op://a/\x01/b/c",
                          "op://a/\xC2\x85/b/c", "", "op://a//b"}) {
    auto r = op_read_blocking(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "Expected an op://vault/item/field reference.") << bad;
  }
  // The prefix is 9 bytes, so this reference has 519 and is over the length limit although its
  // form is right.
  EXPECT_FALSE(is_op_reference("op://a/b/" + std::string(510, 'c')));
  EXPECT_TRUE(is_op_reference(" op://a//b/c "));
  EXPECT_TRUE(is_op_reference("op://v/i/f/section"));
}

TEST_F(OpReadTest, MissingOrNotRunnableCliIsReported) {
  // This must run before the first fake_op call, while the bin folder is still empty. It also
  // relies on there being no op in the other folders on PATH.
  auto missing = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "The 1Password CLI (op) is not installed or not on PATH.");
  fake_op("printf x", false);
  auto not_runnable = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(not_runnable.ok());
  EXPECT_EQ(not_runnable.error().message, "The 1Password CLI (op) is not installed or not on PATH.");
  // The script is made runnable again so that the folder's mode is the only reason left for the
  // next refusal.
  fake_op("printf x");
  // A folder any user may write to is no place the CLI is taken from.
  ::chmod(bin_.c_str(), 0777);
  auto planted = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().message, "The 1Password CLI (op) is not installed or not on PATH.");
  ::chmod(bin_.c_str(), 0755);
  test::ScopedEnv no_path("PATH", std::nullopt);
  auto unset = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(unset.ok()) << "without PATH the folder it named is no longer searched";
  EXPECT_EQ(unset.error().message, "The 1Password CLI (op) is not installed or not on PATH.");
}

TEST_F(OpReadTest, FailureReportsTheFirstLineOfItsErrors) {
  // The inner printf repeats its format for each of the 300 numbers, and %.0s prints none of the
  // number itself, which gives 300 times x.
  fake_op("printf '[ERROR] item not found %s\\nsecond line\\n' \"$(printf 'x%.0s' $(seq 1 300))\" >&2; exit 1");
  auto r = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(r.ok());
  std::string expect = "1Password could not read op://v/i/f: [ERROR] item not found " + std::string(300, 'x');
  // The limit of 200 applies to the error line alone, not to the text before it. "[ERROR] item not
  // found " takes 23 characters, so 177 of the 300 x remain.
  EXPECT_EQ(r.error().message, expect.substr(0, std::string("1Password could not read op://v/i/f: ").size() + 200));
  fake_op("exit 3");
  auto quiet = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message, "1Password could not read op://v/i/f: ");
}

TEST_F(OpReadTest, EmptyAndNonTextValuesAreRefused) {
  fake_op("exit 0");
  auto empty = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "op://v/i/f is empty in 1Password.");
  // The octal escapes produce the bytes 0xFF and 0xFE, which cannot occur in valid UTF-8.
  fake_op(R"(printf '\377\376')");
  auto binary = op_read_blocking("op://v/i/f");
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().message, "1Password returned a value that is not text.");
}

TEST_F(OpReadTest, TimeLimitKillsTheWholeGroup) {
  fs::path pid_file = dir_ / "child.pid";
  // op starts a helper that would outlive it, then waits for an unlock that never comes.
  fake_op("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  auto started = std::chrono::steady_clock::now();
  // The short limit keeps the test quick. The message checked below is a fixed text and does not
  // follow the limit passed in.
  auto r = op_read_blocking("op://v/i/f", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "1Password did not answer within 5 seconds. Unlock it and try again.");
  EXPECT_LT(took, std::chrono::seconds(15));  // well under the helper's 30 s
  auto pid_text = read_file(pid_file);
  ASSERT_TRUE(pid_text.ok());
  pid_t helper = std::stoi(*pid_text);
  bool gone = false;
  // A killed process does not vanish at once, so this polls up to 100 times with 10 ms between,
  // about one second in all.
  for (int n = 0; n < 100 && !gone; ++n) {
    // Killed and not yet reaped by whoever inherited it counts as gone.
    auto stat = read_file("/proc/" + std::to_string(helper) + "/stat");
    gone = !stat.ok() || stat->find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the helper of op was killed with it";
}

TEST_F(OpReadTest, AsyncReadRunsOffTheWorkers) {
  fake_op("printf 'v'");
  AsyncRuntime runtime(2, 2);
  // The optional gives the spawned coroutine a result type that can be default-constructed,
  // whatever Result itself allows. The runtime is passed by reference, which holds because get()
  // blocks this thread until the coroutine has finished.
  auto wrapped = [](AsyncRuntime& rt) -> Task<std::optional<Result<std::string>>> {
    co_return co_await op_read(rt, "op://v/i/f");
  };
  auto value = *asio::co_spawn(runtime.executor(), wrapped(runtime), asio::use_future).get();
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(*value, "v");
}

}  // namespace
}  // namespace qv::settings
