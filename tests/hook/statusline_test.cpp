// quonvelli-hook statusline: the built-in line, the wrapped command within its bound, and the
// rate limits forwarded to the relay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hook/src/statusline/statusline.h"
#include "tests/hook/hook_process.h"
#include "tests/support/acl.h"
#include "tests/support/relay_fake.h"
#include "tests/support/temp_dir.h"

namespace qv::hook {
namespace {

using namespace std::chrono_literals;
using test::HookResult;

std::string hex(std::string_view text, bool upper = false) {
  static constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

const std::string kStatus = R"({"model":{"display_name":"Opus"},"workspace":{"current_dir":"/home/me/project"}})";
const std::string kBuiltIn = "Opus \xC2\xB7 project\n";

HookResult statusline(std::vector<std::string> args, std::string input, const std::filesystem::path& runtime) {
  args.insert(args.begin(), {test::hook_program().string(), "statusline"});
  return test::run_hook(args, std::move(input), test::hook_env(runtime), 60s);
}

TEST(HookStatusLine, BuiltInLines) {
  struct Case {
    std::string name;
    std::string status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"model and folder", kStatus, "Opus \xC2\xB7 project"},
      {"a folder ending in a backslash", R"({"model":{"display_name":"M"},"workspace":{"current_dir":"C:\\work\\app\\"}})",
       "M \xC2\xB7 app"},
      {"neither model nor folder", "{}", "Claude"},
      {"the top-level cwd when the workspace has no folder", R"({"cwd":"/a/b/"})", "Claude \xC2\xB7 b"},
      {"a workspace folder that is no text hides cwd", R"({"workspace":{"current_dir":5},"cwd":"/a/b"})", "Claude"},
      {"a folder of separators only", R"({"cwd":"/\\/"})", "Claude"},
      {"a model name that is no text", R"({"model":{"display_name":["x"]},"cwd":"c"})", "Claude \xC2\xB7 c"},
      {"a status that is no object", "[1]", "Claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_status_line(Json::parse(c.status)), c.line) << c.name;
  EXPECT_EQ(builtin_status_line(std::nullopt), "");
}

TEST(HookStatusLine, WrappedCommandValues) {
  EXPECT_EQ(decode_wrapped_command(hex("echo hi")), "echo hi");
  EXPECT_EQ(decode_wrapped_command(hex("echo \xC3\xA9 ", true)), "echo \xC3\xA9 ");
  for (std::string bad : {std::string("abc"), std::string("zz"), hex("   "), std::string(""), hex("\xFF")})
    EXPECT_FALSE(decode_wrapped_command(bad)) << bad;
}

TEST(HookStatusLine, TheShellIsTheFirstBashFileOnThePath) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "folder/bash");  // a folder of that name is skipped
  std::filesystem::create_directories(dir / "real");
  std::ofstream(dir / "real/bash") << "#!/bin/sh\n";
  ::chmod((dir / "real/bash").c_str(), 0755);
  std::ofstream(dir / "bash") << "planted\n";
  // A folder another account may write to through its ACL: its bash could be anyone's.
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  std::ofstream(dir / "shared/bash") << "#!/bin/sh\n";
  ::chmod((dir / "shared/bash").c_str(), 0755);
  ASSERT_TRUE(test::grant_acl(dir / "shared", "u:nobody:rwx"));
  {
    // An empty entry is the current folder; a bash planted there is never taken.
    test::ScopedEnv path("PATH", ":" + (dir / "folder").string() + ":" + (dir / "shared").string() + "::" +
                                     (dir / "real").string());
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(status_shell(), (dir / "real/bash").string());
    std::filesystem::current_path(here);
  }
  {
    test::ScopedEnv path("PATH", (dir / "folder").string());
    EXPECT_EQ(status_shell(), "/bin/sh");
  }
  test::ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(status_shell(), "/bin/sh");
}

TEST(HookStatusLine, TheWrappedCommandNeverRunsInABashAnotherAccountMayChange) {
  test::TempDir runtime, shared;
  ::chmod(shared.path().c_str(), 0755);
  std::ofstream(shared / "bash") << "#!/bin/sh\necho planted\n";
  ::chmod((shared / "bash").c_str(), 0755);
  ASSERT_TRUE(test::grant_acl(shared.path(), "u:nobody:rwx"));
  std::vector<std::string> env = test::hook_env(runtime.path());
  for (auto& e : env)
    if (e.starts_with("PATH=")) e = "PATH=" + shared.path().string() + ":/usr/bin:/bin";
  const auto result =
      test::run_hook({test::hook_program().string(), "statusline", "--wrap", hex("echo mine")}, kStatus, env, 60s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "mine\n");
}

// The programs the wrapped command names by their bare names come from the folders the
// trusted search accepts: one planted earlier on PATH, in a folder another account may write
// to, never runs in its place, and the command sees a PATH without that folder.
TEST(HookStatusLine, WhatTheWrappedCommandRunsComesOnlyFromTrustedFolders) {
  test::TempDir runtime, shared, own;
  for (const auto* dir : {&shared, &own}) ::chmod(dir->path().c_str(), 0755);
  std::ofstream(shared / "qv-status-part") << "#!/bin/sh\necho planted\n";
  std::ofstream(own / "qv-status-part") << "#!/bin/sh\necho own\n";
  for (const auto* dir : {&shared, &own}) ::chmod((*dir / "qv-status-part").c_str(), 0755);
  ASSERT_TRUE(test::grant_acl(shared.path(), "u:nobody:rwx"));
  std::vector<std::string> env = test::hook_env(runtime.path());
  for (auto& e : env)
    if (e.starts_with("PATH=")) e = "PATH=" + shared.path().string() + ":" + own.path().string() + ":/usr/bin:/bin";
  const auto result = test::run_hook(
      {test::hook_program().string(), "statusline", "--wrap", hex("printf '%s ' \"$(qv-status-part)\" \"$PATH\"")},
      kStatus, env, 60s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "own " + own.path().string() + ":/usr/bin:/bin \n");
}

TEST(HookStatusLine, TheProgramPrintsTheWrappedOrTheBuiltInLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no --wrap", {}, kBuiltIn},
      {"the wrapped command's line", {"--wrap", hex("printf 'mine'")}, "mine\n"},
      {"its own line feed is kept", {"--wrap", hex("echo mine")}, "mine\n"},
      {"it reads the status", {"--wrap", hex("grep -o Opus")}, "Opus\n"},
      {"a non-zero exit still counts", {"--wrap", hex("echo failed; exit 3")}, "failed\n"},
      {"an empty output wins", {"--wrap", hex("true")}, "\n"},
      {"odd length", {"--wrap", hex("echo x") + "a"}, kBuiltIn},
      {"not hex", {"--wrap", "zz"}, kBuiltIn},
      {"a --wrap without its value", {"--wrap"}, kBuiltIn},
      {"only the first --wrap", {"--wrap", "zz", "--wrap", hex("echo second")}, kBuiltIn},
      {"output that is not UTF-8", {"--wrap", hex("printf '\\377'")}, kBuiltIn},
      {"a command whose program is missing prints nothing", {"--wrap", hex("exec /nonexistent/program")}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir runtime;
    const auto result = statusline(c.args, kStatus, runtime.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  test::TempDir runtime;
  EXPECT_EQ(statusline({}, "not json", runtime.path()).out, "\n");
}

TEST(HookStatusLine, AWrappedCommandCannotHoldTheRefresh) {
  struct Case {
    std::string name;
    std::string command;
    std::string input;
  };
  // More than a pipe holds, for the command that never reads it, less than the 256 KiB read.
  const std::string big = R"({"model":{"display_name":"Opus"},"workspace":{"current_dir":"/home/me/project"},"pad":")" +
                          std::string(200000, 'p') + "\"}";
  const std::vector<Case> cases = {
      {"it fills its output pipe", "yes", kStatus},
      {"it never reads its input", "exec sleep 60", big},
      {"it is slow", "sleep 60", kStatus},
      {"a grandchild keeps the output open", "sleep 60 & echo early", kStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir runtime;
    const auto result = statusline({"--wrap", hex(c.command)}, c.input, runtime.path());
    ASSERT_TRUE(result.status) << "still running after the limit";
    EXPECT_EQ(*result.status, 0);
    EXPECT_EQ(result.out, kBuiltIn);
    // Against the 60 s the command would take: the bound is 1.5 s.
    EXPECT_LT(result.elapsed, 30s);
  }
}

TEST(HookStatusLine, RateLimitsGoToTheRelay) {
  test::TempDir runtime;
  test::RelayFake relay(runtime.path());
  const std::string status = R"({"model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used":0.5}}})";
  EXPECT_EQ(statusline({}, status, runtime.path()).out, "Opus\n");
  ASSERT_TRUE(relay.wait_for_requests(1, 10s));
  EXPECT_EQ(relay.requests()[0].bytes,
            R"({"quonvelli_kind":"statusline","rate_limits":{"five_hour":{"used":0.5}},"source":"claude-code"})" "\n");

  for (std::string other : {std::string(R"({"rate_limits":[1]})"), std::string("not json"), std::string("{}")})
    statusline({}, other, runtime.path());
  EXPECT_EQ(relay.requests().size(), 1u);
  // Without a relay the line is printed all the same.
  test::TempDir empty;
  EXPECT_EQ(statusline({}, status, empty.path()).out, "Opus\n");
}

}  // namespace
}  // namespace qv::hook
