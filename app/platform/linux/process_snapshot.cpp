/*
 * Builds process records and host totals by parsing the text files under a proc root, which
 * callers may point at another folder. A listing walks the numeric folders and hands each to the
 * same record reader that serves single lookups. That reader needs a parsable stat file; the
 * memory figures, executable name and command line come from further files, and failing to read
 * those does not drop the record. A process can end at any moment during this, so one that
 * vanishes is skipped rather than failing the listing.
 */
#include "app/platform/process_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace qv::platform {

namespace {

// Reads at most `limit` bytes of a /proc file; nullopt when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so an oversized file comes back longer than `limit`;
    // read_command_line_at relies on this to tell it from one that fits.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number: "12a", an empty text and an overflowing value all fail.
  // After "12a" `out` already holds 12, so use it only on success.
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Runs of separators give no empty fields. The views point into `text`, so its storage must
// outlive them.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

long ticks_per_second() {
  static const long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return hz;
}

long page_size() {
  static const long size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? v : 4096;
  }();
  return size;
}

// The boot instant in Unix seconds ("btime" of stat); 0 when unreadable.
std::int64_t read_boot_time_s(const std::string& root) {
  auto text = read_proc_file(root + "/stat", 1 << 20);
  if (!text) return 0;
  // The newline ties the match to the start of a line; the 7 below is the length of this pattern.
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return 0;
  auto end = text->find('\n', at + 7);
  std::int64_t v = 0;
  parse_number(std::string_view(*text).substr(at + 7, end - (at + 7)), v);
  return v;
}

std::int64_t boot_time_s(const std::string& root) {
  // Only the real /proc is cached; any other root is read afresh, since it may describe a
  // different boot.
  if (root != "/proc") return read_boot_time_s(root);
  static const std::int64_t btime = read_boot_time_s(root);
  return btime;
}

std::string executable_name(const std::string& root, std::uint32_t pid, const std::string& short_name) {
  char buf[4096];
  std::string link = fmt::format("{}/{}/exe", root, pid);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target silently, so a completely filled buffer counts as truncated and
  // falls back to the short name, as does a link that cannot be read.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return short_name;
  std::string_view target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";  // the file was replaced while it runs
  if (target.size() > deleted.size() && target.substr(target.size() - deleted.size()) == deleted)
    target.remove_suffix(deleted.size());
  auto slash = target.rfind('/');
  std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
  return base.empty() ? short_name : std::string(base);
}

std::string read_command_line_at(const std::string& root, std::uint32_t pid) {
  auto raw = read_proc_file(fmt::format("{}/{}/cmdline", root, pid), kCommandLineLimit);
  // A command line over the limit is dropped whole, not cut.
  if (!raw || raw->size() > kCommandLineLimit) return {};
  while (!raw->empty() && raw->back() == '\0') raw->pop_back();
  // Arguments are separated by NUL bytes: "ls\0-l\0" becomes "ls -l". Spaces inside an argument
  // can no longer be told from separators.
  for (char& c : *raw)
    if (c == '\0') c = ' ';
  return *raw;
}

