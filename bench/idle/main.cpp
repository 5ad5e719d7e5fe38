// idle: what the running program costs while nobody uses it. Starts an Xvfb, then the real
// `quonvelli` on that display (in a throw-away home) and a bare `sleep`, lets both sit for the
// given time (60 s by default) and prints the resident memory and the CPU use of each, with
// the ratios to the goals (under 15 MB, under 0.05% of one core), and how often its threads
// wake. On a display a third process runs beside them: the floor of the island's cursor poll
// at rest, one thread that reads the pointer from the X server every 50 ms and does nothing
// else, and the program's CPU is printed against it too. Then a second run of the program, on the same display, answers the given number of
// chat turns (1,000 by default) through a loopback provider that answers at once, and its
// resident memory is printed against the goal of 15 MB. Without Xvfb it runs headless and
// says so.
//
//   idle [path/to/quonvelli] [seconds] [turns]
//
// CPU is measured from 5 s after start to the end, so start-up work is not counted as idle,
// from the scheduler's own run time of each thread (nanoseconds; the clock ticks of the
// process are printed too, but one tick is already a sizeable part of the goal); memory is the resident set at the end, summed over the program and its children; after the
// turns it is read once right after the last answer and again after a few seconds at rest.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 5s;
constexpr double kGoalMb = 15.0;
constexpr double kGoalCpuPercent = 0.05;

// What one thread ran and how often it blocked, until now.
struct ThreadUsage {
  std::string name;
  unsigned long long run_ns = 0;
  unsigned long long wakeups = 0;
};

struct Usage {
  double rss_mb = 0;
  unsigned long long cpu_ticks = 0;
  unsigned long long wakeups = 0;  // voluntary context switches, every thread
  std::map<pid_t, ThreadUsage> threads;  // every thread of the tree, by id
};

// pid, parent and user+system ticks of every process.
struct Stat {
  pid_t pid = 0;
  pid_t parent = 0;
  unsigned long long ticks = 0;
};

std::vector<Stat> all_processes() {
  std::vector<Stat> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // fields 6 to 13
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent), utime + stime});
  }
  return out;
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// "anon A MB, file F MB, shmem S MB" of one process: the heap and stacks, mapped files
// (the program's own code among them), shared memory.
std::string rss_parts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  for (const char* key : {"RssAnon:", "RssFile:", "RssShmem:"}) {
    in.clear();
    in.seekg(0);
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %.1f MB", out.empty() ? "" : ", ", key + 3,
                      std::stod(line.substr(std::string_view(key).size())) / 1024.0);
        out += part;
      }
  }
  return out;
}

// A thread that blocks and is woken again counts one voluntary switch each time.
unsigned long long voluntary_switches(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
  }
  return total;
}

void add_threads(pid_t pid, std::map<pid_t, ThreadUsage>& out) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadUsage t;
    std::ifstream(task.path() / "comm") >> t.name;
    std::ifstream(task.path() / "schedstat") >> t.run_ns;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakeups = std::stoull(line.substr(24));
    out[static_cast<pid_t>(std::stol(task.path().filename().string()))] = t;
  }
}

// Run time and wake-ups of each thread between two readings; a thread that started meanwhile
// counts whole, one that ended meanwhile is missing.
std::map<pid_t, ThreadUsage> thread_deltas(const Usage& a, const Usage& b) {
  std::map<pid_t, ThreadUsage> out;
  for (const auto& [tid, end] : b.threads) {
    ThreadUsage d = end;
    if (auto it = a.threads.find(tid); it != a.threads.end()) {
      d.run_ns -= std::min(d.run_ns, it->second.run_ns);
      d.wakeups -= std::min(d.wakeups, it->second.wakeups);
    }
    out[tid] = d;
  }
  return out;
}

double run_seconds(const std::map<pid_t, ThreadUsage>& deltas) {
  unsigned long long ns = 0;
  for (const auto& [tid, d] : deltas) ns += d.run_ns;
  return static_cast<double>(ns) / 1e9;
}

// The process and all its descendants.
Usage usage_of(pid_t root) {
  auto procs = all_processes();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& p : procs)
      if (p.parent == tree[i] && p.pid != tree[i]) tree.push_back(p.pid);
  Usage u;
  for (pid_t pid : tree) {
    u.rss_mb += rss_mb(pid);
    u.wakeups += voluntary_switches(pid);
    add_threads(pid, u.threads);
    for (const auto& p : procs)
      if (p.pid == pid) u.cpu_ticks += p.ticks;
  }
  return u;
}

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "idle: could not start %s\n", args[0].c_str());
    std::exit(1);
  }
  return pid;
}

bool running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && running(pid); ++i) std::this_thread::sleep_for(100ms);
  if (running(pid)) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The pace the island keeps while the pointer is still.
