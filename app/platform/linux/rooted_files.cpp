/*
 * Looks up, reads, lists and writes files named by a path relative to a root folder, without
 * following symlinks from the root's own name downwards. Each folder is opened from the descriptor
 * of the one before, so renaming a folder midway cannot redirect the remaining steps. Writing
 * creates the folders it lacks, fills a temporary file beside the target and renames it into
 * place, so a reader sees the old content or the new, not a mix.
 */
#include "app/platform/rooted_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/platform/fd.h"

namespace qv::platform {
namespace {

// O_NOFOLLOW covers only the last name of a path, which is why folders below the root are opened
// one name at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string_view> parts_of(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    // Empty parts are dropped: "a//b/" gives "a" and "b", and "" or "/" gives no parts, which
    // callers refuse.
    if (slash > start) parts.emplace_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

UniqueFd open_root(const std::filesystem::path& root) { return UniqueFd(::open(root.c_str(), kDirFlags)); }

// The folder holding the last part, reached without links; errno tells why when it fails.
UniqueFd open_parent(const std::filesystem::path& root, const std::vector<std::string_view>& parts) {
  UniqueFd dir = open_root(root);
  // Stops before the last part: for "a/b/c" it opens a, then b, and leaves c to the caller. With a
  // single part the root itself is returned.
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    dir = UniqueFd(::openat(dir.get(), name.c_str(), kDirFlags));
  }
  return dir;
}

std::int64_t mtime_ms_of(const struct stat& st) {
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Times before 1970 become 0.
  return ms < 0 ? 0 : ms;
}

// Takes ownership of dir_fd: each early return closes it, and after fdopendir succeeds closedir
// does. The root is depth 0, so a max_depth of 0 lists only the root's own files.
void walk(int dir_fd, const std::string& prefix, int depth, int max_depth, std::size_t max_files,
          bool (*keep)(std::string_view), std::vector<RootedFile>& out) {
  if (depth > max_depth || out.size() >= max_files) {
    ::close(dir_fd);
    return;
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Skipping dot names leaves out hidden entries and also "." and "..", which would otherwise
    // send the walk round in circles.
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // An entry deleted since readdir returned it is skipped, and the listing goes on.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(dir), entry->d_name, kDirFlags);
      if (sub >= 0) walk(sub, path, depth + 1, max_depth, max_files, keep, out);
    } else if (S_ISREG(st.st_mode) && keep(name)) {
      out.push_back({std::move(path), mtime_ms_of(st), static_cast<std::uint64_t>(st.st_size)});
    }
  }
  ::closedir(dir);
}

// mkdirat then a no-follow open: a link planted at the name fails the open.
UniqueFd make_folder(int parent, const std::string& name) {
  // An existing folder is reused. EEXIST also comes back for a file or a link, which the open
  // below then refuses.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(parent, name.c_str(), kDirFlags));
}

}  // namespace

RootedKind rooted_kind(const std::filesystem::path& root, std::string_view relative) {
  auto parts = parts_of(relative);
  if (parts.empty()) return RootedKind::other;
  UniqueFd dir = open_parent(root, parts);
  if (!dir) return errno == ENOENT ? RootedKind::missing : RootedKind::other;
  struct stat st {};
  std::string name(parts.back());
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? RootedKind::missing : RootedKind::other;
  if (S_ISREG(st.st_mode)) return RootedKind::file;
  if (S_ISDIR(st.st_mode)) return RootedKind::folder;
  return RootedKind::other;
}

std::optional<std::string> read_rooted_file(const std::filesystem::path& root, std::string_view relative,
                                            std::uint64_t max_bytes) {
  auto parts = parts_of(relative);
  if (parts.empty()) return std::nullopt;
  UniqueFd dir = open_parent(root, parts);
  if (!dir) return std::nullopt;
  std::string name(parts.back());
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
  // could refuse it.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Refuses a large file before reading any of it; the check in the loop covers growth after this
  // point.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) return std::nullopt;  // grew while read
  }
  return bytes;
}

std::vector<RootedFile> list_rooted_files(const std::filesystem::path& root, int max_depth, std::size_t max_files,
                                          bool (*keep)(std::string_view name)) {
  std::vector<RootedFile> out;
  UniqueFd dir = open_root(root);
  if (!dir) return out;
  // release hands the descriptor over, since walk closes it; keeping it here would close it twice.
  walk(dir.release(), "", 0, max_depth, max_files, keep, out);
  return out;
}

std::optional<RootedWriteError> write_rooted_file(const std::filesystem::path& root, std::string_view relative,
                                                  std::string_view bytes, std::string_view temp_name) {
  auto parts = parts_of(relative);
  if (parts.empty()) return RootedWriteError{true, std::strerror(EINVAL)};
  std::error_code ec;
  std::filesystem::create_directories(root.parent_path(), ec);
  // Links are allowed in the path above the root; the no-follow rule starts with the root's own
  // name in make_folder.
  UniqueFd dir(::open(root.parent_path().empty() ? "." : root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) dir = make_folder(dir.get(), root.filename().string());
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) dir = make_folder(dir.get(), std::string(parts[i]));
  // The first field is true when the path is empty or a folder could not be prepared, and false
  // for failures with the file itself.
  if (!dir) return RootedWriteError{true, std::strerror(errno)};

  std::string temp(temp_name);
  // O_EXCL makes an existing file of this name an error instead of overwriting it. The temporary
  // file sits in the target's folder because a rename cannot cross file systems.
  UniqueFd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return RootedWriteError{false, std::strerror(errno)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return RootedWriteError{false, std::strerror(err)};
    }
    // write may take only part of the bytes, so the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, or a crash could leave the target name on a file with
  // missing content.
  if (::fsync(file.get()) != 0) {
    int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return RootedWriteError{false, std::strerror(err)};
  }
  file.reset();
  // renameat replaces a link at the target itself; it never writes through it.
  std::string target(parts.back());
  if (::renameat(dir.get(), temp.c_str(), dir.get(), target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return RootedWriteError{false, std::strerror(err)};
  }
  return std::nullopt;
}

}  // namespace qv::platform
