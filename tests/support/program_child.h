#pragma once
// The real quonvelli binary as a child of a test, in folders of its own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

// The per-user folders of one run, handed to the child through its environment.
struct ProgramHome {
  TempDir root;
  std::filesystem::path data() const { return root.path() / "data"; }
  std::filesystem::path local() const { return root.path() / "local"; }
  std::filesystem::path run() const { return root.path() / "run"; }
  std::filesystem::path shell_json() const { return local() / "Quonvelli" / "shell.json"; }
  std::filesystem::path log() const { return local() / "Quonvelli" / "quonvelli.log"; }
  // What the program's log holds so far ("" before its first line).
  std::string log_text() const;
  std::filesystem::path memory_db() const { return data() / "Quonvelli" / "memory.db"; }
  ProgramHome();
};

// How the child is started: the program's path and arguments after `prefix` (a wrapper that
// runs it, found on PATH), with `control_fd` given to the wrapper as its descriptor 3 (none
// when negative). Empty: the program itself.
struct ProgramLaunch {
  std::vector<std::string> prefix;
  int control_fd = -1;
};

// Started at construction with this process's environment minus the per-user folders, the
// shell port, the display and the session bus (plus `extra_env`, whose variables take the
// place of inherited ones and of the home's folders of the same name); killed at destruction if still running.
// Without the bus its secrets stay in its own memory: the run's one test keyring is shared
// by every test and would keep them past this child.
// With `stderr_fd` the child's standard error is that descriptor, else this process's.
class ProgramChild {
 public:
  explicit ProgramChild(const ProgramHome& home, std::vector<std::string> extra_env = {}, int stderr_fd = -1,
                        const ProgramLaunch& launch = {});
  ~ProgramChild();
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit code (-signo when killed by a signal), or nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, then the exit code; SIGKILL and nullopt when it does not stop within `limit`.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Polls `pred` every 5 ms until it holds or `limit` passes.
// A loopback TCP port nobody listens on right now.
int free_loopback_port();

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// How often `part` appears in `text`, without overlaps.
std::size_t occurrences(std::string_view text, std::string_view part);

// The program's shell.json once it is written (fails the test when it never is).
Json wait_for_shell_json(const ProgramHome& home);

}  // namespace qv::test
