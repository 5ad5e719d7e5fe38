/*
 * Finds the Node program, builds the command lines of the MCP test servers, and runs one of them
 * as an HTTP child process. The child writes its standard error to a log file, which the
 * constructor polls until a line there gives the port. The destructor kills the child's whole
 * process group. A separate helper searches /proc, which lets a test see which children are still
 * running.
 */
#include "tests/support/mcp_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace qv::test {

// Takes the first PATH directory with an executable "node" and skips empty entries.
std::string node_program() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "node";
}

std::string clients_path(const std::string& relative) {
  return source_path("tests/support/clients/" + relative).string();
}

std::vector<std::string> everything_stdio_args() {
  return {clients_path("node_modules/@modelcontextprotocol/server-everything/dist/index.js"), "stdio"};
}

std::vector<std::string> vanillajs_stdio_args() {
  return {clients_path("node_modules/@modelcontextprotocol/server-basic-vanillajs/dist/index.js"), "--stdio"};
}

std::vector<std::string> sdk_server_args(const std::string& mode) { return {clients_path("mcp_sdk_server.mjs"), mode}; }

EverythingHttpServer::EverythingHttpServer() {
  // Its standard error goes to a file, which it may keep writing to after the port is read.
  std::string log = (dir_.path() / "server.log").string();
  // The paths are built before the fork, so the child only has to use them.
  std::string node = node_program();
  std::string preload = "file://" + clients_path("mcp_report_port.mjs");
  std::string script = clients_path("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child gets a process group of its own, so that the destructor's kill of the negative pid
    // also reaches processes it started. Port 0 lets the system pick a free port, and exit code
    // 127 follows only when the exec fails.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::setpgid(0, 0);
    ::setenv("PORT", "0", 1);
    ::execl(node.c_str(), node.c_str(), "--import", preload.c_str(), script.c_str(), "streamableHttp", nullptr);
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream in(log);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline must have arrived too, or a half-written line could give 41 for port 41873. The
    // marker with its space is 13 characters long.
    if (auto at = seen.find("QV_LISTENING "); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::atoi(seen.c_str() + at + 13);
      break;
    }
    // The child ended early and has now been reaped. Clearing pid_ stops the destructor from
    // signalling an id the system may have reused.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(20'000);
  }
}

EverythingHttpServer::~EverythingHttpServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string EverythingHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

std::vector<pid_t> children_running(const std::string& needle, pid_t parent_pid) {
  std::vector<pid_t> out;
  pid_t self = parent_pid ? parent_pid : ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "412 (a) b) S 400" leaves "S 400". A process that vanished meanwhile
    // gives an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie has ended and merely waits to be reaped, so it does not count as running.
    if (parent != self || state == 'Z') continue;
    // Arguments are separated by zero bytes here, so a needle with a space does not match across
    // two arguments.
    std::ifstream cmd(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace qv::test