std::optional<ProcessRecord> read_record(const std::string& root, std::uint32_t pid, CommandLines command_lines,
                                         std::int64_t btime) {
  auto stat = read_proc_file(fmt::format("{}/{}/stat", root, pid), 8192);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the short name may itself hold spaces and parentheses.
  auto open = stat->find('(');
  // Searching from the end keeps parentheses in the name: "7 (a) b) S 1" gives the name "a) b" and
  // leaves "S 1" to split.
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string short_name = stat->substr(open + 1, close - open - 1);
  auto fields = split_spaces(std::string_view(*stat).substr(close + 1));
  // fields[0] is field 3 of the line (the state).
  if (fields.size() < 20) return std::nullopt;
  ProcessRecord r;
  r.pid = pid;
  std::uint64_t utime = 0, stime = 0;
  // An index here is the line's field number minus 3: parent 4, user time 14, system time 15 and
  // start time 22, hence the minimum of 20 fields.
  if (!parse_number(fields[1], r.parent) || !parse_number(fields[11], utime) || !parse_number(fields[12], stime) ||
      !parse_number(fields[19], r.start_ticks))
    return std::nullopt;
  const auto hz = static_cast<std::uint64_t>(ticks_per_second());
  // At 100 ticks per second one tick is 10,000,000 ns, so 150 user and 50 system ticks give 2 s.
  r.cpu_time_ns = (utime + stime) * (1'000'000'000ull / hz);
  // Start ticks count from boot: 12345 ticks at 100 per second add 123,450 ms to the boot instant.
  r.start_unix_ms = btime * 1000 + static_cast<std::int64_t>(r.start_ticks * 1000 / hz);

  if (auto statm = read_proc_file(fmt::format("{}/{}/statm", root, pid), 4096)) {
    auto pages = split_spaces(*statm);
    std::uint64_t resident = 0, shared = 0;
    if (pages.size() >= 3 && parse_number(pages[1], resident) && parse_number(pages[2], shared)) {
      const auto ps = static_cast<std::uint64_t>(page_size());
      r.resident_bytes = resident * ps;
      // The values are unsigned, so the test prevents a wrap to a huge number. With 4096-byte
      // pages, 500 resident and 200 shared pages give 1,228,800 private bytes.
      r.private_bytes = resident > shared ? (resident - shared) * ps : 0;
    }
  }
  r.name = executable_name(root, pid, short_name);
  if (command_lines == CommandLines::read) r.command_line = read_command_line_at(root, pid);
  return r;
}

}  // namespace

std::string read_command_line(std::uint32_t pid) { return read_command_line_at("/proc", pid); }

std::string read_command_line(const std::filesystem::path& proc_root, std::uint32_t pid) {
  return read_command_line_at(proc_root.string(), pid);
}

std::optional<ProcessRecord> read_process(std::uint32_t pid, CommandLines command_lines) {
  if (pid == 0) return std::nullopt;
  return read_record("/proc", pid, command_lines, boot_time_s("/proc"));
}

Result<std::vector<ProcessRecord>> list_processes(CommandLines command_lines) {
  return list_processes(default_proc_root(), command_lines);
}

Result<std::vector<ProcessRecord>> list_processes(const std::filesystem::path& proc_root, CommandLines command_lines) {
  const std::string root = proc_root.string();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return fail(fmt::format("Could not list the running processes: {}.", std::strerror(errno)));
  const std::int64_t btime = boot_time_s(root);
  std::vector<ProcessRecord> out;
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid = 0;
    // Skips entries that are not processes, such as "self" or "meminfo".
    if (!parse_number(std::string_view(e->d_name), pid) || pid == 0) continue;
    if (auto r = read_record(root, pid, command_lines, btime)) out.push_back(std::move(*r));
  }
  ::closedir(dir);
  return out;
}

HostResources read_host_resources() { return read_host_resources(default_proc_root()); }

HostResources read_host_resources(const std::filesystem::path& proc_root) {
  HostResources h;
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  h.cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 1;
  auto meminfo = read_proc_file(proc_root.string() + "/meminfo", 1 << 16);
  if (!meminfo) return h;
  auto kib = [&](std::string_view key) -> std::uint64_t {
    auto at = meminfo->find(key);
    if (at == std::string::npos) return 0;
    // The value is in KiB: "MemTotal:  16384 kB" yields the field "16384" and 16,777,216 bytes. A
    // missing key or unreadable number gives 0.
    auto fields = split_spaces(std::string_view(*meminfo).substr(at + key.size(), 64));
    std::uint64_t v = 0;
    return !fields.empty() && parse_number(fields[0], v) ? v * 1024 : 0;
  };
  h.total_bytes = kib("MemTotal:");
  h.available_bytes = kib("MemAvailable:");
  return h;
}

}  // namespace qv::platform
