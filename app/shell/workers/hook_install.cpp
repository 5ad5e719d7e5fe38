#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/shell/workers/workers.h"

namespace qv::shell::workers {

namespace fs = std::filesystem;

namespace {

// The file information the check compares: size and last-write time.
std::optional<struct stat> file_info(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The installed copy is current while its size and last-write time agree with the source's;
// the copy takes the source's time, so an unchanged program is never read at start.
bool is_current(const struct stat& source, const fs::path& target) {
  const auto installed = file_info(target);
  return installed && installed->st_size == source.st_size && installed->st_mtim.tv_sec == source.st_mtim.tv_sec &&
         installed->st_mtim.tv_nsec == source.st_mtim.tv_nsec;
}

// Copies into a temporary file beside `target`, then renames it over `target`: an agent
// that runs the old copy keeps it, and nobody ever runs half a copy. The copy takes the
// source's time as read before the copy: a source rewritten meanwhile leaves a copy whose time
// differs, which the next start replaces.
Result<void> replace_with_copy(const fs::path& source, const struct stat& source_info, const fs::path& target) {
  fs::path temp = target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), random_hex(8));
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(ec.message());
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, source_info.st_mtim};
  if (::chmod(temp.c_str(), 0755) != 0 || ::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) {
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
    // A development tree keeps release builds beside the debug one.
    out.push_back(folder / "../release" / name);
    out.push_back(folder / "_up_/target/release" / name);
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

  const auto source_info = file_info(*source);
  if (!source_info) return fail(fmt::format("could not install {}: {}", name, std::strerror(errno)));
  if (is_current(*source_info, target)) return HookInstall::current;

  auto copied = replace_with_copy(*source, *source_info, target);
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
