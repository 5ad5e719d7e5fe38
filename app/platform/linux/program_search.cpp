#include "app/platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::platform {

namespace {

bool others_may_write(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

}  // namespace

std::optional<std::filesystem::path> find_trusted_program(std::string_view name) {
  const char* value = std::getenv("PATH");
  if (value == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = value;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || others_may_write(dir)) continue;
    std::string candidate = folder;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat file {};
    if (::stat(candidate.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || others_may_write(file)) continue;
    if ((file.st_mode & 0111) == 0 || ::access(candidate.c_str(), X_OK) != 0) continue;
    return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

}  // namespace qv::platform
