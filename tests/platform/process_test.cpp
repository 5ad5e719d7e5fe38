#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/platform/process.h"
#include "app/platform/process_asio.h"
#include "tests/support/acl.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

SpawnOptions argv_of(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

std::unique_ptr<ChildProcess> start(SpawnOptions o) {
  auto c = spawn_process(o);
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// One line from `fd`, waiting at most `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout = 3s) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// The process state letter from /proc, or 0 when the process is gone.
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool alive(pid_t pid) {
  char s = proc_state(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Dead: gone, or a zombie waiting for a parent that is not us.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char s = proc_state(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The platform helper started in `mode`, which starts a grandchild and prints its pid; the
// grandchild is -1 (with a test failure) when the helper did not start or said nothing.
struct HelperWithGrandchild {
  std::unique_ptr<ChildProcess> helper;
  pid_t grandchild = -1;
};
HelperWithGrandchild start_helper(std::string mode) {
  HelperWithGrandchild out;
  out.helper = start(argv_of({test::build_path("tests/platform/platform_helper").string(), std::move(mode)}));
  EXPECT_TRUE(out.helper);
  if (!out.helper) return out;
  std::string line = read_line(out.helper->stdout_pipe().get());
  EXPECT_FALSE(line.empty()) << "helper printed nothing";
  if (!line.empty()) out.grandchild = std::stoi(line);
  return out;
}

std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return {};
}

TEST(ProcessSpawn, PassesArgumentsVerbatimWithCwdAndEnvironment) {
  auto printf_run = run_process(argv_of({"printf", "%s|", "a b", "$HOME", ";", "*", "`id`"}), "", 3s);
  ASSERT_TRUE(printf_run) << printf_run.error().message;
  EXPECT_EQ(printf_run->out, "a b|$HOME|;|*|`id`|");  // no shell saw these

  TempDir dir;
  ScopedEnv drop("QV_DROP_ME", "present");
  auto o = argv_of({"sh", "-c", R"(pwd; echo "${FOO-unset} ${QV_DROP_ME-unset}"; echo oops >&2; exit 3)"});
  o.cwd = dir.path();
  o.env = {{"FOO", "bar"}, {"QV_DROP_ME", std::nullopt}};
  auto sh = run_process(o, "", 3s);
  ASSERT_TRUE(sh) << sh.error().message;
  EXPECT_EQ(sh->out, std::filesystem::canonical(dir.path()).string() + "\nbar unset\n");
  EXPECT_EQ(sh->err, "oops\n");
  EXPECT_EQ(sh->status, (ExitStatus{3, 0}));
  EXPECT_FALSE(sh->timed_out);

  auto clean = argv_of({"env"});
  clean.inherit_env = false;
  clean.env = {{"ONLY", "1"}};
  auto env = run_process(clean, "", 3s);
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->out, "ONLY=1\n");  // found on the default PATH, nothing else inherited
}

TEST(ProcessSpawn, ExplainsWhyAProgramCannotStart) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "plain", "echo hi\n", 0644));
  ASSERT_TRUE(write_file_atomic(dir / "noshebang", "echo hi\n", 0755));
  ScopedEnv path("PATH", "/usr/bin:/bin::.");
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(write_file_atomic(dir / "inhere", "#!/bin/sh\necho hi\n", 0755));

  struct Case {
    SpawnOptions options;
    std::string message;
  };
  SpawnOptions bad_cwd = argv_of({"sh", "-c", "true"});
  bad_cwd.cwd = dir / "missing";
  std::vector<Case> cases = {
      {argv_of({}), "Could not start a process: no program was given."},
      {argv_of({"qv-no-such-program"}), "Could not start qv-no-such-program: no such program was found on the PATH."},
      // The current folder is never searched, even for an empty or "." PATH entry.
      {argv_of({"inhere"}), "Could not start inhere: no such program was found on the PATH."},
      {argv_of({"/nonexistent/prog"}), "Could not start /nonexistent/prog: No such file or directory."},
      {argv_of({(dir / "plain").string()}), "Could not start " + (dir / "plain").string() + ": Permission denied."},
      {argv_of({(dir / "noshebang").string()}),
       "Could not start " + (dir / "noshebang").string() + ": Exec format error."},
      {bad_cwd, "Could not start sh: the working folder " + (dir / "missing").string() +
                    " cannot be used (No such file or directory)."},
  };
  for (const auto& c : cases) {
    auto r = spawn_process(c.options);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  ASSERT_EQ(::chdir("/"), 0);
}

// A bare name is looked up on the child's PATH the way the trusted program search looks: a
// program planted in a folder another account may write to is passed over.
TEST(ProcessSpawn, ABareNameRunsOnlyFromAFolderNoOtherAccountMayWriteTo) {
  TempDir acl, everyone, own;
  for (const auto* dir : {&acl, &everyone, &own}) {
    ::chmod(dir->path().c_str(), 0755);
    const std::string who = dir == &own ? "own" : "planted";
    ASSERT_TRUE(write_file_atomic(dir->path() / "qv-tool", "#!/bin/sh\necho " + who + "\n", 0755));
  }
  ::chmod(everyone.path().c_str(), 0777);
  ASSERT_TRUE(test::grant_acl(acl.path(), "u:nobody:rwx"));
  struct Case {
    std::string path;
    std::string out;  // empty: it cannot start
  };
  const std::vector<Case> cases = {
      {acl.path().string() + ":" + own.path().string(), "own\n"},
      {everyone.path().string() + ":" + own.path().string(), "own\n"},
      {acl.path().string() + ":" + everyone.path().string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = argv_of({"qv-tool"});
    o.env = {{"PATH", c.path}};
    auto ran = run_process(o, "", 3s);
    if (c.out.empty()) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, "Could not start qv-tool: no such program was found on the PATH.");
    } else {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(ran->out, c.out);
    }
  }
}

