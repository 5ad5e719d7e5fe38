#pragma once
// A Node server from the test clients run as a child in a process group of its own; its
// port is read from its output with a pattern whose first group is the port.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mcp_peers.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors::test {

class NodeServer {
 public:
  // Runs `node {script} {args...}`; `files` are written into its folder first (name, text)
  // and "{dir}" in an argument names that folder.
  NodeServer(std::string script, std::vector<std::string> args, const std::string& port_pattern,
             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    for (const auto& [name, text] : files) std::ofstream(dir_.path() / name) << text;
    const std::string out = (dir_.path() / "out.log").string();
    std::vector<std::string> argv = {qv::test::node_program(), std::move(script)};
    for (auto& a : args) {
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir_.path().string());
      argv.push_back(std::move(a));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(o, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    const std::regex listening(port_pattern);
    // Node starts slowly on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string seen = log();
      if (std::regex_search(seen, m, listening)) {
        port_ = std::stoi(m[1]);
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~NodeServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return port_; }  // 0: it did not start (see `log`)
  std::string log() const {
    std::ifstream in(dir_.path() / "out.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  qv::test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv::connectors::test
