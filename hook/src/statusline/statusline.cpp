/*
 * Prints one status line from the JSON on standard input and passes its rate limits to the desktop
 * program on the side. statusline_main tries the hex-encoded command after --wrap first:
 * decode_wrapped_command unpacks it and run_wrapped_command runs it in a shell under a single
 * deadline. If either yields nothing, builtin_status_line composes the text from the model and
 * folder names. The relay message leaves on a detached thread, so the process has to linger
 * briefly after printing.
 */
#include "hook/src/statusline/statusline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/coding/hook_questions.h"
#include "app/platform/program_search.h"
#include "hook/src/main/deadlines.h"
#include "hook/src/main/io.h"
#include "hook/src/main/relay_client.h"
#include "hook/src/main/text.h"

extern char** environ;

namespace qv::hook {
namespace {

using Clock = std::chrono::steady_clock;

// Beyond this the output is no status line: a grandchild that keeps writing cannot fill memory.
constexpr std::size_t kStatusOutputLimit = 1 << 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rounds down and stops at 0, which callers read as expired; a negative value would make poll wait
// forever.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Resetting the variable to -1 makes a second call harmless, which the several exit paths of
// run_wrapped_command depend on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child and everything it started, ended at once.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // Collects the killed child so that no zombie remains, trying again when a signal interrupts the
  // wait.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// This program's environment with PATH cut to the folders the trusted search accepts, so
// the programs the wrapped command names come from them too.
std::vector<std::string> shell_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("PATH=")) {
      out.emplace_back(entry);
      continue;
    }
    std::string path = platform::trusted_search_path(entry.substr(5));
    // If no folder is accepted, PATH is left out altogether instead of being passed on empty.
    if (!path.empty()) out.push_back("PATH=" + path);
  }
  return out;
}