// Whatever PATH a child would get, inherited or set by its caller, it keeps only the folders
// the trusted search takes programs from, in their order; with none left it has no PATH, since
// an empty one would search the current folder.
TEST(ProcessSpawn, AChildsPathKeepsOnlyTheFoldersTheTrustedSearchAccepts) {
  TempDir acl, everyone, sticky, own, other;
  for (const auto* dir : {&acl, &everyone, &own, &other}) ::chmod(dir->path().c_str(), 0755);
  ::chmod(everyone.path().c_str(), 0777);
  ::chmod(sticky.path().c_str(), 01777);
  ASSERT_TRUE(test::grant_acl(acl.path(), "u:nobody:rwx"));
  const std::string a = acl.path().string(), e = everyone.path().string(), t = sticky.path().string(),
                    o = own.path().string(), p = other.path().string();
  struct Case {
    std::string path;
    std::optional<std::string> kept;  // none: the child has no PATH
  };
  const std::vector<Case> cases = {
      {a + ":" + o + ":/usr/bin:/bin", o + ":/usr/bin:/bin"},
      {e + ":" + o + ":" + t + ":" + p, o + ":" + p},
      {"relative/bin::.:" + o + ":", o},
      {p + ":" + o + ":" + p, p + ":" + o + ":" + p},
      {o + "/missing:" + o, o},
      {a + ":" + e + ":" + t, std::nullopt},
      {"", std::nullopt},
  };
  for (const bool outlives : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (outlives ? " (outliving the program)" : ""));
      auto options = argv_of({"/usr/bin/env"});
      options.env = {{"PATH", c.path}, {"QV_PROBE_KEY", "sk-probe"}, {"DISPLAY", ":7"}, {"LC_TIME", "C"}};
      options.outlives_program = outlives;
      auto ran = run_process(options, "", 10s);
      ASSERT_TRUE(ran) << ran.error().message;
      std::vector<std::string> env;
      std::istringstream lines(ran->out);
      for (std::string line; std::getline(lines, line);) env.push_back(line);
      const auto path = std::find_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("PATH="); });
      if (c.kept) {
        EXPECT_TRUE(path != env.end() && *path == "PATH=" + *c.kept) << ran->out;
      } else {
        EXPECT_TRUE(path == env.end()) << ran->out;
      }
      // Set by the caller, the key reaches both; only what the child inherits is cut.
      EXPECT_NE(std::find(env.begin(), env.end(), "QV_PROBE_KEY=sk-probe"), env.end());
      EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:7"), env.end());
    }
}

