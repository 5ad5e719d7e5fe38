#include "app/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/core/random.h"

namespace qv {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(fmt::format("Could not write the file: {}.", std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return ok();
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("Could not create the folder {}.", path.parent_path().string()));

  std::filesystem::path tmp = path;
  tmp += ".tmp-" + random_hex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("Could not write {}: {}.", path.filename().string(), std::strerror(errno)));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  auto wrote = write_all(fd, bytes);
  bool synced = wrote && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Could not write {}.", path.filename().string()));
  }
  // Make the rename itself durable.
  if (path.has_parent_path()) {
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return ok();
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit, Links links) {
  // Non-blocking, so that opening a FIFO returns at once; regular files read the same.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(fmt::format("Could not read {}: {}.", path.filename().string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("Could not read {}: it is not a regular file.", path.filename().string()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return fail(fmt::format("Could not read {}: {}.", path.filename().string(), std::strerror(errno)));
    }
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > limit) {
      ::close(fd);
      return fail(fmt::format("The file {} is larger than {} bytes.", path.filename().string(), limit));
    }
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, Links links) {
  return read_file_limited(path, static_cast<std::size_t>(-1), links);
}

}  // namespace qv
