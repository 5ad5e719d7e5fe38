#pragma once
// The real hook program as a test's child: given arguments, standard input and environment,
// its standard output, exit status and run time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// build/quonvelli-hook, and the test build whose long waits are short.
std::filesystem::path hook_program();
std::filesystem::path short_hook_program();

struct HookResult {
  std::optional<int> status;  // the exit code, -signal when killed; nothing when it ran past the limit
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Started at construction: `argv[0]` is the program. `env` is the whole environment.
class HookProcess {
 public:
  HookProcess(std::vector<std::string> argv, std::string input, std::vector<std::string> env);
  ~HookProcess();
  HookProcess(const HookProcess&) = delete;
  HookProcess& operator=(const HookProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the end of its output and its exit; SIGKILL after `limit`.
  HookResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::thread feeder_;
  std::chrono::steady_clock::time_point started_;
};

// One run to its end.
HookResult run_hook(std::vector<std::string> argv, std::string input, std::vector<std::string> env,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// A small environment: PATH, and XDG_RUNTIME_DIR set to `runtime_dir`; the terminal
// variables the hook reads are left out unless given in `extra`.
std::vector<std::string> hook_env(const std::filesystem::path& runtime_dir, std::vector<std::string> extra = {});

}  // namespace qv::test
