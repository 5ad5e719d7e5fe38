// Hook latency: quonvelli-hook from exec to exit, each run posix_spawned with its fixture on
// standard input and waited for, against spawning /bin/true in the same rounds. The relay
// fake answers at once and stamps when each request arrived. Prints p50/p95/p99/max per case
// and each p50 as a ratio to /bin/true's (goal: a permission round trip within 3x), then the
// instruction counts of one run under Callgrind when valgrind is installed.
//
//   hook_latency [runs] [hook-program]          (default 200 runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/relay_fake.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The negative defaults mark what did not happen: arrival stays at -1 when no request was seen,
// and status when the child did not exit normally.
struct Run {
  double ms = 0;        // exec to exit
  double arrival = -1;  // exec to the request's arrival at the relay, when one came
  std::string out;
  int status = -1;
};

// Spawns `argv` with `input` on standard input (it must fit a pipe) and waits for it.
Run spawn_and_wait(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env,
                   const qv::test::RelayFake* relay = nullptr, std::size_t seen_before = 0) {
  // Close-on-exec drops the original descriptors in the child, while the copies made by dup2 on 0
  // and 1 survive the exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  // The whole input goes in before a reader exists, so text larger than the pipe would block here
  // for good. The largest fixture, the MCP session, is about 5 KB. Closing the write end
  // afterwards lets the child see end of input.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::exit(1);
  ::close(in[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args, envp;
  // posix_spawn wants mutable character pointers, so the strings are copied. The pointers lead
  // into these copies, which must not be changed or released before the spawn.
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  Run run;
  pid_t pid = -1;
  // The clock starts after the pipes, the input and the argument lists are ready, leaving the
  // spawn, the run and the collection of its output inside the measured time.
  const auto start = Clock::now();
  // posix_spawn does not search PATH, so the first argument has to be a path. The parent then
  // closes its copy of the output's write end, without which the read loop below would never meet
  // end of file.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::exit(1);
  ::close(in[0]);
  ::close(out[1]);
  char buffer[65536];
  // The output is drained before the wait; a child that filled the pipe while the parent sat in
  // waitpid would never exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  ::close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  run.ms = std::chrono::duration<double, std::milli>(end - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (relay) {
    // Requests are kept in order of arrival, so the entry at the earlier count is the first one
    // this run caused. If none is recorded once the child has ended, arrival stays negative and
    // main leaves the sample out.
    const auto requests = relay->requests();
    if (requests.size() > seen_before)
      run.arrival = std::chrono::duration<double, std::milli>(requests[seen_before].arrived - start).count();
  }
  return run;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// The list must not be empty, because the maximum is dereferenced directly. base is the p50 of
// /bin/true and the divisor of the last column.
void report(const std::string& name, const std::vector<double>& ms, double base) {
  const double p50 = percentile(ms, 0.5);
  fmt::print("{:<44} p50 {:8.3f}  p95 {:8.3f}  p99 {:8.3f}  max {:8.3f} ms   p50 / true {:6.2f}\n", name, p50,
             percentile(ms, 0.95), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()), p50 / base);
}

// Instructions of one run under Callgrind, from its "Collected" line.
std::optional<long long> callgrind(const std::vector<std::string>& argv, const std::string& input,
                                   const std::vector<std::string>& env) {
  // An empty result has two causes: valgrind is not found, or its log holds no matching line.
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path log = fs::temp_directory_path() / fmt::format("hook-latency-{}.log", ::getpid());
  std::vector<std::string> wrapped = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                      "--log-file=" + log.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  // The timing and output of this run are ignored; the count is read from the log file.
  spawn_and_wait(wrapped, input, env);
  std::FILE* f = std::fopen(log.c_str(), "r");
  std::optional<long long> count;
  if (f) {
    char line[512];
    // A later match replaces an earlier one. The offset 11 is the length of "Collected :", and
    // atoll skips the blanks before the number.
    while (std::fgets(line, sizeof line, f))
      if (const char* at = std::strstr(line, "Collected :")) count = std::atoll(at + 11);
    std::fclose(f);
  }
  fs::remove(log);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string hook = argc > 2 ? argv[2] : QV_HOOK_PATH;
  const fs::path root = fs::temp_directory_path() / fmt::format("hook-latency-{}", ::getpid());
  // The relay fake is started in served, while empty stays bare. Choosing one of them as
  // XDG_RUNTIME_DIR decides whether a hook has a relay to reach.
  const fs::path served = root / "served", empty = root / "empty";
  fs::create_directories(served);
  fs::create_directories(empty);
  {
    std::FILE* token = std::fopen((root / "token").c_str(), "w");
    std::fputs("0123456789abcdef0123456789abcdef0123456789abcdef\n", token);
    std::fclose(token);
  }

  // The answer is chosen by searching the raw request for a quoted name, so no JSON is parsed
  // inside the measured time. A request that matches nothing, such as PostToolUse, gets a default
  // answer.
  qv::test::RelayFake relay(served, [](const std::string& request) {
    if (request.find("\"PermissionRequest\"") != std::string::npos) return qv::test::RelayAnswer{"allow\n"};
    if (request.find("\"UserPromptSubmit\"") != std::string::npos)
      return qv::test::RelayAnswer{"{\"sharedMemoryContext\":\"the user prefers tabs\"}\n"};
    if (request.find("\"tools/list\"") != std::string::npos)
      return qv::test::RelayAnswer{"{\"result\":{\"tools\":[{\"name\":\"echo\",\"inputSchema\":{\"type\":\"object\"}}]}}\n"};
    return qv::test::RelayAnswer{};
  });
  // These two variables are the child's whole environment, so settings in the caller's shell
  // cannot alter the timings.
  const std::vector<std::string> env_served = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + served.string()};
  const std::vector<std::string> env_empty = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + empty.string()};

  // The session is 101 lines with ids 0 to 100. The case below expects "id":100 in the output,
  // which shows that the last call was answered too.
  std::string mcp_input = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{}}\n";
  for (int i = 1; i <= 100; ++i)
    mcp_input += fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"tools/list\"}}\n", i);

  // env points at one of the vectors above, which have to outlive the cases. An empty expect skips
  // the output check.
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    const std::vector<std::string>* env;
    bool relayed;
    std::string expect;  // a text its output must hold
  };
  // The order and the names both matter further down: the Callgrind step takes index 3, and
  // several results are looked up by the exact name. A name changed here alone would yield an
  // empty list, which report cannot take.
  const std::vector<Case> cases = {
      {"/bin/true", {"/bin/true"}, "", &env_empty, false, ""},
      {"no relay (PermissionRequest)", {hook, "--harness", "claude"}, R"({"hook_event_name":"PermissionRequest"})",
       &env_empty, false, ""},
      {"PostToolUse, no reply read", {hook, "--harness", "claude"},
       R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", &env_served, true, ""},
      {"permission answered at once", {hook, "--harness", "claude"},
       R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})", &env_served,
       true, "\"behavior\":\"allow\""},
      {"prompt answered at once", {hook, "--harness", "claude"},
       R"({"hook_event_name":"UserPromptSubmit","prompt":"hello"})", &env_served, true, "additionalContext"},
      {"built-in status line", {hook, "statusline"},
       R"({"model":{"display_name":"Opus"},"workspace":{"current_dir":"/home/me/p"}})", &env_empty, false, "Opus"},
      {"MCP session, 100 tools/list", {hook, "mcp", "--token-file", (root / "token").string()}, mcp_input,
       &env_served, true, "\"id\":100"},
  };

  std::map<std::string, std::vector<double>> times, arrivals;
  // Running the cases in turn within a round spreads a slow spell of the machine over all of them,
  // which keeps the ratios to /bin/true comparable.
  for (int round = 0; round < runs; ++round) {
    for (const auto& c : cases) {
      const std::size_t before = relay.requests().size();
      Run run = spawn_and_wait(c.argv, c.input, *c.env, c.relayed ? &relay : nullptr, before);
      // A wrong answer ends the benchmark, so the time of a hook that failed early is not reported
      // as a fast one.
      if (!c.expect.empty() && run.out.find(c.expect) == std::string::npos) {
        fmt::print(stderr, "{}: unexpected output {}\n", c.name, run.out);
        return 1;
      }
      times[c.name].push_back(run.ms);
      if (run.arrival >= 0) arrivals[c.name].push_back(run.arrival);
    }
  }

  const double base = percentile(times["/bin/true"], 0.5);
  fmt::print("{} runs of each, interleaved; the relay fake answers at once\n", runs);
  for (const auto& c : cases) report(c.name, times[c.name], base);
  // The status line sleeps a fixed 40 ms after printing so its forward can finish.
  std::vector<double> without_tail;
  // A run of 41.5 ms counts as 1.5 ms here, which shows the work apart from the fixed wait.
  for (double ms : times["built-in status line"]) without_tail.push_back(ms - 40.0);
  report("built-in status line, 40 ms tail off", without_tail, base);
  std::vector<double> per_call;
  // The whole session is divided by the 100 calls, so start-up and the initialize line are shared
  // among them: 250 ms becomes 2.5 ms per call.
  for (double ms : times["MCP session, 100 tools/list"]) per_call.push_back(ms / 100.0);
  report("MCP, per tools/list call", per_call, base);
  for (const auto& [name, ms] : arrivals) report("exec to relay arrival, " + name, ms, base);
  fmt::print("goal: permission answered at once within 3x /bin/true: {:.2f}x\n",
             percentile(times["permission answered at once"], 0.5) / base);

  // Comes after all timed rounds, so the slow runs under valgrind do not disturb them. The relay
  // is still up to answer the permission request.
  if (auto t = callgrind({"/bin/true"}, "", env_empty)) {
    const auto h = callgrind(cases[3].argv, cases[3].input, env_served);
    if (h) fmt::print("callgrind instructions: /bin/true {}  permission answered at once {}  ratio {:.1f}\n", *t, *h,
                      static_cast<double>(*h) / static_cast<double>(*t));
  } else {
    fmt::print("callgrind: valgrind not installed\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
