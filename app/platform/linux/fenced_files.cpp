#include "app/platform/fenced_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <system_error>
#include <utility>

#include "app/platform/process.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kLinkLimit = 40;  // as many as the kernel's own walk follows
// A sealed tree that keeps changing under the checks: what it might hold counts as sealed.
constexpr int kIndexRebuilds = 64;
constexpr int kParentHops = 4096;
constexpr std::size_t kEnvironmentBytes = 4 << 20;
constexpr std::uint64_t kProcRootInode = 1;
constexpr std::size_t kLinkTextBytes = 1 << 16;
// The folders of a walk whose descriptors stay open; one further up is opened again from
// its child (and must be what it was) when ".." goes back to it.
constexpr std::size_t kHeldLevels = 16;
constexpr unsigned kLook = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME |
                           STATX_CTIME | STATX_BTIME | STATX_MNT_ID;

struct Id {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const Id&) const = default;
};

Id id_of(const struct statx& st) {
  return {(static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino};
}

Id id_of(const struct stat& st) {
  return {(static_cast<std::uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev), st.st_ino};
}

std::int64_t changed_ns(const struct statx& st) {
  return static_cast<std::int64_t>(st.stx_ctime.tv_sec) * 1'000'000'000 + st.stx_ctime.tv_nsec;
}

// The clock an inode's change time is taken from: a change after a reading of it is stamped
// no earlier than that reading.
std::int64_t coarse_now_ns() {
  timespec coarse{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  return static_cast<std::int64_t>(coarse.tv_sec) * 1'000'000'000 + coarse.tv_nsec;
}

// Whether the system refuses to follow links that others own in sticky folders anyone may
// write to (the kernel's "fs.protected_symlinks"); read once per fence.
bool links_protected() {
  UniqueFd fd(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char value[16] = {};
  const long n = read_some(fd.get(), value, sizeof value - 1);
  return n > 0 && value[0] != '0';
}

FenceError refusal() { return FenceError(std::string(kPathNotAllowed), true); }
FenceError system_failure(int code) { return FenceError(std::strerror(code), false, code); }
Error plain_failure(int code) { return fail(std::strerror(code)); }

std::optional<struct statx> look_at(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kLook, &st) != 0) return std::nullopt;
  return st;
}

bool on_procfs(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

std::optional<std::string> link_target(int fd) {
  std::string target(256, '\0');
  for (;;) {
    if (target.size() > kLinkTextBytes) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The parts of a path text in order, without empty and "." parts.
std::vector<std::string> parts_of(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::string& folder, std::string_view name) {
  if (name.empty()) return folder;
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

bool under(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// The thread group and the parent a /proc entry's "status" names.
struct ProcessLine {
  long group = -1;
  long parent = -1;
};

long status_number(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  long value = -1;
  std::from_chars(text.data() + at, text.data() + text.size(), value);
  return value;
}

std::optional<ProcessLine> read_status(int folder) {
  UniqueFd fd(::openat(folder, "status", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(2048, '\0');
  std::size_t got = 0;
  for (;;) {
    const long n = read_some(fd.get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == text.size()) break;
  }
  text.resize(got);
  ProcessLine line{status_number(text, "\nTgid:"), status_number(text, "\nPPid:")};
  if (line.group < 0) return std::nullopt;
  return line;
}

// Whether a /proc entry's process started with `entry` in its environment.
bool started_with(int folder, std::string_view entry) {
  UniqueFd fd(::openat(folder, "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string text;
  char buffer[16384];
  while (text.size() < kEnvironmentBytes) {
    const long n = read_some(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// One folder of a walk, as it was opened and judged.
struct Level {
  UniqueFd owned;  // O_PATH; empty when the caller holds the descriptor, or when let go
  int fd = -1;     // -1 once let go
  Id id;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  bool has_mount_id = false;
  std::uint64_t mount_id = 0;
  bool on_proc = false;
  bool proc_root = false;
  bool inside = false;  // below a sealed folder, with no open folder since
  // Where it leads. A walk keeps the text only at its last level, where the levels above
  // find theirs by their `path_size`: a deep walk holds one path, not one per level.
  std::string path;
  std::size_t path_size = 0;
};

void take_look(Level& level, const struct statx& st) {
  level.id = id_of(st);
  level.mode = st.stx_mode;
  level.owner = st.stx_uid;
  level.has_mount_id = (st.stx_mask & STATX_MNT_ID) != 0;
  level.mount_id = st.stx_mnt_id;
}

// What the kernel's link protection says of following `link` found in `folder`: refused
// when the folder is sticky and anyone may write to it, and the link is neither the
// follower's own nor the folder owner's.
bool follow_refused(const Level& folder, const struct statx& link) {
  if (link.stx_uid == static_cast<std::uint32_t>(::geteuid())) return false;
  if ((folder.mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  return link.stx_uid != folder.owner;
}

bool crosses_mount(const Level& parent, const struct statx& st) {
  if (parent.has_mount_id && (st.stx_mask & STATX_MNT_ID)) return st.stx_mnt_id != parent.mount_id;
  return id_of(st).device != parent.id.device;
}

// Where a walk ended: at a folder (the last level), a file in the last level, or a name that
// is missing there with what would have come below it.
struct Walked {
  std::vector<Level> levels;
  UniqueFd file;  // O_PATH
  std::optional<struct statx> file_look;
  std::string name;  // the file's
  std::vector<std::string> missing;
  std::int64_t opened_at = 0;      // before the file was opened, in the file times' fine clock
  std::int64_t opened_coarse = 0;  // the same in their coarse one
};

// Puts `level` below the last one and lets go of the descriptor of the one `kHeldLevels` up
// (never the root's, which absolute links go back to).
void push_level(std::vector<Level>& levels, Level level) {
  levels.push_back(std::move(level));
  if (levels.size() <= kHeldLevels + 1) return;
  Level& far = levels[levels.size() - 1 - kHeldLevels];
  far.owned.reset();
  far.fd = -1;
}

// Back to the level above the last one: it takes its path from the last one's, and when it
// was let go it is opened again as the last one's ".." and must be the folder judged before.
bool pop_level(std::vector<Level>& levels) {
  Level child = std::move(levels.back());
  levels.pop_back();
  Level& parent = levels.back();
  parent.path = std::move(child.path);
  parent.path.resize(parent.path_size);
  if (parent.fd >= 0) return true;
  UniqueFd up(::openat(child.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto st = up ? look_at(up.get()) : std::nullopt;
  const bool same = st && id_of(*st) == parent.id &&
                    (!parent.has_mount_id || !(st->stx_mask & STATX_MNT_ID) || st->stx_mnt_id == parent.mount_id);
  if (!same) {
    errno = ENOENT;
    return false;
  }
  parent.owned = std::move(up);
  parent.fd = parent.owned.get();
  return true;
}

}  // namespace

struct Fence::State {
  long self = ::getpid();
  std::string run_mark = run_mark_entry();
  bool protected_links = links_protected();
  std::set<Id> sealed, open, above;
  std::set<std::uint64_t> devices;
  std::vector<std::string> sealed_names, open_names;
  std::vector<UniqueFd> sealed_fds;
  bool indexed = false;
  std::int64_t indexed_at = 0;         // the clock's time when the index was begun
  std::int64_t indexed_at_coarse = 0;  // the same in the file times' clock
  int rebuilds = 0;
  std::set<Id> index;

  Result<Walked, FenceError> walk(const fs::path& path, bool for_place);
  Level root_level() const;
  Level judge_folder(const Level& parent, UniqueFd fd, const struct statx& st, std::string path,
                     std::string_view name, std::int64_t opened_at);
  bool file_refused(const Level& parent, int fd, const struct statx& st, std::int64_t opened_at,
                    std::int64_t opened_coarse);
  bool own_process(int folder) const;
  bool in_index(Id id, const struct statx& st, std::int64_t opened_at);
  void build_index();
  bool named_sealed(std::string_view path) const;
  Result<FencedItem, FenceError> take_folder(const Level& level) const;
  Result<FencedItem, FenceError> take_file(const Level& parent, std::string_view name, UniqueFd fd,
                                           const struct statx& st, FenceWant want, std::int64_t opened_at,
                                           std::int64_t opened_coarse);
};

namespace {

// The ids of the folders above `fd` up to the root.
void add_ancestors(int fd, Id id, std::set<Id>& above) {
  UniqueFd up(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (up) {
    auto st = look_at(up.get());
    if (!st || id_of(*st) == id) return;
    id = id_of(*st);
    above.insert(id);
    up = UniqueFd(::openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
}

std::string weakly_canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal().string();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  std::string text = (ec ? absolute : canonical).lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

Fence::Fence(const SealedFolders& folders) : state_(std::make_unique<State>()) {
  State& s = *state_;
  for (const auto& folder : folders.sealed) {
    s.sealed_names.push_back(weakly_canonical_text(folder));
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) continue;
    auto st = look_at(fd.get());
    if (!st) continue;
    const Id id = id_of(*st);
    s.sealed.insert(id);
    s.devices.insert(id.device);
    add_ancestors(fd.get(), id, s.above);
    s.sealed_fds.push_back(std::move(fd));
  }
  for (const auto& folder : folders.open) {
    s.open_names.push_back(weakly_canonical_text(folder));
    // Only the folder itself: a link put in its place could open a sealed folder's part.
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    if (auto st = look_at(fd.get())) s.open.insert(id_of(*st));
  }
}

Fence::~Fence() = default;
Fence::Fence(Fence&&) noexcept = default;
Fence& Fence::operator=(Fence&&) noexcept = default;

Level Fence::State::root_level() const {
  Level root;
  root.owned = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  root.fd = root.owned.get();
  root.path = "/";
  root.path_size = 1;
  if (auto st = look_at(root.fd)) take_look(root, *st);
  root.on_proc = root.fd >= 0 && on_procfs(root.fd);
  root.proc_root = root.on_proc && root.id.inode == kProcRootInode;
  root.inside = sealed.count(root.id) > 0;
  return root;
}

Level Fence::State::judge_folder(const Level& parent, UniqueFd fd, const struct statx& st, std::string path,
                                 std::string_view name, std::int64_t opened_at) {
  Level level;
  level.owned = std::move(fd);
  level.fd = level.owned.get();
  take_look(level, st);
  level.path = std::move(path);
  level.path_size = level.path.size();
  const bool crossing = crosses_mount(parent, st);
  level.on_proc = parent.on_proc;
  if (crossing) {
    level.on_proc = on_procfs(level.fd);
    level.proc_root = level.on_proc && level.id.inode == kProcRootInode;
  }
  level.inside = parent.inside;
  if (sealed.count(level.id)) {
    level.inside = true;
  } else if (open.count(level.id)) {
    level.inside = false;
  } else if (crossing && !level.on_proc && devices.count(level.id.device) && !above.count(level.id) &&
             in_index(level.id, st, opened_at)) {
    // A folder of a sealed tree mounted here too.
    level.inside = true;
  }
  // A process's entry, straight below the root of a /proc or mounted on its own.
  if (level.on_proc && !level.proc_root && ((parent.proc_root && all_digits(name)) || crossing) &&
      own_process(level.fd))
    level.inside = true;
  return level;
}

bool Fence::State::file_refused(const Level& parent, int fd, const struct statx& st, std::int64_t opened_at,
                                std::int64_t opened_coarse) {
  if (parent.inside) return true;
  const bool crossing = crosses_mount(parent, st);
  // A /proc file mounted on its own cannot say whose it is.
  if (crossing && on_procfs(fd)) return true;
  const Id id = id_of(st);
  // Another name of a sealed file: a hard link, or the file mounted here. A file whose names
  // changed since it was opened may have had another one then, gone by this look.
  const bool other_names = st.stx_nlink > 1 || changed_ns(st) >= opened_coarse;
  return devices.count(id.device) && (other_names || crossing) && in_index(id, st, opened_at);
}

bool Fence::State::own_process(int folder) const {
  auto status = read_status(folder);
  if (!status) return false;
  if (status->group == self) return true;
  long pid = status->parent;
  for (int hop = 0; pid > 0 && hop < kParentHops; ++hop) {
    if (pid == self) return true;
    UniqueFd up(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto line = up ? read_status(up.get()) : std::nullopt;
    if (!line) break;
    pid = line->parent;
  }
  // Started by this program but moved away from it (a session of its own, a double fork).
  return !run_mark.empty() && started_with(folder, run_mark);
}

bool Fence::State::in_index(Id id, const struct statx& st, std::int64_t opened_at) {
  if (!indexed) {
    build_index();
  } else if (indexed_at < opened_at && changed_ns(st) >= indexed_at_coarse) {
    // The item was opened after the index was begun and its names may have changed since
    // (a link or a rename sets its change time): an index begun after its open is sure.
    if (rebuilds >= kIndexRebuilds) return true;
    ++rebuilds;
    build_index();
  }
  return index.count(id) > 0;
}

void Fence::State::build_index() {
  indexed = true;
  timespec coarse{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  indexed_at_coarse = static_cast<std::int64_t>(coarse.tv_sec) * 1'000'000'000 + coarse.tv_nsec;
  indexed_at = file_clock_now_ns();
  index.clear();
  struct Pending {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
  };
  std::vector<Pending> pending;
  auto list = [&](const std::shared_ptr<UniqueFd>& folder, Id id) {
    index.insert(id);
    const int copy = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(folder->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode))
        pending.push_back({folder, std::string(name)});
      else
        index.insert(id_of(st));
    }
    ::closedir(dir);
  };
  for (const UniqueFd& top : sealed_fds) {
    auto folder = std::make_shared<UniqueFd>(::openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto st = *folder ? look_at(folder->get()) : std::nullopt;
    if (!st) continue;
    list(folder, id_of(*st));
    while (!pending.empty()) {
      Pending next = std::move(pending.back());
      pending.pop_back();
      auto child = std::make_shared<UniqueFd>(
          ::openat(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      next.parent.reset();
      auto child_st = *child ? look_at(child->get()) : std::nullopt;
      if (!child_st || open.count(id_of(*child_st))) continue;
      list(child, id_of(*child_st));
    }
  }
}

bool Fence::State::named_sealed(std::string_view path) const {
  for (const auto& name : open_names)
    if (under(path, name)) return false;
  for (const auto& name : sealed_names)
    if (under(path, name)) return true;
  return false;
}

Result<Walked, FenceError> Fence::State::walk(const fs::path& path, bool for_place) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return system_failure(ec.value());
  Walked w;
  w.levels.push_back(root_level());
  if (w.levels.back().fd < 0) return system_failure(errno);
  const auto first = parts_of(absolute.native());
  std::deque<std::string> parts(first.begin(), first.end());
  int links = 0;
  while (!parts.empty()) {
    std::string name = std::move(parts.front());
    parts.pop_front();
    if (name == "..") {
      if (w.levels.size() > 1 && !pop_level(w.levels)) return system_failure(errno);
      continue;
    }
    Level& top = w.levels.back();
    const std::int64_t opened_coarse = coarse_now_ns();
    const std::int64_t opened_at = file_clock_now_ns();
    UniqueFd fd(::openat(top.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Inside a sealed folder even what is missing stays unsaid.
    if (!fd && top.inside) return refusal();
    if (!fd) {
      const int code = errno;
      if (code != ENOENT || !for_place) return system_failure(code);
      w.missing.push_back(std::move(name));
      for (auto& rest : parts) {
        if (rest == "..") return system_failure(ENOENT);
        w.missing.push_back(std::move(rest));
      }
      return w;
    }
    auto st = look_at(fd.get());
    if (!st) return top.inside ? refusal() : system_failure(errno);
    if (S_ISLNK(st->stx_mode)) {
      // A link is as much the sealed folder's as any file in it.
      if (top.inside) return refusal();
      if (for_place && parts.empty()) {
        // A write replaces or removes the link itself, as it would any name.
        w.name = std::move(name);
        w.file = std::move(fd);
        w.file_look = *st;
        return w;
      }
      // Followed by hand, so refused where the system would refuse to follow it.
      if (protected_links && follow_refused(top, *st)) return system_failure(EACCES);
      if (++links > kLinkLimit) return system_failure(ELOOP);
      auto target = link_target(fd.get());
      if (!target) return system_failure(errno);
      if (target->starts_with('/')) {
        w.levels.erase(w.levels.begin() + 1, w.levels.end());
        w.levels.front().path = "/";
      }
      const auto more = parts_of(*target);
      parts.insert(parts.begin(), more.begin(), more.end());
      continue;
    }
    if (S_ISDIR(st->stx_mode)) {
      std::string below = std::move(top.path);
      if (below.size() > 1) below += '/';
      below += name;
      Level level = judge_folder(top, std::move(fd), *st, std::move(below), name, opened_at);
      push_level(w.levels, std::move(level));
      continue;
    }
    if (!parts.empty()) return top.inside ? refusal() : system_failure(ENOTDIR);
    if (file_refused(top, fd.get(), *st, opened_at, opened_coarse)) return refusal();
    w.name = std::move(name);
    w.file = std::move(fd);
    w.file_look = *st;
    w.opened_at = opened_at;
    w.opened_coarse = opened_coarse;
    return w;
  }
  return w;
}

Result<FencedItem, FenceError> Fence::State::take_folder(const Level& level) const {
  if (level.inside) return refusal();
  FencedItem item;
  item.fd = UniqueFd(::openat(level.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!item.fd) return system_failure(errno);
  auto meta = read_meta(item.fd.get());
  if (!meta) return system_failure(errno);
  item.meta = *meta;
  item.path = level.path;
  item.readable = true;
  item.mount_id = level.has_mount_id ? level.mount_id : 0;
  item.on_proc = level.on_proc;
  item.proc_root = level.proc_root;
  return item;
}

Result<FencedItem, FenceError> Fence::State::take_file(const Level& parent, std::string_view name, UniqueFd fd,
                                                       const struct statx& st, FenceWant want, std::int64_t opened_at,
                                                       std::int64_t opened_coarse) {
  FencedItem item;
  item.meta = file_meta_of(st);
  item.path = joined(parent.path, name);
  if (want == FenceWant::look || !S_ISREG(st.stx_mode)) {
    item.fd = std::move(fd);
    return item;
  }
  // Opened again by its name in the folder already judged: it must still be what was judged.
  UniqueFd opened(::openat(parent.fd, std::string(name).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!opened) {
    item.open_error = errno;
    item.fd = std::move(fd);
    return item;
  }
  auto again = look_at(opened.get());
  if (!again || id_of(*again) != id_of(st) || !S_ISREG(again->stx_mode)) return refusal();
  // What is read is judged itself: a name of a sealed file may have come or gone since the
  // first look.
  if (file_refused(parent, opened.get(), *again, opened_at, opened_coarse)) return refusal();
  const int flags = ::fcntl(opened.get(), F_GETFL);
  if (flags >= 0) ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK);
  item.meta = file_meta_of(*again);
  item.fd = std::move(opened);
  item.readable = true;
  return item;
}

Result<FencedItem, FenceError> Fence::open(const fs::path& path, FenceWant want) const {
  auto walked = state_->walk(path, false);
  if (!walked) return std::move(walked).error();
  Walked& w = *walked;
  if (!w.file) return state_->take_folder(w.levels.back());
  return state_->take_file(w.levels.back(), w.name, std::move(w.file), *w.file_look, want, w.opened_at,
                           w.opened_coarse);
}

Result<FencedItem, FenceError> Fence::open_in(const FencedItem& folder, std::string_view name, FenceWant want) const {
  Level parent;
  parent.fd = folder.fd.get();
  parent.path = folder.path;
  parent.id = {folder.meta.device, folder.meta.inode};
  parent.has_mount_id = folder.mount_id != 0;
  parent.mount_id = folder.mount_id;
  parent.on_proc = folder.on_proc;
  parent.proc_root = folder.proc_root;
  const std::string text(name);
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) return system_failure(EINVAL);
  const std::int64_t opened_coarse = coarse_now_ns();
  const std::int64_t opened_at = file_clock_now_ns();
  UniqueFd fd(::openat(parent.fd, text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return system_failure(errno);
  auto st = look_at(fd.get());
  if (!st) return system_failure(errno);
  if (S_ISLNK(st->stx_mode)) return system_failure(ELOOP);
  if (S_ISDIR(st->stx_mode))
    return state_->take_folder(
        state_->judge_folder(parent, std::move(fd), *st, joined(parent.path, text), text, opened_at));
  if (state_->file_refused(parent, fd.get(), *st, opened_at, opened_coarse)) return refusal();
  return state_->take_file(parent, text, std::move(fd), *st, want, opened_at, opened_coarse);
}

Result<FencedPlace, FenceError> Fence::place(const fs::path& path) const {
  auto walked = state_->walk(path, true);
  if (!walked) return std::move(walked).error();
  Walked& w = *walked;
  FencedPlace place;
  if (w.file) {
    // An existing file (the walk has judged it).
    place.existing = file_meta_of(*w.file_look);
    place.name = w.name;
    place.path = joined(w.levels.back().path, place.name);
  } else if (!w.missing.empty()) {
    const Level& top = w.levels.back();
    if (top.inside) return refusal();
    place.path = top.path;
    for (const auto& part : w.missing) place.path = joined(place.path, part);
    if (state_->named_sealed(place.path)) return refusal();
    place.name = w.missing.back();
    w.missing.pop_back();
    place.missing = std::move(w.missing);
  } else {
    // A folder: its own judgement, then its parent holds the name.
    const Level& item = w.levels.back();
    if (item.inside) return refusal();
    auto meta = read_meta(item.fd);
    if (!meta) return system_failure(errno);
    place.existing = *meta;
    place.path = item.path;
    if (w.levels.size() > 1) {
      place.name = fs::path(item.path).filename().string();
      if (!pop_level(w.levels)) return system_failure(errno);
    }
  }
  auto folder = state_->take_folder(w.levels.back());
  if (!folder) return std::move(folder).error();
  place.folder = std::move(*folder);
  return place;
}

bool Fence::refuses(const fs::path& path) const {
  auto placed = place(path);
  if (!placed && placed.error().refused) return true;
  auto opened = open(path, FenceWant::look);
  return !opened && opened.error().refused;
}

std::optional<std::vector<FolderEntry>> list_fenced_folder(const FencedItem& folder) {
  if (!folder.readable || !folder.meta.directory) return std::nullopt;
  const int copy = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<FolderEntry> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    FolderEntry e;
    e.name = entry->d_name;
    if (e.name == "." || e.name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    e.folder = type == DT_DIR;
    e.link = type == DT_LNK;
    entries.push_back(std::move(e));
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return entries;
}

Result<std::string> read_fenced_file(const FencedItem& file, std::size_t limit) {
  if (!file.readable) return plain_failure(EBADF);
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const long n = read_some(file.fd.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0) return plain_failure(errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool rewind_fenced_file(const FencedItem& file) {
  return file.readable && ::lseek(file.fd.get(), 0, SEEK_SET) == 0;
}

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return plain_failure(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

Result<void> write_new_fenced_file(const FencedPlace& place, std::string_view bytes) {
  int folder = place.folder.fd.get();
  UniqueFd made;
  for (const auto& part : place.missing) {
    if (::mkdirat(folder, part.c_str(), 0777) != 0 && errno != EEXIST) return plain_failure(errno);
    UniqueFd next(::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return plain_failure(errno);
    made = std::move(next);
    folder = made.get();
  }
  UniqueFd fd(::openat(folder, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return plain_failure(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::close(fd.release()) != 0) return plain_failure(errno);
  return ok();
}

Result<void> replace_fenced_file(const FencedPlace& place, std::string_view bytes, std::string_view temp_name) {
  const int folder = place.folder.fd.get();
  const std::string temporary(temp_name);
  UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return plain_failure(errno);
  auto abandon = [&](int code) -> Result<void> {
    fd.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    return plain_failure(code);
  };
  if (auto written = write_all(fd.get(), bytes); !written) {
    fd.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    return written;
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  struct stat st {};
  if (::fstatat(folder, place.name.c_str(), &st, 0) != 0) return abandon(errno);
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return abandon(errno);
  if (::renameat(folder, temporary.c_str(), folder, place.name.c_str()) != 0) return abandon(errno);
  return ok();
}

Result<void> remove_fenced_file(const FencedPlace& place) {
  if (::unlinkat(place.folder.fd.get(), place.name.c_str(), 0) != 0) return plain_failure(errno);
  return ok();
}

}  // namespace qv::platform
