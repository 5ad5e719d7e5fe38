#include "app/core/local_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv {

namespace {

constexpr std::string_view kFolder = "Quonvelli";

}  // namespace

std::filesystem::path join_folder(std::string_view base, std::string_view name) {
  if (base.empty()) return std::filesystem::path(name);
  std::string joined(base);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return std::filesystem::path(joined);
}

std::filesystem::path local_app_dir() {
  // Never relative: the log, the vault's neighbours, the runtimes loaded from here and the
  // relay socket must not follow whatever folder a program was started in.
  auto absolute = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '/' ? v : nullptr;
  };
  if (const char* v = absolute("LOCALAPPDATA")) return join_folder(v, kFolder);
  if (const char* v = absolute("XDG_STATE_HOME")) return join_folder(v, kFolder);
  const char* home = absolute("HOME");
  std::string account_home;
  if (home == nullptr) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
      account_home = pw->pw_dir;
    else
      account_home = "/tmp/quonvelli-" + std::to_string(::getuid());
    home = account_home.c_str();
  }
  return join_folder(join_folder(home, ".local/state").string(), kFolder);
}

}  // namespace qv
