#include "app/core/paths.h"

#include <cstdlib>
#include <string>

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

std::filesystem::path join_folder(std::string_view base, std::string_view name) {
  if (base.empty()) return std::filesystem::path(name);
  std::string joined(base);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return std::filesystem::path(joined);
}

std::filesystem::path app_data_dir() { return folder_from("APPDATA", "XDG_DATA_HOME", ".local/share"); }

std::filesystem::path local_app_dir() { return folder_from("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state"); }

}  // namespace qv
