#pragma once
// The real quonvelli binary started on a home, with its shell.json read and its windows
// reachable over the IPC: where an end-to-end test begins.
//
//   test::RunningProgram program(home);
//   ASSERT_TRUE(program.started());
//   auto island = program.connect("island");     // null, with the test failed, when refused
//   EXPECT_EQ(program.stop(), 0);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// The window's connection to the program that `info` (its shell.json) describes; null and a
// test failure when `info` names no such program or it cannot connect.
std::unique_ptr<WsClient> connect_window(const Json& info, std::string_view window);

class RunningProgram {
 public:
  // Starts the program as `ProgramChild` takes `extra_env`, `stderr_fd` and `launch`, and waits for its
  // shell.json; a start that never writes it fails the test and leaves `started()` false.
  explicit RunningProgram(const ProgramHome& home, std::vector<std::string> extra_env = {}, int stderr_fd = -1,
                          const ProgramLaunch& launch = {});
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return info_.is_object(); }
  // The shell.json the program wrote (null when it never did).
  const Json& info() const { return info_; }
  std::uint16_t port() const;
  // The token shell.json gives `window`; empty when it gives none.
  std::string token(std::string_view window) const;
  // A new connection of `window`; null, with the test failed, when it cannot connect.
  std::unique_ptr<WsClient> connect(std::string_view window) const;

  ProgramChild& child() { return child_; }
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { child_.signal(sig); }
  std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return child_.stop(limit); }

 private:
  ProgramChild child_;
  Json info_;
};

// A GET of the program's scheme server (the IPC port) with the scheme token as its bearer.
struct HttpAnswer {
  int status = 0;
  std::string csp;  // the Content-Security-Policy header
  std::string body;
};
HttpAnswer scheme_get(std::uint16_t port, const std::string& token, const std::string& target);

// Stores `key` as the custom gateway's key through the settings window's connection; false,
// with the test failed and the answer given, when the program refuses it.
bool store_gateway_key(WsClient& settings, std::string_view key = "sk-loopback");

}  // namespace qv::test
