#include "app/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/platform/memory.h"
#include "app/platform/program_search.h"

extern char** environ;

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// --- The job: every process group this program started ---------------------------------

struct Registry {
  qv::Mutex mu;
  std::map<pid_t, bool> groups GUARDED_BY(mu);  // group id -> its leader has been reaped
  int reaper_pipe GUARDED_BY(mu) = -1;           // the reaper's write end; -1 while none runs
  // The mask the program was started with, once it made its own files private; -1 before.
  std::atomic<int> child_umask{-1};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: kill_all_children runs at exit
  return *r;
}


// --- The reaper: the job's guarantee when the program ends abruptly ---------------------
//
// A small process forked when the job is installed. It holds the read end of a pipe whose
// only write end stays in the program, and learns each group the program starts (+pgid) and
// each group that is gone (-pgid). When the pipe closes, however the program ended (kill -9
// included), it kills every group still listed and exits. After the fork it runs only
// async-signal-safe calls on memory of its own.

constexpr int kReaperFd = 3;
constexpr std::size_t kReaperGroups = 4096;

[[noreturn]] void reaper_main(int read_fd) {
  ::setpgid(0, 0);  // a terminal's signals to the program's group must not end it first
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int target = 0; target < 3 && null_fd >= 0; ++target) ::dup2(null_fd, target);
  if (read_fd != kReaperFd) {
    ::dup2(read_fd, kReaperFd);
  }
  // Holds nothing of the program's: no locks, sockets or pipes of its children.
  if (::syscall(SYS_close_range, static_cast<unsigned>(kReaperFd + 1), ~0u, 0u) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = kReaperFd + 1; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::close(fd);
  }
  static pid_t groups[kReaperGroups];
  std::size_t count = 0;
  std::int32_t record = 0;
  for (;;) {
    ssize_t n = ::read(kReaperFd, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;  // the program is gone
    if (record > 0) {
      if (count < kReaperGroups) groups[count++] = record;
    } else {
      for (std::size_t i = 0; i < count; ++i)
        if (groups[i] == -record) {
          groups[i] = groups[--count];
          break;
        }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

void tell_reaper(Registry& r, std::int32_t record) REQUIRES(r.mu) {
  if (r.reaper_pipe < 0) return;
  ssize_t n;
  do n = ::write(r.reaper_pipe, &record, sizeof record);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {  // the reaper itself was killed
    ::close(r.reaper_pipe);
    r.reaper_pipe = -1;
  }
}

void ignore_sigpipe_once();

bool start_reaper() {
  ignore_sigpipe_once();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The reaper runs a few lines for the whole run: the program's code it was forked with
  // need not stay resident in it.
  const CodePages inherited = CodePages::listed();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    inherited.release();
    reaper_main(fds[0]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return false;
  }
  // A reaper that stops reading must never stall a spawn.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto& r = registry();
  qv::MutexLock lock(r.mu);
  r.reaper_pipe = fds[1];
  for (const auto& [pgid, reaped] : r.groups) tell_reaper(r, pgid);
  return true;
}

void forget_group(Registry& r, std::map<pid_t, bool>::iterator it) REQUIRES(r.mu) {
  tell_reaper(r, -it->first);
  r.groups.erase(it);
}

// After the leader is reaped its group may still hold grandchildren; they stay in the job.
void leader_reaped(pid_t pgid) {
  auto& r = registry();
  qv::MutexLock lock(r.mu);
  auto it = r.groups.find(pgid);
  if (it == r.groups.end()) return;
  if (::kill(-pgid, 0) == 0)
    it->second = true;
  else
    forget_group(r, it);
}

void kill_group(pid_t pgid) {
  if (::kill(-pgid, SIGKILL) != 0) ::kill(pgid, SIGKILL);
}

// --- The run's mark ------------------------------------------------------------------------
//
// Once the job is installed, every child starts with "QUONVELLI_RUN=<this run>" in its
// environment and passes it on to what it starts. The exit ends every process that was
// started with it, so one that left the job's groups (a session of its own, a daemon's
// double fork) still goes. A start that must outlive the program goes without it.

constexpr std::string_view kRunMarkName = "QUONVELLI_RUN";

// "QUONVELLI_RUN=<pid>-<random>", or empty while no job is installed. Set once, before the
// first spawn.
std::string& run_mark() {
  static std::string* mark = new std::string;  // never destroyed: kill_all_children runs at exit
  return *mark;
}

// Whether the environment `pid` was started with holds `mark`.
bool started_with(pid_t pid, const std::string& mark) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(file, entry, '\0'))
    if (entry == mark) return true;
  return false;
}

void kill_marked_processes() {
  const std::string& mark = run_mark();
  if (mark.empty()) return;
  const pid_t self = ::getpid();
  // Twice: a marked process may have started another while the first pass ran.
  for (int pass = 0; pass < 2; ++pass) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      if (started_with(static_cast<pid_t>(pid), mark)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::closedir(proc);
  }
}

// --- The spawner thread ------------------------------------------------------------------

// Forks run here. PR_SET_PDEATHSIG fires when the forking *thread* ends, so the fork must
// happen on a thread that lives as long as the program.
class Spawner {
 public:
  static Spawner* get() {
    static Spawner* s = [] () -> Spawner* {
      auto* sp = new Spawner;  // never destroyed, like the thread it serves
      try {
        std::thread([sp] { sp->loop(); }).detach();
      } catch (const std::system_error&) {
        delete sp;
        return nullptr;
      }
      return sp;
    }();
    return s;
  }

  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      qv::MutexLock lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        qv::MutexLock lock(mu_);
        cv_.wait(mu_, [&]() REQUIRES(mu_) { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<std::packaged_task<void()>> jobs_ GUARDED_BY(mu_);
};

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// --- Preparing a start -------------------------------------------------------------------

std::string errno_text(int err) { return std::strerror(err); }

// What a start meant to outlive the program inherits: what a program needs to find the
// desktop session, its user and language, and nothing else of this program's environment
// (its keys and tokens), since nothing ends it with the program or keeps a companion's file
// tools from reading its environment.
bool session_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "BROWSER", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION", "DISPLAY", "GDK_BACKEND", "GTK_IM_MODULE",
      "GTK_THEME", "HOME", "LANG", "LANGUAGE", "LOGNAME", "QT_IM_MODULE", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME",
      "SHELL", "SSH_AUTH_SOCK", "TZ", "USER", "WAYLAND_DISPLAY", "XAUTHORITY", "XMODIFIERS"};
  if (name == "PATH" || name.starts_with("LC_") || name.starts_with("XDG_")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::vector<std::string> build_environment(const SpawnOptions& o) {
  std::map<std::string, std::string> vars;
  if (o.inherit_env)
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      if (o.outlives_program && !session_variable(kv.substr(0, eq))) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  for (const auto& [name, value] : o.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  // Whatever the child runs in turn by its bare name (a script's sed, npx's node) comes from
  // a folder the trusted search accepts. With none left the child has no PATH rather than an
  // empty one, which would search the current folder.
  if (auto path = vars.find("PATH"); path != vars.end()) {
    path->second = trusted_search_path(path->second);
    if (path->second.empty()) vars.erase(path);
  }
  if (const std::string& mark = run_mark(); !mark.empty()) {
    if (o.outlives_program)
      vars.erase(std::string(kRunMarkName));
    else
      vars[std::string(kRunMarkName)] = mark.substr(kRunMarkName.size() + 1);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// A bare name is found by the trusted search over the child's PATH, so no program runs from a
// folder another account may write to.
std::optional<std::string> search_path(const std::string& name, const std::vector<std::string>& env) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
  auto found = find_trusted_program(name, path);
  if (!found) return std::nullopt;
  return found->string();
}

// Keeps a descriptor off 0-2 so the child's dup2 calls cannot clobber one another.
int above_stdio(int fd) {
  if (fd > 2 || fd < 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct PipePair {
  UniqueFd parent;
  UniqueFd child;
};

// `child_reads`: the child reads this pipe (its stdin).
Result<PipePair> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("Could not create a pipe: {}.", errno_text(errno)));
  UniqueFd r(above_stdio(fds[0])), w(above_stdio(fds[1]));
  if (!r || !w) return fail(fmt::format("Could not create a pipe: {}.", errno_text(errno)));
  if (child_reads) return PipePair{std::move(w), std::move(r)};
  return PipePair{std::move(r), std::move(w)};
}

enum Stage : int { kStageStdio = 1, kStageCwd = 2, kStageExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls.
struct ExecPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // -1: keep (inherit); -2: /dev/null; else the pipe end
  std::vector<int> extra;       // child ends that become descriptors 3, 4, ...
  int report_fd = -1;
  pid_t parent = 0;
  int umask = -1;  // the mask the child starts with; -1: this program's
};

[[noreturn]] void child_fail(const ExecPlan& plan, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] auto n = ::write(plan.report_fd, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ExecPlan& plan) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);  // the program died before the line above

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int target = 0; target < 3; ++target) {
    int src = plan.stdio[target];
    if (src == -1) continue;
    if (src == -2) {
      src = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (src < 0) child_fail(plan, kStageStdio);
    }
    if (::dup2(src, target) < 0) child_fail(plan, kStageStdio);
  }
  // The child ends were placed above every target, so no dup2 here clobbers a later source.
  for (std::size_t i = 0; i < plan.extra.size(); ++i)
    if (::dup2(plan.extra[i], 3 + static_cast<int>(i)) < 0) child_fail(plan, kStageStdio);
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan, kStageCwd);
  if (plan.umask >= 0) ::umask(static_cast<mode_t>(plan.umask));
  // Nothing of ours leaks into the child beyond 0-2 and the extra pipes; the report pipe
  // closes on exec.
  const unsigned first_closed = 3u + static_cast<unsigned>(plan.extra.size());
  if (::syscall(SYS_close_range, first_closed, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = static_cast<int>(first_closed); fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
      if (fd != plan.report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(plan.path, plan.argv.data(), plan.envp.data());
  child_fail(plan, kStageExec);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// --- ChildProcess ------------------------------------------------------------------------

ChildProcess::ChildProcess(pid_t pid, std::string program, UniqueFd pidfd)
    : pid_(pid), program_(std::move(program)), pidfd_(std::move(pidfd)) {}

ChildProcess::~ChildProcess() {
  kill();
  wait();
}

std::optional<ExitStatus> ChildProcess::reap(bool block) {
  qv::MutexLock lock(mu_);
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // r < 0 (ECHILD): someone reaped it behind our back (SIGCHLD ignored); it is gone either way.
  status_ = r == pid_ ? decode(status) : ExitStatus{};
  leader_reaped(pid_);
  return status_;
}

std::optional<ExitStatus> ChildProcess::try_wait() { return reap(false); }

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = reap(false)) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
}

ExitStatus ChildProcess::wait() {
  for (;;)
    if (auto s = wait_for(std::chrono::hours(1))) return *s;
}

void ChildProcess::kill() {
  qv::MutexLock lock(mu_);
  // An unreaped leader keeps its pid and group id from being reused, so this cannot hit a stranger.
  if (!status_) kill_group(pid_);
}

// --- Starting ----------------------------------------------------------------------------

Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("Could not start a process: no program was given.");
  const std::string& program = options.argv[0];
  auto cannot = [&](const std::string& why) { return fail(fmt::format("Could not start {}: {}.", program, why)); };

  std::vector<std::string> env = build_environment(options);
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, env);
    if (!found) return cannot("no such program was found on the PATH");
    path = *found;
  }
  std::vector<std::string> args = options.argv;
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  ignore_sigpipe_once();
  Spawner* spawner = Spawner::get();
  if (!spawner) return cannot("no thread could be started to launch it");

  ExecPlan plan;
  plan.path = path.c_str();
  plan.argv = pointers(args);
  plan.envp = pointers(env);
  plan.cwd = options.cwd ? cwd.c_str() : nullptr;
  plan.parent = ::getpid();
  plan.umask = registry().child_umask.load();

  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::inherit) continue;
    if (modes[i] == Stdio::null) {
      plan.stdio[i] = -2;
      continue;
    }
    auto p = make_pipe(i == 0);
    if (!p) return cannot(std::move(p).error().message);
    parent_ends[i] = std::move(p->parent);
    child_ends[i] = std::move(p->child);
    plan.stdio[i] = child_ends[i].get();
  }
  // Every descriptor the child's dup2 calls read sits above the extra pipes' targets.
  const int floor_fd = 3 + static_cast<int>(options.extra_pipes.size());
  auto lift = [floor_fd](UniqueFd fd) -> UniqueFd {
    if (!fd || fd.get() >= floor_fd) return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, floor_fd));
  };
  for (int i = 0; i < 3; ++i)
    if (child_ends[i]) {
      child_ends[i] = lift(std::move(child_ends[i]));
      if (!child_ends[i]) return cannot(fmt::format("could not create a pipe ({})", errno_text(errno)));
      plan.stdio[i] = child_ends[i].get();
    }
  std::vector<UniqueFd> extra_parent, extra_child;
  for (bool child_reads : options.extra_pipes) {
    auto p = make_pipe(child_reads);
    if (!p) return cannot(std::move(p).error().message);
    UniqueFd child_end = lift(std::move(p->child));
    if (!child_end) return cannot(fmt::format("could not create a pipe ({})", errno_text(errno)));
    plan.extra.push_back(child_end.get());
    extra_parent.push_back(std::move(p->parent));
    extra_child.push_back(std::move(child_end));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return cannot(fmt::format("could not create a pipe ({})", errno_text(errno)));
  UniqueFd report_read(above_stdio(report[0])), report_write(lift(UniqueFd(above_stdio(report[1]))));
  plan.report_fd = report_write.get();

  pid_t pid = -1;
  int fork_err = 0;
  spawner->run([&] {
    // Held across the fork so kill_all_children never runs between the fork and the entry.
    auto& r = registry();
    qv::MutexLock lock(r.mu);
    pid = ::fork();
    if (pid == 0) exec_child(plan);
    fork_err = errno;
    if (pid > 0) {
      ::setpgid(pid, pid);  // also from this side, so the group exists before anyone kills it
      r.groups[pid] = false;
      tell_reaper(r, pid);
      // Groups whose leader is gone leave the job once their last member has ended too.
      for (auto it = r.groups.begin(); it != r.groups.end();) {
        auto next = std::next(it);
        if (it->second && ::kill(-it->first, 0) != 0) forget_group(r, it);
        it = next;
      }
    }
  });
  if (pid < 0) return cannot(errno_text(fork_err));
  report_write.reset();
  for (auto& c : child_ends) c.reset();
  extra_child.clear();

  ChildFailure failure{};
  ssize_t n;
  do n = ::read(report_read.get(), &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, program, UniqueFd(open_pidfd(pid))));
  if (n == static_cast<ssize_t>(sizeof failure)) {
    child->wait();
    switch (failure.stage) {
      case kStageCwd:
        return cannot(fmt::format("the working folder {} cannot be used ({})", cwd, errno_text(failure.err)));
      case kStageStdio:
        return cannot(fmt::format("its standard streams could not be connected ({})", errno_text(failure.err)));
      default:
        return cannot(errno_text(failure.err));
    }
  }
  child->in_ = std::move(parent_ends[0]);
  child->out_ = std::move(parent_ends[1]);
  child->err_ = std::move(parent_ends[2]);
  child->extra_ = std::move(extra_parent);
  return child;
}

