/*
 * Reads and writes plain files and tightens their permissions, with failures of reads and writes
 * returned as sentences. A write goes to a randomly named temporary file in the target's folder,
 * which then takes the target's place by rename; the cleanup function knows leftovers by the same
 * name pattern. The folder checks use lstat, so a link at the path itself does not pass for a
 * folder. Both reads share one loop that takes regular files only and stops once the limit is
 * passed.
 */
#include "app/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/core/io_thread.h"
#include "app/core/own_folders.h"
#include "app/core/random.h"

namespace qv {

namespace {

// write may take only part of the bytes, so each turn drops what was taken and goes on with the
// rest. An interrupted call is tried again, and empty input succeeds at once.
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

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Could not create the folder {}: {}.", dir.string(), ec.message()));
  struct stat st {};
  // Clears the group and other bits of an existing folder too, so 0750 becomes 0700. Parents made
  // on the way are not changed.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
  return ok();
}

bool is_own_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> create_own_dir(const std::filesystem::path& dir) {
  const auto refused = [&] {
    return fail(fmt::format("The folder {} is a link or a file, so nothing is written there.", dir.string()));
  };
  struct stat st {};
  // create_directories accepts a link to a folder, so links are turned away before it runs. A
  // missing path fails lstat and goes on to be created.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return refused();
  if (auto made = create_private_dirs(dir); !made) return made;
  if (!is_own_folder(dir)) return refused();  // a link put there meanwhile
  return ok();
}

void keep_file_private(const std::filesystem::path& file) {
  // A path-only descriptor: closing an opened one would drop every POSIX lock this process
  // holds on the file, SQLite's among them, and a connection closing next would take itself
  // for the last one and delete the write-ahead log the others still write to.
  int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    // fchmod refuses a path-only descriptor. The /proc entry leads to the very file that was just
    // checked, even if its path names another by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ::chmod(self.c_str(), st.st_mode & 0700);
  }
  ::close(fd);
}

namespace {

Result<void> write_and_rename(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool flush) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("Could not create the folder {}.", path.parent_path().string()));

  std::filesystem::path tmp = path;
  // The temporary stays in the target's folder because rename cannot cross file systems.
  tmp += ".tmp-" + random_hex(6);
  // O_EXCL makes a name that already exists an error, so no other file or link is written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("Could not write {}: {}.", path.filename().string(), std::strerror(errno)));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  auto wrote = write_all(fd, bytes);
  // The flush must come before the rename, or a power cut could leave the new name on a file whose
  // bytes never reached the disk.
  bool written = wrote && (!flush || ::fsync(fd) == 0);
  ::close(fd);
  // After a failed write or rename the temporary is deleted and whatever stood at `path` is still
  // there.
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Could not write {}.", path.filename().string()));
  }
  // Make the rename itself durable.
  if (flush && path.has_parent_path()) {
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return ok();
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_and_rename(path, bytes, mode, true);
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_and_rename(path, bytes, mode, false);
}

namespace {

// Must change together with the suffix made in write_and_rename, or leftovers would no longer be
// recognised.
constexpr std::size_t kTemporarySuffixDigits = 12;  // random_hex(6)

bool is_temporary_of(std::string_view candidate, std::string_view prefix) {
  // The exact length keeps longer names out: for "a.json" the prefix has 11 characters, so a match
  // has 23.
  if (!candidate.starts_with(prefix) || candidate.size() != prefix.size() + kTemporarySuffixDigits) return false;
  for (char c : candidate.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  // A bare file name has no parent, so the current folder is searched. A folder that cannot be
  // opened sets ec and the count stays 0.
  std::filesystem::directory_iterator it(path.has_parent_path() ? path.parent_path() : ".", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_temporary_of(it->path().filename().string(), prefix)) continue;
    std::error_code kind;
    // is_regular_file follows links, so a link to a regular file passes it and needs the second
    // test.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit, Links links) {
  assert_not_io_thread("reading a file");
  // Non-blocking, so that opening a FIFO returns at once; regular files read the same.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(fmt::format("Could not read {}: {}.", path.filename().string(), std::strerror(errno)));
  struct stat st {};
  // The check looks at the opened descriptor, so the file checked is the file read.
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
    // Counts the bytes read rather than trusting the reported size, so a file that grows meanwhile
    // is held to the limit too. A file of exactly `limit` bytes is still read whole.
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
