#pragma once
// Child processes. A child is started from an argument list, never through a shell, and
// leads a process group of its own, so killing it kills whatever it started in turn.
// Every child belongs to the process-wide job: `kill_all_children()` kills all their
// groups, and each child gets PR_SET_PDEATHSIG(SIGKILL), so it dies with the program even
// when the program ends abruptly. Once the job is installed, a small reaper process kills
// every group of the job when the program ends in any way, kill -9 included, so the
// children's own children go too. A normal exit also ends every process started with the
// run's mark in its environment, which each child gets once the job is installed and passes
// on: a descendant that started a group or session of its own goes as well.
//
// Forks happen on one long-lived thread, since the death signal follows the thread that
// forked, not the process. The first spawn sets SIGPIPE to ignored when it is at its
// default, so writing to a child that has gone away fails instead of ending the program;
// children start with every signal at its default.
//
// Thread safety: spawn_process and kill_all_children may be called from any thread. One
// ChildProcess has one owner; only kill() may be called from another thread while the owner waits.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/platform/fd.h"
#include "app/core/mutex.h"

namespace qv::platform {

enum class Stdio {
  null,     // /dev/null
  pipe,     // a pipe to this program
  inherit,  // this program's own stream
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name found by the trusted search
  // (find_trusted_program) over PATH, the child's PATH when `env` sets one.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  bool inherit_env = true;
  // Set (value) or remove (nullopt) variables over the inherited environment (or over an
  // empty one when `inherit_env` is false). Whatever PATH results, the child gets only its
  // folders the trusted search accepts (trusted_search_path), and none when no folder is left.
  std::map<std::string, std::optional<std::string>> env;
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  // More pipes, handed to the child as descriptors 3, 4, ... in order: true when the child
  // reads the pipe, false when it writes it. Their parent ends are `extra_pipe(i)`.
  std::vector<bool> extra_pipes;
  // A start meant to outlive this program (another app opening a file or a link): it goes
  // without the run's mark, so the exit leaves it and what it starts, and it inherits only the
  // desktop session's variables (display, session bus, home, user, language and the like),
  // none of this program's keys.
  bool outlives_program = false;
};

struct ExitStatus {
  int code = -1;   // the exit code when the process exited by itself, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  ~ChildProcess();  // kills the process group if the child still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }  // also the id of its process group
  const std::string& program() const { return program_; }

  // The parent ends of the pipes: invalid when the stream was not piped or was taken.
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }
  UniqueFd& extra_pipe(std::size_t i) { return extra_.at(i); }

  // A descriptor that becomes readable once the child has ended (a pidfd), or -1 where the
  // kernel has none. Owned by the ChildProcess.
  int exit_fd() const { return pidfd_.get(); }

  std::optional<ExitStatus> try_wait();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  // SIGKILL to the child's whole process group; nothing once the child has been reaped.
  void kill();

 private:
  friend Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnOptions& options);
  ChildProcess(pid_t pid, std::string program, UniqueFd pidfd);
  std::optional<ExitStatus> reap(bool block);

  pid_t pid_;
  std::string program_;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  std::vector<UniqueFd> extra_;
  qv::Mutex mu_;
  std::optional<ExitStatus> status_ GUARDED_BY(mu_);
};

// Starts the child. A program that cannot be started gives "Could not start {program}: ...".
Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnOptions& options);

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the timeout passed and the process group was killed
  bool truncated = false;  // a stream passed the limit; the rest was read and dropped
  bool input_refused = false;  // the child closed its input before taking all of `input`
};

// Writes `input` to the child's stdin pipe (then closes it; a child that closes it first
// leaves the rest unwritten and `input_refused` set), reads its stdout and stderr
// pipes to their end, keeping at most `limit` bytes of each, and waits for the exit. When
// `timeout` passes first the process group is killed. Streams that are not piped are skipped.
ProcessOutput communicate(ChildProcess& child, std::string_view input, std::chrono::milliseconds timeout,
                          std::size_t limit = 16 * 1024 * 1024);

// spawn_process with piped streams, then communicate.
Result<ProcessOutput> run_process(SpawnOptions options, std::string_view input, std::chrono::milliseconds timeout,
                                  std::size_t limit = 16 * 1024 * 1024);

// Whether this program runs as the root user (some children refuse their sandbox then).
bool running_as_root();

// Kills the process group of every child started by this program (still running, or reaped
// with members of its group left), then every process started with the run's mark. The
// program calls it at exit.
void kill_all_children();

// Makes what this program creates private to its user (file-mode mask 077: files 0600,
// folders 0700). Children still start with the mask the program itself was given.
void keep_created_files_private();

// Makes a normal exit call kill_all_children (atexit and at_quick_exit) and starts the
// reaper for an abrupt end. When that cannot be arranged it logs "process job unavailable;
// helpers rely on their own cleanup".
void install_process_job();

// The environment entry every process of the job starts with and passes on
// ("QUONVELLI_RUN=<this run>"); empty before `install_process_job`.
std::string run_mark_entry();

}  // namespace qv::platform