bool running_as_root() { return ::geteuid() == 0; }

// --- Collecting output -------------------------------------------------------------------

ProcessOutput communicate(ChildProcess& child, std::string_view input, std::chrono::milliseconds timeout,
                          std::size_t limit) {
  ProcessOutput result;
  auto deadline = Clock::now() + timeout;
  // After a kill, streams still held open by an escaped grandchild are given up shortly after.
  std::optional<Clock::time_point> give_up;

  UniqueFd& in = child.stdin_pipe();
  if (in && input.empty()) in.reset();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  std::string* sinks[2] = {&result.out, &result.err};
  UniqueFd* sources[2] = {&child.stdout_pipe(), &child.stderr_pipe()};

  char buf[65536];
  while (in || *sources[0] || *sources[1]) {
    auto now = Clock::now();
    if (!result.timed_out && now >= deadline) {
      result.timed_out = true;
      child.kill();
      give_up = now + std::chrono::milliseconds(200);
      in.reset();
    }
    if (give_up && now >= *give_up) break;
    auto until = give_up ? *give_up : deadline;
    long long wait_ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);

    pollfd fds[3];
    int count = 0;
    int in_slot = -1, slot_of[2] = {-1, -1};
    if (in) {
      in_slot = count;
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i)
      if (*sources[i]) {
        slot_of[i] = count;
        fds[count++] = {sources[i]->get(), POLLIN, 0};
      }
    int r = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;

    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) {  // the child closed it
        result.input_refused = true;
        in.reset();
      } else if (input.empty()) {
        in.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (slot_of[i] < 0 || !fds[slot_of[i]].revents) continue;
      ssize_t got = ::read(sources[i]->get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        sources[i]->reset();
        continue;
      }
      std::size_t keep = std::min(static_cast<std::size_t>(got), limit - std::min(limit, sinks[i]->size()));
      sinks[i]->append(buf, keep);
      if (keep < static_cast<std::size_t>(got)) result.truncated = true;
    }
  }
  for (auto* s : sources) s->reset();
  in.reset();

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto status = result.timed_out ? std::nullopt : child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    result.timed_out = true;
    child.kill();
    status = child.wait();
  }
  result.status = *status;
  return result;
}

