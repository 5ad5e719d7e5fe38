// Start-up time: exec of `quonvelli` until its shell.json exists, with 10,000 stored chat
// messages, divided by the same time for a bare binary that only writes that file.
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
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / fmt::format("qv-startup-bench-{}", ::getpid());
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ::setenv("APPDATA", (home / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
  {
    auto store = qv::memory::open_chat_store();
    if (!store) {
      std::fprintf(stderr, "chat store: %s\n", store.error().message.c_str());
      return 1;
    }
    auto tx = qv::Transaction::begin(*store);
    for (int i = 0; i < kMessages; ++i) {
      const std::string thread = fmt::format("companion-{}:conversation", i % 20);
      (void)store->run("INSERT OR REPLACE INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)", thread, i,
                       fmt::format(R"({{"role":"{}","content":"message number {} with some ordinary words in it"}})",
                                   i % 2 ? "assistant" : "user", i));
    }
    (void)tx->commit();
  }

  // One unmeasured start of each warms the page cache and creates the stores.
  time_to_shell_json(QV_PROGRAM_PATH, home, true);
  time_to_shell_json(QV_BARE_PATH, home, false);
  std::vector<double> program, bare;
  for (int i = 0; i < kRounds; ++i) {
    program.push_back(time_to_shell_json(QV_PROGRAM_PATH, home, true));
    bare.push_back(time_to_shell_json(QV_BARE_PATH, home, false));
  }
  const double p = median(program), b = median(bare);
  std::printf("startup with %d stored chat messages: %.2f ms to shell.json (median of %d)\n", kMessages, p, kRounds);
  std::printf("bare binary writing shell.json:        %.2f ms\n", b);
  std::printf("ratio: %.2f\n", p / b);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
