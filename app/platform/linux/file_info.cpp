/*
 * Reads file facts and contents without following a link in the last path component. The birth
 * time is a single statx query that gives 0 for every failure, while the bounded read checks the
 * path, opens it, then checks the opened descriptor.
 */
#include "app/platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform/fd.h"

namespace qv::platform {

std::uint64_t file_birth_time_ms(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return 0;
  // statx can succeed on a filesystem that records no birth time, so the returned mask has to be
  // tested too.
  if ((info.stx_mask & STATX_BTIME) == 0 || info.stx_btime.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000 + info.stx_btime.tv_nsec / 1000000;
}

NoFollowRead read_no_follow(const std::filesystem::path& path, std::size_t limit) {
  NoFollowRead out;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {NoFollowStatus::no_metadata, {}};
  if (S_ISLNK(info.st_mode)) return {NoFollowStatus::link, {}};
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open; fstat below then rejects it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {errno == ELOOP ? NoFollowStatus::link : NoFollowStatus::cannot_open, {}};
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return {NoFollowStatus::cannot_open, {}};
  out.bytes.resize(limit);
  std::size_t got = 0;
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

}  // namespace qv::platform
