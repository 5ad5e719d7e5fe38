#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/shell/workers/workers.h"

namespace qv::shell::workers {

namespace fs = std::filesystem;

namespace {

// A file's bytes mapped for reading; empty when it could not be opened or mapped.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      if (size_ == 0) {
        opened_ = true;
      } else if (void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0); at != MAP_FAILED) {
        data_ = at;
        opened_ = true;
      }
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  bool opened() const { return opened_; }
  std::size_t size() const { return size_; }
  const void* data() const { return data_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool opened_ = false;
};

// Whether both files hold the same bytes, compared where the page cache holds them: no digest
// is needed to compare two files at hand, and the start of the program, which runs this, loads
// no crypto library and copies neither file.
bool same_content(const fs::path& a, const fs::path& b) {
  const MappedFile in_a(a), in_b(b);
  if (!in_a.opened() || !in_b.opened() || in_a.size() != in_b.size()) return false;
  return in_a.size() == 0 || std::memcmp(in_a.data(), in_b.data(), in_a.size()) == 0;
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
