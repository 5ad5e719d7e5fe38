#include "app/coding_tools/file_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/coding/line_diff.h"
#include "app/core/files.h"
#include "app/core/ids.h"
#include "app/core/utf8.h"
#include "app/platform/sha256.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

namespace {

std::string key_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path.native() : canonical.native();
}

Error system_error(int code) { return fail(std::strerror(code)); }

std::size_t line_count(std::string_view text) { return coding::diff_lines(text).size(); }

}  // namespace


void FileReadMemory::remember(std::string_view conversation, const fs::path& path, std::string_view text) {
  Key key{std::string(conversation), key_path(path)};
  MutexLock lock(mu_);
  if (digests_.size() >= kReadMemoryLimit) digests_.clear();
  digests_[std::move(key)] = sha256_hex(text);
}

std::optional<std::string> FileReadMemory::check(std::string_view conversation, const fs::path& path,
                                                 std::string_view text) const {
  Key key{std::string(conversation), key_path(path)};
  MutexLock lock(mu_);
  auto found = digests_.find(key);
  if (found == digests_.end()) return std::string(kNotRead);
  if (found->second != sha256_hex(text)) return std::string(kChangedSinceRead);
  return std::nullopt;
}

std::size_t FileReadMemory::size() const {
  MutexLock lock(mu_);
  return digests_.size();
}

std::uint64_t next_temporary_number() { return next_id_number(); }

fs::path next_temporary_path(const fs::path& target) {
  const std::uint64_t n = next_temporary_number();
  return target.parent_path() / fmt::format(".{}.quonvelli-{}.tmp", lossy_utf8(target.filename().native()), n);
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view text) {
  const fs::path temporary = next_temporary_path(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno);
  auto abandon = [&](int code) -> Result<void> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return system_error(code);
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return abandon(errno);
  if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  ::close(fd);
  return ok();
}

Result<void> write_new_file(const fs::path& target, std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return system_error(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return system_error(code);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return system_error(errno);
  return ok();
}

Result<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  if (!is_valid_utf8(*bytes)) return fail("The file is not UTF-8 text.");
  return std::move(*bytes);
}

std::string diff_preview(std::string_view old_text, std::string_view new_text) {
  const std::size_t before = line_count(old_text);
  const std::size_t after = line_count(new_text);
  if (before <= 1500 && after <= 1500) return cut_chars(coding::unified_diff(old_text, new_text), 20000);
  return fmt::format("{} lines before, {} lines after (exact diff skipped for a large file).", before, after);
}

}  // namespace qv::coding_tools
