/*
 * Decides whether the file an asset request names may be served, and reads it. An "asset:" path is
 * percent-decoded, resolved to its real location and compared with the scope's deny and allow
 * patterns. read_asset_file starts from the same check on an already decoded path, opens the file,
 * then checks where the opened file lies before reading it. Patterns are compared with resolved
 * paths, not with the requested text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "app/core/paths.h"
#include "app/shell/config/config.h"

namespace qv::shell::config {
namespace {

namespace fs = std::filesystem;

Error not_allowed() { return fail("The asset path is not allowed."); }
Error not_found() { return fail("The asset file was not found."); }
Error out_of_scope() { return fail("The asset scheme does not serve this file."); }

// Glob within one component: "*" any run, "?" one byte; a leading dot must be literal.
bool match_component(std::string_view pattern, std::string_view name) {
  if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.')) return false;
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes in one byte more and matching restarts behind it.
      // "*.wav" on "a.b.wav" first tries the dot after "a", fails at "b" and succeeds from the
      // second dot.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool match_path(const fs::path& pattern, const fs::path& path) {
  auto pi = pattern.begin(), xi = path.begin();
  for (; pi != pattern.end() && xi != path.end(); ++pi, ++xi) {
    if (!match_component(pi->native(), xi->native())) return false;
  }
  return pi == pattern.end() && xi == path.end();
}

fs::path default_local_data() { return local_app_dir().parent_path(); }

bool in_scope(const AssetScope& scope, const fs::path& real, const fs::path& local_data) {
  std::error_code ec;
  // The tested path has its links resolved, so this folder needs the same, or a data folder
  // reached through a link would match nothing. If it cannot be resolved, no file is in scope.
  fs::path base = fs::canonical(local_data, ec);
  if (ec) return false;
  auto expand = [&](const std::string& pattern) {
    constexpr std::string_view kVar = "$LOCALDATA";
    if (pattern.rfind(kVar, 0) != 0) return fs::path(pattern);
    return fs::path(base.native() + pattern.substr(kVar.size()));
  };
  // Deny is tried first and wins over allow; a path that matches neither list is refused.
  for (const auto& d : scope.deny)
    if (match_path(expand(d), real)) return false;
  for (const auto& a : scope.allow)
    if (match_path(expand(a), real)) return true;
  return false;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding is done once: "%252F" becomes "%2F".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

Result<fs::path> resolve_asset_request(const AssetScope& scope, std::string_view decoded_path,
                                       std::optional<fs::path> local_data) {
  // A zero byte would end the path early in system calls, which would then act on a shorter name.
  if (decoded_path.empty() || decoded_path.find('\0') != std::string_view::npos) return not_allowed();
  fs::path requested(decoded_path);
  if (!requested.is_absolute()) return not_allowed();
  for (const auto& part : requested)
    if (part == "..") return not_allowed();
  std::error_code ec;
  fs::path real = fs::canonical(requested, ec);
  if (ec) return not_found();
  if (!in_scope(scope, real, local_data ? *local_data : default_local_data())) return out_of_scope();
  return real;
}

Result<fs::path> resolve_asset_url(const AssetScope& scope, std::string_view url_path,
                                   std::optional<fs::path> local_data) {
  // Drops only the slash that starts the URL path; the file path needs its own. "/%2Fsrv%2Fa.png"
  // gives "/srv/a.png", while "/srv/a.png" turns relative and is refused.
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  auto decoded = percent_decode(url_path);
  if (!decoded) return not_allowed();
  return resolve_asset_request(scope, *decoded, std::move(local_data));
}

Result<std::string> read_asset_file(const AssetScope& scope, std::string_view decoded_path, std::size_t limit,
                                    std::optional<fs::path> local_data) {
  // Fixed once, so that both scope checks use the same folder.
  const fs::path base = local_data ? *local_data : default_local_data();
  auto real = resolve_asset_request(scope, decoded_path, base);
  if (!real) return std::move(real).error();
  // Non-blocking: a FIFO in a served folder must not hold the request in open().
  int fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return not_found();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The check above saw a path; what counts is the file actually opened, so its own path
  // must still lie in the scope.
  std::error_code ec;
  // O_NOFOLLOW covers the last component only. A parent folder swapped for a link shows up here,
  // in the path the kernel reports for the descriptor.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !in_scope(scope, opened, base)) return out_of_scope();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail("The asset file is too large to serve.");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return less than asked, hence the loop. The buffer keeps the size fstat saw: a file
  // that grows is cut there, one that shrinks is trimmed below.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace qv::shell::config
