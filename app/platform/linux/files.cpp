/*
 * Turns Linux file calls into the platform's portable results. Metadata read by path or by
 * descriptor goes through the same statx conversion, so both give comparable times and identities.
 * Failures come back as an empty optional, a status or a negative count, and the calls that open a
 * path refuse a link as its last component.
 */
#include "app/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace qv::platform {
namespace {

// Times before 1970 become 0, the same value that stands for an unrecorded creation time.
std::int64_t nanoseconds(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileMeta file_meta_of(const struct statx& st) {
  FileMeta m;
  m.directory = S_ISDIR(st.stx_mode);
  m.link = S_ISLNK(st.stx_mode);
  m.regular = S_ISREG(st.stx_mode);
  m.size = st.stx_size;
  m.modified_ns = nanoseconds(st.stx_mtime);
  m.created_ns = (st.stx_mask & STATX_BTIME) ? nanoseconds(st.stx_btime) : 0;
  m.changed_ns = nanoseconds(st.stx_ctime);
  // Major and minor are 32 bits each, so the pair packs without overlap: 8 and 1 give 0x800000001.
  m.device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  m.inode = st.stx_ino;
  return m;
}

namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_CTIME | STATX_INO;

}  // namespace

std::optional<FileMeta> read_meta_nofollow(const std::string& path, MetaFailure* why) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kWanted, &st) != 0) {
    // ENOTDIR counts as missing because a parent in the path is a plain file, so nothing can exist
    // below it.
    if (why) *why = (errno == ENOENT || errno == ENOTDIR) ? MetaFailure::missing : MetaFailure::other;
    return std::nullopt;
  }
  return file_meta_of(st);
}

std::int64_t file_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<FileMeta> read_meta(int fd) {
  struct statx st {};
  // AT_EMPTY_PATH makes statx describe the descriptor itself, so a rename of the file meanwhile
  // does not matter.
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &st) != 0) return std::nullopt;
  return file_meta_of(st);
}

std::optional<std::string> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter. It
  // fails if any component does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::vector<std::string>> list_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Taken before closedir, which may change errno. A listing that broke off is dropped whole
  // rather than returned short.
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

UniqueFd open_read_nofollow(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

std::optional<std::string> open_file_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer is
  // treated as cut off: with PATH_MAX 4096, 4096 bytes pass and 4097 do not.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

long read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

NoFollowRead read_no_follow(const std::string& path, std::size_t limit) {
  NoFollowRead out;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {NoFollowStatus::no_metadata, {}};
  if (S_ISLNK(info.st_mode)) return {NoFollowStatus::link, {}};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {errno == ELOOP ? NoFollowStatus::link : NoFollowStatus::cannot_open, {}};
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return {NoFollowStatus::cannot_open, {}};
  out.bytes.resize(limit);
  std::size_t got = 0;
  // A read may return less than asked, so this repeats until the limit or the end. A file longer
  // than the limit yields just its first bytes.
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.bytes.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {NoFollowStatus::read_error, {}};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

// fflush must come first: fsync covers only what has already left the stdio buffer for the kernel.
bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

}  // namespace qv::platform
