// Start-up time: exec of `quonvelli` until its shell.json exists, in a brand-new home, in an
// empty one (the stores made by an earlier start, no messages) and with 10,000 stored chat
// messages, against a trivial C program on libc alone that only writes that file. Prints
// each median and the ratios 10,000 messages / empty (goal: at most 1.2) and empty / the
// trivial C exec (goal: at most 5). Two C++ floors that write the same file are printed too
// (one on the program's own core libraries, one loading every library the program loads):
// they split the gap into loading and the program's own start.
// Given another build of the program, it starts that one in the same empty folder in every
// round too, between the others, so a change is measured against the machine's load of the
// same moments.
//
//   startup_bench [rounds] [baseline-program]          (default 15 rounds)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/sqlite.h"
#include "app/memory/memory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;
constexpr int kRounds = 15;

std::vector<std::string> child_env(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.starts_with("APPDATA=") || kv.starts_with("LOCALAPPDATA=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
        kv.starts_with("QUONVELLI_SHELL_PORT="))
      continue;
    env.push_back(kv);
  }
  env.push_back("APPDATA=" + (home / "data").string());
  env.push_back("LOCALAPPDATA=" + (home / "local").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  return env;
}

// Milliseconds from spawn until shell.json exists.
double time_to_shell_json(const char* program, const fs::path& home, bool stop_after) {
  const fs::path shell_json = home / "local" / "Quonvelli" / "shell.json";
  std::error_code ec;
  fs::remove(shell_json, ec);
  auto env = child_env(home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program);
    std::exit(1);
  }
  while (!fs::exists(shell_json, ec)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (stop_after) ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the run wrote (a brand-new home's stores, the checkpoints at exit) is flushed before
  // the next start, so its writeback does not land in the next one's time.
  ::sync();
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Folders of one home: the program's per-user folders under `root`.
void make_home(const fs::path& root) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
}

// Stores `kMessages` chat messages over 20 threads in the home's chat store.
bool fill_chat_store(const fs::path& root) {
  ::setenv("APPDATA", (root / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  auto store = qv::memory::open_chat_store();
  if (!store) {
    std::fprintf(stderr, "chat store: %s\n", store.error().message.c_str());
    return false;
  }
  auto tx = qv::Transaction::begin(*store);
  for (int i = 0; i < kMessages; ++i) {
    const std::string thread = fmt::format("companion-{}:conversation", i % 20);
    (void)store->run("INSERT OR REPLACE INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)", thread, i,
                     fmt::format(R"({{"role":"{}","content":"message number {} with some ordinary words in it"}})",
                                 i % 2 ? "assistant" : "user", i));
  }
  return tx && tx->commit().ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 15;
  const char* baseline_program = argc > 2 ? argv[2] : nullptr;
  const fs::path base = fs::temp_directory_path() / fmt::format("qv-startup-bench-{}", ::getpid());
  const fs::path fresh = base / "fresh", empty = base / "empty", full = base / "full";
  // The baseline has a home of its own: a start in a home another build last ran installs
  // its own hook program there again, which would cost both builds' starts.
  const fs::path baseline_home = base / "baseline";
  for (const auto& home : {fresh, empty, full, baseline_home}) make_home(home);
  if (!fill_chat_store(full)) return 1;

  // One unmeasured start of each warms the page cache and creates the stores.
  time_to_shell_json(QV_PROGRAM_PATH, empty, true);
  time_to_shell_json(QV_PROGRAM_PATH, full, true);
  time_to_shell_json(QV_BARE_PATH, empty, false);
  time_to_shell_json(QV_LINKED_FLOOR_PATH, empty, false);
  time_to_shell_json(QV_TRIVIAL_C_PATH, empty, false);
  if (baseline_program) time_to_shell_json(baseline_program, baseline_home, true);
  std::vector<double> brand_new, program_empty, program_full, bare, linked, trivial, baseline;
  std::error_code ec;
  for (int i = 0; i < rounds; ++i) {
    fs::remove_all(fresh, ec);
    make_home(fresh);
    brand_new.push_back(time_to_shell_json(QV_PROGRAM_PATH, fresh, true));
    program_empty.push_back(time_to_shell_json(QV_PROGRAM_PATH, empty, true));
    program_full.push_back(time_to_shell_json(QV_PROGRAM_PATH, full, true));
    bare.push_back(time_to_shell_json(QV_BARE_PATH, empty, false));
    linked.push_back(time_to_shell_json(QV_LINKED_FLOOR_PATH, empty, false));
    trivial.push_back(time_to_shell_json(QV_TRIVIAL_C_PATH, empty, false));
    if (baseline_program) baseline.push_back(time_to_shell_json(baseline_program, baseline_home, true));
  }
  const double n = median(brand_new), e = median(program_empty), f = median(program_full), b = median(bare);
  const double l = median(linked), c = median(trivial);
  std::printf("startup to shell.json, median of %d:\n", rounds);
  std::printf("  brand-new folder:                 %7.2f ms\n", n);
  std::printf("  empty folder:                     %7.2f ms\n", e);
  std::printf("  %d stored chat messages:       %7.2f ms\n", kMessages, f);
  std::printf("  trivial C exec writing shell.json: %7.2f ms\n", c);
  std::printf("  C++ floor writing shell.json:     %7.2f ms\n", b);
  std::printf("  the same with the program's libraries: %7.2f ms\n", l);
  std::printf("ratio %d messages / empty: %.2f (goal: at most 1.2)\n", kMessages, f / e);
  std::printf("ratio empty / trivial C exec:  %.2f (goal: at most 5)\n", e / c);
  std::printf("ratio brand-new / trivial C exec: %.2f\n", n / c);
  std::printf("ratio empty / C++ floor:       %.2f\n", e / b);
  std::printf("ratio empty / bare with the program's libraries: %.2f (the program's own start-up past loading: %.2f ms)\n",
              e / l, e - l);
  if (baseline_program) {
    const double o = median(baseline);
    std::printf("baseline %s, empty folder: %7.2f ms\n", baseline_program, o);
    std::printf("ratio baseline empty / trivial C exec: %.2f (this build: %.2f; this build / baseline: %.2f)\n", o / c,
                e / c, e / o);
  }
  fs::remove_all(base, ec);
  return 0;
}
