#include "app/settings/secrets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/core/utf8.h"

extern char** environ;

namespace qv::settings {

namespace {

constexpr std::size_t kErrorKeep = 64 * 1024;  // only the first line of it is reported

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

struct Outcome {
  bool timed_out = false;
  int status = 0;
  std::string out, err;
};

// Starts the program in a process group of its own, with no input and both outputs piped.
Result<Outcome> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
  Pipe out, err;
  if (!out.open() || !err.open()) return fail(os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error(rc));
  out.close_write();
  err.close_write();

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_open ? out.read : -1, POLLIN, 0}, {err_open ? err.read : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int n = 0; n < 2; ++n) {
      if (fds[n].fd < 0 || fds[n].revents == 0) continue;
      ssize_t got = ::read(fds[n].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (n == 0 ? out_open : err_open) = false;
        continue;
      }
      if (n == 0)
        outcome.out.append(buf, static_cast<std::size_t>(got));
      else if (outcome.err.size() < kErrorKeep)
        outcome.err.append(buf, static_cast<std::size_t>(got));
    }
  }
  if (!outcome.timed_out) {
    // Output is complete; the exit may still be a moment away.
    for (;;) {
      pid_t done = ::waitpid(pid, &outcome.status, WNOHANG);
      if (done == pid) return outcome;
      if (done < 0 && errno != EINTR) return fail(os_error(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  ::kill(-pid, SIGKILL);  // the whole group: op and whatever it started
  while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

}  // namespace

bool is_op_reference(std::string_view text) {
  std::string t = trim(text);
  if (t.size() < 5 || t.size() > 512 || !t.starts_with("op://")) return false;
  std::string_view rest = std::string_view(t).substr(5);
  for (std::size_t i = 0; i < rest.size();) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
    if (c == 0xC2 && i + 1 < rest.size()) {  // U+0080..U+009F
      auto next = static_cast<unsigned char>(rest[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    ++i;
  }
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/') {
      if (i > start) ++parts;
      start = i + 1;
    }
  }
  return parts >= 3;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> op_read_blocking(std::string_view text, std::chrono::milliseconds timeout) {
  std::string reference = trim(text);
  if (!is_op_reference(reference)) return fail("Expected an op://vault/item/field reference.");
  auto program = find_on_path("op");
  if (!program || ::access(program->c_str(), X_OK) != 0)
    return fail("The 1Password CLI (op) is not installed or not on PATH.");
  auto ran = run(*program, {"read", "--no-newline", "--", reference}, timeout);
  if (!ran) return fail(fmt::format("Could not run the 1Password CLI: {}", ran.error().message));
  if (ran->timed_out) return fail("1Password did not answer within 5 seconds. Unlock it and try again.");
  if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) {
    if (!is_valid_utf8(ran->out)) return fail("1Password returned a value that is not text.");
    if (ran->out.empty()) return fail(fmt::format("{} is empty in 1Password.", reference));
    return std::move(ran->out);
  }
  std::string first = lossy_utf8(ran->err);
  if (auto lf = first.find('\n'); lf != std::string::npos) first.resize(lf);
  return fail(fmt::format("1Password could not read {}: {}", reference, cut_chars(first, 200)));
}

Task<Result<std::string>> op_read(AsyncRuntime& runtime, std::string reference) {
  // The work captures only a pointer into this frame, which outlives it: g++ 12 frees a
  // captured string twice when the lambda is moved through run_blocking.
  const std::string* ref = &reference;
  co_return co_await runtime.run_blocking([ref] { return op_read_blocking(*ref); });
}

}  // namespace qv::settings