constexpr auto kStillTick = 50ms;

// The floor: a pointer read every still tick, the least a cursor poll at that pace does.
int poll_floor(int seconds) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "idle: the poll floor could not reach the display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (auto next = std::chrono::steady_clock::now(); next < end;) {
    next += kStillTick;
    std::this_thread::sleep_until(next);
    std::free(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
  }
  xcb_disconnect(c);
  return 0;
}

// After the last turn the program is left alone this long before its memory is read again: what
// it hands back once the turns are over shows only at rest.
constexpr auto kSettle = 5s;

struct AfterTurns {
  double at_once_mb = -1;  // right after the last answer; negative when a turn failed
  double settled_mb = -1;  // after kSettle at rest
};

// Resident memory of the program (and its children) after `turns` chat turns of the
// built-in companion, each a question and an immediate answer.
AfterTurns resident_after_turns(int turns, const std::string& display) {
  qv::test::FakeProvider peer;
  peer.set_handler([](const qv::test::RecordedRequest&) { return qv::test::FakeProvider::chat_completion("Noted."); });
  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  std::vector<std::string> env;
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  qv::test::ProgramChild program(home, env);
  const qv::Json info = qv::test::wait_for_shell_json(home);
  if (!info.contains("port")) return {};
  {
    auto settings = qv::test::connect_window(info, "settings");
    if (!settings || !settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-idle-bench-000111"}})
                          .contains("ok"))
      return {};
  }
  auto island = qv::test::connect_window(info, "island");
  if (!island) return {};
  for (int i = 0; i < turns; ++i) {
    const qv::Json args = {{"query", "Turn number " + std::to_string(i) + " of the idle benchmark."},
                           {"context", qv::Json::array()},
                           {"companionId", "quon"}};
    const qv::Json answer = island->call("chat_send", args, std::chrono::seconds(30));
    if (!answer.contains("ok")) {
      std::fprintf(stderr, "idle: turn %d failed: %s\n", i, answer.dump().c_str());
      return {};
    }
    while (island->next_event(std::chrono::milliseconds(0))) {
    }
  }
  AfterTurns out;
  out.at_once_mb = usage_of(program.pid()).rss_mb;
  std::printf("rss right after %d turns, the program alone: %s\n", turns, rss_parts(program.pid()).c_str());
  std::this_thread::sleep_for(kSettle);
  out.settled_mb = usage_of(program.pid()).rss_mb;
  std::printf("rss %lld s after %d turns, the program alone: %s\n", static_cast<long long>(kSettle.count()), turns,
              rss_parts(program.pid()).c_str());
  program.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--poll-floor") return poll_floor(std::atoi(argv[2]));
  fs::path program = argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path() / "../../quonvelli";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int turns = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (seconds <= static_cast<int>(kWarmUp.count())) seconds = static_cast<int>(kWarmUp.count()) + 1;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "idle: no program at %s (build the quonvelli target, or pass its path)\n", program.c_str());
    return 1;
  }
  // The turns run starts `quonvelli` from the test build folder: point that at the given
  // program, so two builds can be compared side by side.
  if (program.filename() == "quonvelli")
    setenv("QV_BUILD_DIR", fs::absolute(program).parent_path().c_str(), 1);
  else
    std::fprintf(stderr, "idle: the turns run uses the build's quonvelli (the given program is not named so)\n");

  char pattern[] = "/tmp/qv-idle-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  fs::path home(pattern);
  for (const char* sub : {"data", "local", "run", "config"}) fs::create_directories(home / sub);
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::optional<qv::test::Xvfb> xvfb;
  if (qv::test::find_xvfb()) xvfb.emplace();
  const std::string display = xvfb ? xvfb->name() : std::string();
  if (display.empty()) std::fprintf(stderr, "idle: no Xvfb, so the program runs without a display\n");

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    for (const char* name :
         {"APPDATA=", "LOCALAPPDATA=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "QUONVELLI_SHELL_PORT=", "DISPLAY="})
      if (kv.rfind(name, 0) == 0) kv.clear();
    if (!kv.empty()) env.push_back(kv);
  }
  env.push_back("APPDATA=" + (home / "data").string());
  env.push_back("LOCALAPPDATA=" + (home / "local").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("QUONVELLI_SHELL_PORT=0");
  if (!display.empty()) env.push_back("DISPLAY=" + display);

  std::printf("idle: %s and a bare sleep, %d s each, side by side, %s\n", program.c_str(), seconds,
              display.empty() ? "no display" : ("on the display " + display).c_str());
  pid_t app = start({program.string()}, env);
  pid_t bare = start({"sleep", std::to_string(seconds + 30)}, env);
  const pid_t floor =
      display.empty() ? -1 : start({fs::canonical("/proc/self/exe").string(), "--poll-floor", std::to_string(seconds + 30)}, env);

  std::this_thread::sleep_for(kWarmUp);
  Usage app_start = usage_of(app), bare_start = usage_of(bare);
  const Usage floor_start = floor > 0 ? usage_of(floor) : Usage{};
  auto measured_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds) - kWarmUp);
  if (!running(app)) {
    std::fprintf(stderr, "idle: the program ended before the measurement was done\n");
    stop(bare);
    fs::remove_all(home);
    return 1;
  }
  Usage app_end = usage_of(app), bare_end = usage_of(bare);
  const Usage floor_end = floor > 0 ? usage_of(floor) : Usage{};
  const bool floor_ran = floor > 0 && running(floor);
  std::printf("rss idle, the program alone: %s\n", rss_parts(app).c_str());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  stop(app);
  stop(bare);
  if (floor > 0) stop(floor);
  fs::remove_all(home);

  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto app_threads = thread_deltas(app_start, app_end);
  double app_cpu = run_seconds(app_threads) / elapsed * 100.0;
  double bare_cpu = run_seconds(thread_deltas(bare_start, bare_end)) / elapsed * 100.0;

  std::printf("rss: quonvelli %.1f MB, sleep %.1f MB; ratio to the %.0f MB goal %.2f (%s)\n", app_end.rss_mb,
              bare_end.rss_mb, kGoalMb, app_end.rss_mb / kGoalMb, app_end.rss_mb < kGoalMb ? "met" : "not met");
  std::string cpu_ratio = bare_cpu > 0 ? std::to_string(ratio(app_cpu, bare_cpu)) : "n/a (sleep used no measurable CPU)";
  std::printf("cpu: quonvelli %.3f%% of one core, sleep %.3f%% (ratio %s); ratio to the %.2f%% goal %.2f (%s)\n",
              app_cpu, bare_cpu, cpu_ratio.c_str(), kGoalCpuPercent, app_cpu / kGoalCpuPercent,
              app_cpu < kGoalCpuPercent ? "met" : "not met");
  if (floor_ran) {
    const double floor_cpu = run_seconds(thread_deltas(floor_start, floor_end)) / elapsed * 100.0;
    std::printf(
        "cpu: the poll floor (one X pointer read every %lld ms) %.3f%% of one core, %.1f wake-ups per second; "
        "quonvelli / floor %.2f, floor / the %.2f%% goal %.2f\n",
        static_cast<long long>(kStillTick.count()), floor_cpu,
        static_cast<double>(floor_end.wakeups - floor_start.wakeups) / elapsed, ratio(app_cpu, floor_cpu),
        kGoalCpuPercent, floor_cpu / kGoalCpuPercent);
  } else if (floor > 0) {
    std::fprintf(stderr, "idle: the poll floor ended early, so it is not printed\n");
  }
  std::printf("cpu ticks over %.1f s: quonvelli %llu, sleep %llu (one tick is %.0f ms)\n", elapsed,
              app_end.cpu_ticks - app_start.cpu_ticks, bare_end.cpu_ticks - bare_start.cpu_ticks, 1000.0 / tick);
  std::printf("wake-ups per second: quonvelli %.1f, sleep %.1f\n",
              static_cast<double>(app_end.wakeups - app_start.wakeups) / elapsed,
              static_cast<double>(bare_end.wakeups - bare_start.wakeups) / elapsed);
  // The threads that cost most, so a regression names its thread.
  std::vector<std::pair<pid_t, ThreadUsage>> busiest(app_threads.begin(), app_threads.end());
  std::sort(busiest.begin(), busiest.end(), [](const auto& a, const auto& b) { return a.second.run_ns > b.second.run_ns; });
  for (std::size_t i = 0; i < busiest.size() && i < 3 && busiest[i].second.run_ns > 0; ++i)
    std::printf("  thread %d (%s): %.3f%% of one core, %.1f wake-ups per second\n", busiest[i].first,
                busiest[i].second.name.c_str(), static_cast<double>(busiest[i].second.run_ns) / 1e9 / elapsed * 100.0,
                static_cast<double>(busiest[i].second.wakeups) / elapsed);
  if (turns > 0) {
    const auto began = std::chrono::steady_clock::now();
    const AfterTurns after = resident_after_turns(turns, display);
    if (after.at_once_mb < 0) return 1;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("rss right after %d turns: quonvelli %.1f MB, ratio to the %.0f MB goal %.2f; %.1f s\n", turns,
                after.at_once_mb, kGoalMb, after.at_once_mb / kGoalMb, took);
    std::printf("rss at rest after %d turns: quonvelli %.1f MB, ratio to the %.0f MB goal %.2f (%s)\n", turns,
                after.settled_mb, kGoalMb, after.settled_mb / kGoalMb, after.settled_mb < kGoalMb ? "met" : "not met");
  }
  return 0;
}
