#pragma once
// MCP servers for the client's tests: the official servers from npm (server-everything over
// standard input/output or streamable HTTP, basic-vanillajs) and the small SDK servers of
// clients/mcp_sdk_server.mjs, each as a command line; an HTTP server runs as a child bound
// to port 0 that reports the port it got.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::test {

// The node program on PATH ("node" when none is found, so the test's sentence shows why).
std::string node_program();
// tests/support/clients/{relative}.
std::string clients_path(const std::string& relative);

std::vector<std::string> everything_stdio_args();
std::vector<std::string> vanillajs_stdio_args();
// clients/mcp_sdk_server.mjs with its mode.
std::vector<std::string> sdk_server_args(const std::string& mode);

// server-everything's streamable HTTP server as a child on a port of its own.
class EverythingHttpServer {
 public:
  EverythingHttpServer();
  ~EverythingHttpServer();
  EverythingHttpServer(const EverythingHttpServer&) = delete;
  EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
  int port() const { return port_; }  // 0: it did not start
  std::string url() const;            // http://127.0.0.1:{port}/mcp

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Live processes whose parent is `parent` (this process when 0) and whose command line
// holds `needle`.
std::vector<pid_t> children_running(const std::string& needle, pid_t parent = 0);

}  // namespace qv::test
