#include "app/core/paths.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <string>

#include "app/core/own_folders.h"
#include "app/core/mutex.h"

namespace qv {

namespace {

constexpr std::string_view kFolder = "Quonvelli";

const char* env(const char* name) { return std::getenv(name); }

std::filesystem::path folder_from(const char* primary, const char* xdg, std::string_view xdg_default) {
  if (const char* v = env(primary)) return join_folder(v, kFolder);
  if (const char* v = env(xdg); v && *v) return join_folder(v, kFolder);
  if (const char* home = env("HOME"); home && *home) {
    std::string base = join_folder(home, xdg_default).string();
    return join_folder(base, kFolder);
  }
  return join_folder(".", kFolder);
}

}  // namespace

std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path app_data_dir() { return folder_from("APPDATA", "XDG_DATA_HOME", ".local/share"); }

namespace {

// The folder with its links resolved; a part that does not exist yet is kept as written
// below the nearest folder that does. `complete` tells whether all of it existed.
std::filesystem::path resolve_existing(const std::filesystem::path& folder, bool* complete) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) {
    *complete = false;
    return folder;
  }
  std::filesystem::path existing = absolute;
  std::filesystem::path rest;
  for (;;) {
    auto real = std::filesystem::canonical(existing, ec);
    if (!ec) {
      *complete = rest.empty();
      return rest.empty() ? real : real / rest;
    }
    if (!existing.has_relative_path()) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  *complete = false;
  return absolute;
}

class ResolvedFolders {
 public:
  // The configured folder resolved; kept once it existed, so a link put in its place later
  // does not move the program's data.
  std::filesystem::path of(const std::filesystem::path& configured) {
    {
      qv::MutexLock lock(mu_);
      if (auto it = kept_.find(configured.native()); it != kept_.end()) return it->second;
    }
    bool complete = false;
    std::filesystem::path real = resolve_existing(configured, &complete);
    if (complete) {
      qv::MutexLock lock(mu_);
      kept_.emplace(configured.native(), real);
    }
    return real;
  }

 private:
  qv::Mutex mu_;
  std::map<std::string, std::filesystem::path> kept_ GUARDED_BY(mu_);
};

ResolvedFolders& resolved_folders() {
  static ResolvedFolders* folders = new ResolvedFolders();  // used until the very end of the process
  return *folders;
}

// The part of `path` below `folder`, when `path` lies inside it.
std::optional<std::filesystem::path> inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string& p = path.native();
  std::string f = folder.native();
  if (f.empty()) return std::nullopt;
  if (f.back() != '/') f.push_back('/');
  if (!p.starts_with(f) || p.size() == f.size()) return std::nullopt;
  return std::filesystem::path(p.substr(f.size()));
}

}  // namespace

std::filesystem::path resolve_own_links(const std::filesystem::path& path) {
  for (const auto& folder : {app_data_dir(), local_app_dir()})
    if (auto below = inside(path, folder)) return resolved_folders().of(folder) / *below;
  if (!path.has_parent_path()) return path;
  bool complete = false;
  return resolve_existing(path.parent_path(), &complete) / path.filename();
}

}  // namespace qv