// A start meant to outlive the program inherits only the desktop session's variables: the
// program's keys stay with it.
TEST(ProcessSpawn, AStartThatOutlivesTheProgramInheritsNoneOfItsKeys) {
  ScopedEnv key("OPENAI_API_KEY", "sk-inherited-probe");
  ScopedEnv display("DISPLAY", ":9");
  for (const bool outlives : {false, true}) {
    SCOPED_TRACE(outlives);
    auto options = argv_of({"/usr/bin/env"});
    options.outlives_program = outlives;
    auto ran = run_process(options, "", 10s);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out.find("OPENAI_API_KEY=sk-inherited-probe") != std::string::npos, !outlives) << ran->out;
    EXPECT_NE(ran->out.find("DISPLAY=:9\n"), std::string::npos) << ran->out;
  }
}

TEST(ProcessSpawn, ChildStartsCleanInItsOwnGroup) {
  // A blocked signal and an open descriptor without close-on-exec must not reach the child.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 100);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // no close-on-exec either
  auto o = argv_of({"sleep", "5"});
  o.out = o.err = Stdio::null;
  auto child = start(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgid(0));
  EXPECT_EQ(status_field(child->pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(child->pid(), "SigIgn"), "0000000000000000");  // SIGPIPE too
  // Its streams are /dev/null, and nothing else of ours is open in it (the loader may
  // briefly hold a library open while the child starts).
  std::vector<std::string> links;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    int n = std::stoi(e.path().filename().string());
    if (n <= 2 || n == 100 || target.find("pipe:") != std::string::npos)
      links.push_back(e.path().filename().string() + " " + target);
  }
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(leaked);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

TEST(ProcessPipes, StreamsLargeInputAndOutputWithoutDeadlock) {
  std::string input(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = run_process(argv_of({"sh", "-c", "cat; echo done >&2"}), input, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_TRUE(r->status.success());

  // A child that stops reading early: the rest of the input is dropped, not a hang or SIGPIPE.
  auto early = run_process(argv_of({"head", "-c", "10"}), input, 5s);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->out, input.substr(0, 10));

  auto capped = run_process(argv_of({"head", "-c", "100000", "/dev/zero"}), "", 5s, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out, std::string(1000, '\0'));
  EXPECT_TRUE(capped->truncated);
  EXPECT_TRUE(capped->status.success());
}

TEST(ProcessWait, WaitsWithATimeoutAndKills) {
  auto child = start(argv_of({"sleep", "30"}));
  ASSERT_TRUE(child);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait_for(50ms));
  EXPECT_FALSE(child->try_wait());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  child->kill();
  EXPECT_EQ(child->wait(), (ExitStatus{-1, SIGKILL}));
  child->kill();  // after the reap: nothing happens
  EXPECT_EQ(child->try_wait(), (ExitStatus{-1, SIGKILL}));

  auto term = run_process(argv_of({"sh", "-c", "kill -TERM $$"}), "", 3s);
  ASSERT_TRUE(term);
  EXPECT_EQ(term->status, (ExitStatus{-1, SIGTERM}));
}

TEST(ProcessWait, TimeoutKillsTheWholeGroup) {
  auto r = run_process(argv_of({"sh", "-c", "sleep 30 & echo $!; wait"}), "", 300ms);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(ends_within(grandchild));
}

TEST(ProcessJob, KillAllChildrenKillsChildrenAndGrandchildren) {
  auto shell = start(argv_of({"sh", "-c", "sleep 30 & echo $!; wait"}));
  auto sleeper = start(argv_of({"sleep", "30"}));
  // Its leader exits at once, leaving the grandchild alone in the group.
  auto orphaning = start(argv_of({"sh", "-c", "sleep 30 & echo $!"}));
  ASSERT_TRUE(shell && sleeper && orphaning);
  pid_t grandchild = std::stoi(read_line(shell->stdout_pipe().get()));
  pid_t orphan = std::stoi(read_line(orphaning->stdout_pipe().get()));
  EXPECT_EQ(orphaning->wait(), (ExitStatus{0, 0}));
  EXPECT_TRUE(alive(orphan));

  kill_all_children();
  EXPECT_EQ(shell->wait().signal, SIGKILL);
  EXPECT_EQ(sleeper->wait().signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild));
  EXPECT_TRUE(ends_within(orphan));
}

