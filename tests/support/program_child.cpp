/*
 * Runs the real binary as a child process whose environment points into a temporary directory, and
 * offers the polling helpers tests use around it. The constructor copies the test's environment
 * without the variables that would lead back to the developer's session, adds the home's folders
 * and the test's own variables, and spawns either the program or a wrapper that runs it. From then
 * on `pid_` and `exited_` decide what may be done: once a wait has collected the exit status,
 * `exited_` stops further signals and waits. The polling helpers take a deadline on the steady
 * clock, so a change of wall time does not affect them.
 */
#include "tests/support/program_child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <thread>

#include "app/core/files.h"

extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProgramHome::ProgramHome() {
  fs::create_directories(run());
  // The XDG specification requires the runtime directory to be accessible by its owner alone,
  // whatever the umask left on the new folder.
  fs::permissions(run(), fs::perms::owner_all);
  fs::create_directories(data() / "Quonvelli");
}

std::string ProgramHome::log_text() const { return read_file(log()).value_or(std::string()); }

ProgramChild::ProgramChild(const ProgramHome& home, std::vector<std::string> extra_env, int stderr_fd,
                           const ProgramLaunch& launch) {
  // A variable of `extra_env` takes the place of the inherited one or per-user folder of the same name.
  auto given = [&extra_env](std::string_view name) {
    // Compares the whole name up to the '=', so a given "DISPLAY=:1" replaces DISPLAY but leaves a
    // variable such as DISPLAY_X alone.
    for (const auto& e : extra_env)
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (given(kv.substr(0, kv.find('=')))) continue;
    if (kv.starts_with("APPDATA=") || kv.starts_with("LOCALAPPDATA=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
        kv.starts_with("QUONVELLI_SHELL_PORT=") || kv.starts_with("DISPLAY=") ||
        kv.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.emplace_back(kv);
  }
  if (!given("APPDATA")) env.push_back("APPDATA=" + home.data().string());
  if (!given("LOCALAPPDATA")) env.push_back("LOCALAPPDATA=" + home.local().string());
  if (!given("XDG_RUNTIME_DIR")) env.push_back("XDG_RUNTIME_DIR=" + home.run().string());
  // Moves the strings out, so `given` must not be asked again after this loop.
  for (auto& e : extra_env) env.push_back(std::move(e));
  // `envp` and `argv` below hold pointers into the strings of `env` and `args`; neither vector may
  // change until the spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launch.prefix;
  args.push_back(build_path("quonvelli").string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: standard error is copied before descriptor 3 is
  // replaced, which keeps a `stderr_fd` of 3 working.
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // A descriptor already at 3 is moved first: a dup2 onto itself would keep its close-on-exec.
  int control = launch.control_fd;
  // The duplicate lands on 4 or above and is close-on-exec, so the child keeps just the copy at 3.
  if (control == 3) control = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
  if (control >= 0) posix_spawn_file_actions_adddup2(&actions, control, 3);
  EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closes just the duplicate made above; the caller's own descriptor stays open and stays the
  // caller's.
  if (control != launch.control_fd) ::close(control);
}

ProgramChild::~ProgramChild() {
  // After its status is collected the pid may belong to another process, hence the check of
  // `exited_` before any kill.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void ProgramChild::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// The status can be collected once: a later call returns nullopt at once, as does one after a
// failed start. An exit with 3 gives 3, a death by SIGKILL gives -9.
std::optional<int> ProgramChild::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || exited_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> ProgramChild::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || exited_) return std::nullopt;
  signal(SIGTERM);
  if (auto code = wait(limit)) return code;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  return std::nullopt;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a change during the final sleep still counts and a zero
  // limit still tests once.
  return pred();
}

// Resumes behind each match: "aa" in "aaaa" is found at 0 and 2, giving 2. `part` must not be
// empty, because the search advances by its length.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

Json wait_for_shell_json(const ProgramHome& home) {
  Json info;
  const auto written = [&] {
    auto text = read_file(home.shell_json());
    if (!text) return false;
    auto parsed = parse_json(*text);
    // A file caught half written does not parse and counts as not there yet, so the poll tries
    // again.
    if (!parsed) return false;
    info = *parsed;
    return true;
  };
  // A start takes many seconds on a machine busy with other test programs; the wait ends as
  // soon as the file is there.
  EXPECT_TRUE(eventually(written, std::chrono::seconds(45))) << "shell.json never appeared";
  return info;
}

// Below the kernel's ephemeral range (32768 and up), where every outgoing connection of the
// tests running beside this one takes its local port: a port picked there can be gone by the
// time the program binds it.
int free_loopback_port() {
  static std::atomic<unsigned> draws{0};
  // Process id, call count and clock together keep test programs running side by side, and
  // successive calls in one of them, from drawing the same ports.
  std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 7919u + draws.fetch_add(1) * 104729u +
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 20000 to 31999.
    const int port = 20000 + static_cast<int>(pick() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The bind is the test; closing the socket releases the port again, so the result holds for
    // this moment and is not a reservation.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback port below the ephemeral range";
  return 0;
}

}  // namespace qv::test
