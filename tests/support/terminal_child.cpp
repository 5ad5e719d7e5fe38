/*
 * Forks a program onto a new pseudo-terminal and collects its output on a reader thread until the
 * terminal closes. The destructor stops the process group first, then joins the reader, then
 * closes the descriptor that the reader polls.
 */
#include "tests/support/terminal_child.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qv::test {

TerminalChild::TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::filesystem::path& cwd) {
  std::vector<char*> args, vars;
  // The arrays are built before the fork, since allocating in the child of a threaded process
  // could deadlock.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  struct winsize size = {};
  size.ws_row = 40;
  size.ws_col = 120;
  const pid_t parent = ::getpid();
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Catches a parent that died before prctl took effect, for which no death signal would come.
    if (::getppid() != parent) ::_exit(127);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  if (pid_ > 0) reader_ = std::thread([this] { drain(); });
}

TerminalChild::~TerminalChild() {
  if (pid_ > 0) {
    // forkpty made the child a session and group leader: its hooks and shells go with it.
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Up to 200 waits of 10 ms give the child about two seconds to end by itself.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    if (!gone) ::waitpid(pid_, &status, 0);
  }
  // The reader ends at EIO once the group is gone; the descriptor is closed after it.
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

std::string TerminalChild::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void TerminalChild::drain() {
  char buffer[4096];
  for (;;) {
    pollfd p = {master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) {
      // A zombie still answers signal 0, so ESRCH comes only after the destructor has reaped the
      // child.
      if (::kill(pid_, 0) != 0 && errno == ESRCH) return;
      continue;
    }
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return;  // EIO once the terminal's last user is gone
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace qv::test