pid_t spawn_shell(const std::string& command, int stdin_fd, int stdout_fd) {
  const std::string shell = status_shell();
  std::vector<std::string> env = shell_environment();
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must stay unchanged and alive until
  // posix_spawn has returned.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies, so the shell keeps just these; the pipe's original
  // descriptors close on exec.
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group, and the signal dispositions of a normal start (this program
  // ignores SIGPIPE).
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE must be reset explicitly for the
  // wrapped command.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child's pid its group id, and the later kills of -pid rely on that.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string dash_c = "-c";
  std::string text = command;
  std::string program = shell;
  char* argv[] = {program.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::optional<std::string> decode_wrapped_command(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "6c73" the pairs give 6 and 12, then 7 and 3, so 0x6c and 0x73, the text "ls".
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Empty hex passes the loop and is turned away here along with blank commands, so the built-in
  // line is used.
  if (!valid_utf8(bytes) || coding::trim_white_space(bytes).empty()) return std::nullopt;
  return bytes;
}

std::string builtin_status_line(const std::optional<Json>& status) {
  if (!status) return {};
  const auto text_at = [&](const char* pointer) -> const Json* {
    const Json::json_pointer at(pointer);
    return status->contains(at) ? &status->at(at) : nullptr;
  };
  std::string model = "Claude";
  if (const Json* name = text_at("/model/display_name"); name && name->is_string()) model = name->get<std::string>();
  std::string folder;
  // When current_dir exists it decides alone: if it is not a string, the folder stays empty and
  // cwd is not consulted.
  if (const Json* dir = text_at("/workspace/current_dir")) {
    if (dir->is_string()) folder = dir->get<std::string>();
  } else if (const Json* cwd = text_at("/cwd"); cwd && cwd->is_string()) {
    folder = cwd->get<std::string>();
  }
  std::string name;
  // Keeps the last part that is not empty, with either slash as separator. "/home/work/" gives
  // "home", then "work", and the empty part after the final slash changes nothing.
  for (std::size_t start = 0; start <= folder.size();) {
    const std::size_t end = std::min(folder.find_first_of("/\\", start), folder.size());
    if (end > start) name = folder.substr(start, end - start);
    start = end + 1;
  }
  // The two bytes are the UTF-8 form of the middle dot, so the result looks like "Claude · work".
  return name.empty() ? model : model + " \xC2\xB7 " + name;
}

std::string status_shell() {
  // Only a bash no other account could have put on the way.
  if (auto bash = platform::find_trusted_program("bash")) return bash->string();
  return "/bin/sh";
}

// Returns the command's output, which may be empty, whatever its exit status was. Nothing comes
// back if the pipes or the spawn fail, time runs out, or the output is too large or not UTF-8.
std::optional<std::string> run_wrapped_command(const std::string& command, std::string_view input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  // One deadline covers both the run and the later draining of the output.
  const auto deadline = Clock::now() + kStatusCommandBound;
  // The child's pipe ends are closed here right after the spawn; while this process held out[1],
  // reading from_child could not reach its end.
  const pid_t pid = spawn_shell(command, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  int to_child = in[1], from_child = out[0];
  if (pid < 0) {
    close_fd(to_child);
    close_fd(from_child);
    return std::nullopt;
  }
  ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  ::fcntl(from_child, F_SETFL, O_NONBLOCK);

  // Feed the input and watch for the exit, every 10 ms, until the bound.
  bool exited = false;
  while (!exited) {
    const int left = millis_left(deadline);
    if (left == 0) {
      close_fd(to_child);
      close_fd(from_child);
      kill_group(pid);
      return std::nullopt;
    }
    const int slice = std::min(left, static_cast<int>(kStatusPoll.count()));
    // Closing the pipe is what tells the child that its input is complete.
    if (to_child >= 0 && input.empty()) close_fd(to_child);
    if (to_child >= 0) {
      pollfd p{to_child, POLLOUT, 0};
      // The pipe also polls ready when the child has closed its end. The write then fails with
      // EPIPE, as main ignores SIGPIPE, and feeding stops while the wait for the exit goes on.
      if (::poll(&p, 1, slice) > 0) {
        const ssize_t n = ::write(to_child, input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN) close_fd(to_child);
      }
    } else {
      ::poll(nullptr, 0, slice);
    }
    int wstatus = 0;
    exited = ::waitpid(pid, &wstatus, WNOHANG) == pid;
  }
  close_fd(to_child);

  // Its whole output, still within the bound: a grandchild may hold the pipe open.
  std::string output;
  for (;;) {
    char buffer[65536];
    const ssize_t n = ::read(from_child, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.size() <= kStatusOutputLimit) continue;
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      pollfd p{from_child, POLLIN, 0};
      const int left = millis_left(deadline);
      // After the wait, the loop goes back to read, even if poll timed out; a further EAGAIN then
      // finds no time left and drops to the failure path below.
      if (left > 0 && ::poll(&p, 1, left) >= 0) continue;
    }
    // Reached on too much output, a read error or an expired deadline. The shell itself has exited
    // by now, so the kill is aimed at what remains of its group.
    close_fd(from_child);
    ::kill(-pid, SIGKILL);
    return std::nullopt;
  }
  close_fd(from_child);
  if (!valid_utf8(output)) return std::nullopt;
  return output;
}

void statusline_main(const std::vector<std::string>& args) {
  const auto input = read_stdin(kStatusInputLimit);
  std::optional<Json> status = parse_json(input.bytes);
  if (status && status->is_object())
    if (auto limits = status->find("rate_limits"); limits != status->end() && limits->is_object()) {
      Json message = Json::object();
      message["quonvelli_kind"] = "statusline";
      message["source"] = "claude-code";
      message["rate_limits"] = *limits;
      // The message is sent in parallel, so a slow relay does not delay the status line.
      std::thread(pipe_send_only, dump_json(message) + "\n").detach();
    }

  std::optional<std::string> line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--wrap") continue;
    if (i + 1 < args.size())
      if (auto command = decode_wrapped_command(args[i + 1])) line = run_wrapped_command(*command, input.bytes);
    break;
  }
  // An empty output still counts as a line and prints as a bare line feed; only a missing one
  // brings in the built-in text.
  if (!line) line = builtin_status_line(status);
  if (line->empty() || line->back() != '\n') line->push_back('\n');
  write_stdout(*line);
  // main leaves through _Exit once this returns, so the pause gives the detached sender time to
  // finish.
  std::this_thread::sleep_for(kStatusTail);
}

}  // namespace qv::hook