Result<ProcessOutput> run_process(SpawnOptions options, std::string_view input, std::chrono::milliseconds timeout,
                                  std::size_t limit) {
  options.in = input.empty() ? Stdio::null : Stdio::pipe;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  auto child = spawn_process(options);
  if (!child) return std::move(child).error();
  return communicate(**child, input, timeout, limit);
}

// --- The job -----------------------------------------------------------------------------

void kill_all_children() {
  auto& r = registry();
  qv::MutexLock lock(r.mu);
  for (auto it = r.groups.begin(); it != r.groups.end();) {
    kill_group(it->first);
    // A reaped leader's group has nobody left to reap; a live one is reaped by its owner.
    auto next = std::next(it);
    if (it->second) forget_group(r, it);
    it = next;
  }
  kill_marked_processes();
}

void keep_created_files_private() {
  static std::once_flag once;
  std::call_once(once, [] { registry().child_umask.store(static_cast<int>(::umask(077))); });
}

void install_process_job() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::random_device random;
    run_mark() = fmt::format("{}={}-{:08x}{:08x}", kRunMarkName, ::getpid(), random(), random());
    bool ok = Spawner::get() != nullptr;
    ok = start_reaper() && ok;
    ok = std::atexit(kill_all_children) == 0 && ok;
    ok = std::at_quick_exit(kill_all_children) == 0 && ok;
    if (!ok) append_app_log("process job unavailable; helpers rely on their own cleanup");
  });
}

std::string run_mark_entry() { return run_mark(); }

}  // namespace qv::platform