TEST(ProcessJob, DestroyingAChildKillsItsGroup) {
  auto shell = start(argv_of({"sh", "-c", "sleep 30 & echo $!; wait"}));
  ASSERT_TRUE(shell);
  pid_t leader = shell->pid();
  pid_t grandchild = std::stoi(read_line(shell->stdout_pipe().get()));
  shell.reset();
  EXPECT_EQ(proc_state(leader), 0);  // reaped
  EXPECT_TRUE(ends_within(grandchild));
}

TEST(ProcessJob, ChildDiesWithItsParentButNotWithTheThreadThatAsked) {
  // Started from a thread that ends at once: the child must live on.
  std::unique_ptr<ChildProcess> from_thread;
  std::thread([&] { from_thread = start(argv_of({"sleep", "30"})); }).join();
  ASSERT_TRUE(from_thread);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(from_thread->try_wait());

  // A parent that dies abruptly takes its child along through the death signal.
  auto [helper, grandchild] = start_helper("pdeathsig");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  ::kill(helper->pid(), SIGKILL);  // the helper alone, not its group
  EXPECT_EQ(helper->wait().signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild));
}

TEST(ProcessJob, ProgramExitKillsGrandchildrenOnceTheJobIsInstalled) {
  // The death signal reaches only direct children; the grandchild needs the exit hook.
  auto [helper, grandchild] = start_helper("job-exit");
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(helper->wait(), (ExitStatus{0, 0}));
  EXPECT_TRUE(ends_within(grandchild));
}

TEST(ProcessJob, ProgramExitTakesAlongADescendantThatLeftForASessionOfItsOwn) {
  // Neither the job's groups nor the death signal reach it; the run's mark does. A start
  // meant to outlive the program goes without the mark and stays.
  auto helper = start(argv_of({test::build_path("tests/platform/platform_helper").string(), "job-setsid"}));
  ASSERT_TRUE(helper);
  std::istringstream line(read_line(helper->stdout_pipe().get()));
  pid_t marked = -1, spared = -1;
  line >> marked >> spared;
  ASSERT_GT(marked, 0);
  ASSERT_GT(spared, 0);
  EXPECT_NE(status_field(marked, "NSsid"), status_field(::getpid(), "NSsid")) << "a session of its own";
  EXPECT_EQ(helper->wait(), (ExitStatus{0, 0}));
  EXPECT_TRUE(ends_within(marked));
  EXPECT_TRUE(alive(spared));
  for (pid_t pid : {marked, spared})
    if (alive(pid)) ::kill(pid, SIGKILL);
}

TEST(ProcessJob, AKilledProgramStillTakesItsGrandchildrenAlong) {
  // No exit hook runs under SIGKILL and the death signal reaches only the direct child.
  auto [helper, grandchild] = start_helper("job-kill");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  ::kill(helper->pid(), SIGKILL);  // the helper alone, not its group
  EXPECT_EQ(helper->wait().signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild, 10s));
  if (alive(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ProcessAsio, PipesAndExitWorkFromCoroutines) {
  AsyncRuntime rt(2, 1);
  auto o = argv_of({"sh", "-c", "cat; exit 4"});
  o.in = Stdio::pipe;
  auto child = start(o);
  ASSERT_TRUE(child);
  auto task = [&]() -> Task<std::pair<std::string, ExitStatus>> {
    auto ex = co_await asio::this_coro::executor;
    auto in = pipe_stream(ex, std::move(child->stdin_pipe()));
    auto out = pipe_stream(ex, std::move(child->stdout_pipe()));
    co_await asio::async_write(in, asio::buffer(std::string_view("hello\nworld\n")), asio::use_awaitable);
    in.close();
    std::string text;
    auto [ec, n] = co_await asio::async_read(out, asio::dynamic_buffer(text),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    EXPECT_EQ(ec, asio::error::eof);
    ExitStatus s = co_await async_wait_exit(*child);
    co_return std::pair{text, s};
  };
  auto [text, status] = asio::co_spawn(rt.executor(), task(), asio::use_future).get();
  EXPECT_EQ(text, "hello\nworld\n");
  EXPECT_EQ(status, (ExitStatus{4, 0}));
  EXPECT_FALSE(child->stdout_pipe());  // taken by the stream
}

}  // namespace
}  // namespace qv::platform
