// The hook relay client against the relay fake: where it connects, whom it trusts, how it
// waits for a busy relay and how it reads a reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hook/src/main/deadlines.h"
#include "hook/src/main/relay_client.h"
#include "tests/support/relay_fake.h"
#include "tests/support/temp_dir.h"

namespace qv::hook {
namespace {

using namespace std::chrono_literals;
using test::RelayAnswer;
using test::RelayFake;

struct Runtime {
  test::TempDir dir;
  test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
};

std::string exchange(const std::string& request, bool read_reply = true) {
  auto channel = std::make_shared<ReplyChannel>();
  pipe_request_worker(request, read_reply, channel);
  return *channel->receive_for(0s);
}

McpRelayOutcome mcp_exchange(const std::string& request) {
  auto channel = std::make_shared<OneShot<McpRelayOutcome>>();
  mcp_pipe_request_worker(request, channel);
  return *channel->receive_for(0s);
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(HookRelayClient, SocketPath) {
  const std::string uid = std::to_string(::geteuid());
  const std::string socket = "quonvelli-" + uid + "/relay.sock";
  {
    test::ScopedEnv run("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(relay_socket_path(), "/run/user/7/" + socket);
  }
  // Without an absolute runtime folder: the desktop program's local folder, where only
  // absolute values count.
  using Env = std::optional<std::string>;
  struct Case {
    std::string why;
    Env runtime, local, state, home;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"the local folder", std::nullopt, "/l", "/s", "/home/h", "/l/Quonvelli/run/"},
      {"a relative runtime folder", "relative", "/l", "/s", "/home/h", "/l/Quonvelli/run/"},
      {"a relative local folder", std::nullopt, "rel", "/s", "/home/h", "/s/Quonvelli/run/"},
      {"an empty local folder", std::nullopt, "", "/s", "/home/h", "/s/Quonvelli/run/"},
      {"a relative state folder", std::nullopt, std::nullopt, "rel", "/home/h", "/home/h/.local/state/Quonvelli/run/"},
      {"the home only", std::nullopt, std::nullopt, std::nullopt, "/home/h", "/home/h/.local/state/Quonvelli/run/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::ScopedEnv run("XDG_RUNTIME_DIR", c.runtime), local("LOCALAPPDATA", c.local), state("XDG_STATE_HOME", c.state),
        home("HOME", c.home);
    EXPECT_EQ(relay_socket_path(), c.folder + socket);
  }
  {
    // A relative home: the account's home from the user database, as the program takes it.
    test::ScopedEnv run("XDG_RUNTIME_DIR", std::nullopt), local("LOCALAPPDATA", std::nullopt),
        state("XDG_STATE_HOME", std::nullopt), home("HOME", "rel");
    const auto path = relay_socket_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->front(), '/') << *path;
    EXPECT_TRUE(path->ends_with("/.local/state/Quonvelli/run/" + socket)) << *path;
  }
  test::ScopedEnv run("XDG_RUNTIME_DIR", "/" + std::string(120, 'r'));
  EXPECT_FALSE(relay_socket_path());
  EXPECT_EQ(connect_relay(), -1);
}

TEST(HookRelayClient, NoRelayFailsAtOnce) {
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange("{}\n"), "");
  // A socket file nobody listens on (a relay that crashed) fails the same way.
  const auto path = test::relay_socket_in(runtime.dir.path());
  std::filesystem::create_directories(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_EQ(mcp_exchange("{}\n").text, "Quonvelli is not running.");
  // No busy retries: those alone take 700 ms.
  EXPECT_LT(since(start), kBusyDeadline);
}

TEST(HookRelayClient, ABusyRelayIsGivenUpAfterItsDeadline) {
  Runtime runtime;
  test::BusyRelay busy(runtime.dir.path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_relay(), -1);
  const auto took = since(start);
  EXPECT_GE(took, kBusyDeadline);
  EXPECT_LT(took, 20s);
}

TEST(HookRelayClient, ABusyRelayThatFreesUpIsReached) {
  Runtime runtime;
  test::BusyRelay busy(runtime.dir.path());
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    busy.release([](const std::string&) { return RelayAnswer{"allow\n"}; });
  });
  EXPECT_EQ(exchange("{\"hook_event_name\":\"PermissionRequest\"}\n"), "allow");
  release.join();
  ASSERT_TRUE(busy.wait_for_requests(1, 10s));
  EXPECT_EQ(busy.requests()[0].bytes, "{\"hook_event_name\":\"PermissionRequest\"}\n");
}

TEST(HookRelayClient, ARelayOfAnotherUserIsRefusedUnwritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  Runtime runtime;
  test::ForeignRelay foreign(runtime.dir.path());
  ASSERT_TRUE(foreign.started());
  EXPECT_EQ(exchange("{\"secret\":\"request\"}\n"), "");
  EXPECT_EQ(foreign.bytes_received(20s), 0);
}

TEST(HookRelayClient, TheRelayFakeRefusesAClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Runtime runtime;
  RelayFake relay(runtime.dir.path(), [](const std::string&) { return RelayAnswer{"allow\n"}; });
  const auto path = test::relay_socket_in(runtime.dir.path());
  ::chmod(runtime.dir.path().c_str(), 0755);
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  const pid_t child = ::fork();
  if (child == 0) {
    // A raw client that sends its line whoever serves it; only system calls in this child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    (void)!::send(fd, "{}\n", 3, MSG_NOSIGNAL);
    char reply[16];
    ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(relay.refused(), 1u);
  EXPECT_TRUE(relay.requests().empty());
}

TEST(HookRelayClient, RepliesAreReadToTheirFirstLineAndTrimmed) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // nothing: closed without a reply
    std::string hook;                  // what hook mode is handed
    std::string mcp;                   // what the MCP bridge is handed ("!" + error)
  };
  const std::string bad = "\xFF";
  const std::vector<Case> cases = {
      {"object between white space", "   {\"a\":1}\r\n", "{\"a\":1}", "{\"a\":1}"},
      {"only white space", " \t\r\n", "", "!Quonvelli closed the connection."},
      {"closed without a reply", std::nullopt, "", "!Quonvelli closed the connection."},
      {"invalid UTF-8", "{\"a\":\"" + bad + "\"}\n", "{\"a\":\"\xEF\xBF\xBD\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"bytes after the line feed in the same read", "allow\nmore\n", "allow\nmore", "allow\nmore"},
      {"no line feed, then the end", "deny", "deny", "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    RelayFake relay(runtime.dir.path(), [&](const std::string&) { return RelayAnswer{c.reply}; });
    EXPECT_EQ(exchange("{}\n"), c.hook);
    const auto outcome = mcp_exchange("{}\n");
    EXPECT_EQ(outcome.ok ? outcome.text : "!" + outcome.text, c.mcp);
  }
}

TEST(HookRelayClient, AReplyPastTheLimitIsCutAfterTheReadThatPassedIt) {
  Runtime runtime;
  RelayFake relay(runtime.dir.path(), [](const std::string&) { return RelayAnswer{std::string(100000, 'x')}; });
  const std::string hook = exchange("{}\n");
  EXPECT_GT(hook.size(), kHookReplyLimit);
  EXPECT_LE(hook.size(), kHookReplyLimit + kHookReplyChunk);
  EXPECT_EQ(mcp_exchange("{}\n").text.size(), 100000u);
}

TEST(HookRelayClient, WithoutAReadTheLineIsWrittenAndTheConnectionClosed) {
  Runtime runtime;
  RelayFake relay(runtime.dir.path(), [](const std::string&) { return RelayAnswer{"ignored\n", 0ms, false}; });
  EXPECT_EQ(exchange("{\"hook_event_name\":\"Stop\"}\n", false), "");
  pipe_send_only("{\"quonvelli_kind\":\"statusline\"}\n");
  ASSERT_TRUE(relay.wait_for_requests(2, 10s));
  std::vector<std::string> lines;
  for (const auto& request : relay.requests()) lines.push_back(request.bytes);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"hook_event_name\":\"Stop\"}\n", "{\"quonvelli_kind\":\"statusline\"}\n"}));
}

}  // namespace
}  // namespace qv::hook
