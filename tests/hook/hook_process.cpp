/*
 * Runs a program with its standard streams on three pipes and collects what it prints, how it
 * ended and how long it took. The constructor starts the child and a thread that feeds its input;
 * finish() drains both outputs until they end or the time limit passes, then reaps the child.
 * run_hook does this in one call, while a test that must act on a live child keeps the HookProcess
 * and calls finish() once itself.
 */
#include "tests/hook/hook_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace qv::test {

std::filesystem::path hook_program() { return build_path("quonvelli-hook"); }
std::filesystem::path short_hook_program() { return build_path("tests/hook/quonvelli-hook-short"); }

HookProcess::HookProcess(std::vector<std::string> argv, std::string input, std::vector<std::string> env) {
  // A child that exits without reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps the parent's pipe ends out of the child; dup2 clears the flag on 0, 1 and
  // 2. A child that held its own input's write end would never see that input end.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  started_ = std::chrono::steady_clock::now();
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  out_ = out[0];
  err_ = err[0];
  const int to_child = in[1];
  // A thread writes the input so that a child blocked on a full output pipe cannot deadlock with a
  // parent blocked on a full input pipe. Its close() is the child's end of input.
  feeder_ = std::thread([to_child, input = std::move(input)] {
    std::string_view rest(input);
    while (!rest.empty()) {
      const ssize_t n = ::write(to_child, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(to_child);
  });
}

HookProcess::~HookProcess() {
  // Still positive when finish() did not reap the child. The kill comes before the join because
  // the feeder may be blocked in a write that the child is not reading.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (feeder_.joinable()) feeder_.join();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

HookResult HookProcess::finish(std::chrono::milliseconds limit) {
  HookResult result;
  // Counted from the start of the child, not from this call: with a limit of 60 s, a call made 5 s
  // after the start has 55 s left.
  const auto deadline = started_ + limit;
  bool killed = false;
  const auto kill_now = [&] {
    if (!killed) ::kill(pid_, SIGKILL);
    killed = true;
  };
  while (out_ >= 0 || err_ >= 0) {
    // poll() skips a negative descriptor and leaves its revents 0, so a stream already closed can
    // keep its slot.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_now();
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  result.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  // The output ended; the exit follows at once, unless it ran out of time.
  int status = 0;
  for (;;) {
    // Output may end before the process does, so this checks every 2 ms until the deadline. After
    // a kill it blocks instead.
    if (::waitpid(pid_, &status, killed ? 0 : WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) kill_now();
    else ::usleep(2000);
  }
  pid_ = -1;
  // Exit code 3 gives 3, and a SIGKILL sent by the test gives -9.
  if (!killed) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  feeder_.join();
  return result;
}

HookResult run_hook(std::vector<std::string> argv, std::string input, std::vector<std::string> env,
                    std::chrono::milliseconds limit) {
  HookProcess process(std::move(argv), std::move(input), std::move(env));
  return process.finish(limit);
}

std::vector<std::string> hook_env(const std::filesystem::path& runtime_dir, std::vector<std::string> extra) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_dir.string(),
                                  "HOME=" + runtime_dir.string()};
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

}  // namespace qv::test
