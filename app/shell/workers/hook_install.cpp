#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/shell/workers/workers.h"

namespace qv::shell::workers {

namespace fs = std::filesystem;

namespace {

// An open file descriptor, closed with its scope.
struct OpenFile {
  explicit OpenFile(const fs::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Up to `size` bytes into `buffer`; fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether both files hold the same bytes: the sizes first, then the bytes read side by side.
// No digest is needed to compare two files at hand, and the start of the program, which runs
// this, loads no crypto library. Read, not mapped: a file cut short while it is compared reads
// as different rather than stopping the program.
bool same_content(const fs::path& a, const fs::path& b) {
  const OpenFile in_a(a), in_b(b);
  if (in_a.fd < 0 || in_b.fd < 0) return false;
  struct stat st_a {}, st_b {};
  if (::fstat(in_a.fd, &st_a) != 0 || ::fstat(in_b.fd, &st_b) != 0 || st_a.st_size != st_b.st_size) return false;
  constexpr std::size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buffer_a(new char[kChunk]), buffer_b(new char[kChunk]);
  for (;;) {
    const ssize_t got_a = read_full(in_a.fd, buffer_a.get(), kChunk);
    const ssize_t got_b = read_full(in_b.fd, buffer_b.get(), kChunk);
    if (got_a < 0 || got_b < 0 || got_a != got_b) return false;
    if (got_a == 0) return true;
    if (std::memcmp(buffer_a.get(), buffer_b.get(), static_cast<std::size_t>(got_a)) != 0) return false;
  }
}

bool is_current(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  auto source_size = fs::file_size(source, ec);
  if (ec) return false;
  auto target_size = fs::file_size(target, ec);
  if (ec || source_size != target_size) return false;
  return same_content(source, target);
}

// Copies into a temporary file beside `target`, then renames it over `target`: an agent
// that runs the old copy keeps it, and nobody ever runs half a copy.
Result<void> replace_with_copy(const fs::path& source, const fs::path& target) {
  fs::path temp = target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), random_hex(8));
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(ec.message());
  }
  if (::chmod(temp.c_str(), 0755) != 0) {
    std::string why = std::strerror(errno);
    fs::remove(temp, ec);
    return fail(why);
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::string why = ec.message();
    fs::remove(temp, ec);
    return fail(why);
  }
  return ok();
}

std::optional<fs::path> own_program_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

fs::path hook_exe_path() { return local_app_dir() / "bin" / std::string(kHookProgramName); }

std::vector<fs::path> hook_source_candidates(const std::optional<fs::path>& resource_dir,
                                             const std::optional<fs::path>& program_path) {
  const std::string name(kHookProgramName);
  std::vector<fs::path> out;
  if (resource_dir) out.push_back(*resource_dir / name);
  if (program_path) {
    fs::path folder = program_path->parent_path();
    out.push_back(folder / name);
#ifndef NDEBUG
    // A development tree keeps release builds beside the debug one.
    out.push_back(folder / "../release" / name);
    out.push_back(folder / "_up_/target/release" / name);
#endif
  }
  return out;
}

Result<HookInstall> install_hook_program(const fs::path& target, const std::vector<fs::path>& candidates) {
  const std::string name(kHookProgramName);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("The folder for {} could not be created: {}", name, ec.message()));

  const fs::path* source = nullptr;
  for (const auto& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) {
      source = &candidate;
      break;
    }
  }
  if (source == nullptr) {
    std::vector<std::string> shown;
    for (const auto& c : candidates) shown.push_back(c.string());
    std::string line = fmt::format("{} not found — Claude Code hooks cannot work. Looked in: {}", name,
                                   fmt::join(shown, ", "));
    append_app_log(line);
    return fail(line);
  }

  if (is_current(*source, target)) return HookInstall::current;

  auto copied = replace_with_copy(*source, target);
  if (!copied) {
    // With an older copy still in place agents keep working; only a missing one is news.
    if (!fs::exists(target, ec)) log_line("could not install {}: {}", name, copied.error().message);
    return fail(fmt::format("could not install {}: {}", name, copied.error().message));
  }
  return HookInstall::installed;
}

Result<HookInstall> install_hook_program() {
  return install_hook_program(hook_exe_path(), hook_source_candidates(std::nullopt, own_program_path()));
}

}  // namespace qv::shell::workers
