#include "app/platform/program_search.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qv::platform {

namespace {

// Debian's user private groups: a group-writable entry is still this account's alone when
// the group's only member, primary or listed, is the entry's owner.
bool group_is_owners_alone(const struct stat& st) {
  static std::mutex enumeration;  // getpwent walks one shared position
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group gr{};
  group* found = nullptr;
  while (::getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  int members = 0;
  std::string owner_name;
  {
    std::lock_guard lock(enumeration);
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
      if (pw->pw_uid == st.st_uid && owner_name.empty()) owner_name = pw->pw_name;
      if (pw->pw_gid != found->gr_gid) continue;
      ++members;
      if (pw->pw_uid != st.st_uid) {
        ::endpwent();
        return false;
      }
    }
    ::endpwent();
  }
  if (found->gr_mem[0] != nullptr) {
    ++members;
    if (owner_name != found->gr_mem[0] || found->gr_mem[1] != nullptr) return false;
  }
  return members > 0;
}

// Owned by root or this account, and no one else may write it. A sticky folder (as /tmp)
// others may write to is trusted all the same on the way (`sticky_ok`): its entries can be
// replaced only by their owners, and every entry below it must pass this test too. The
// folder that holds the program is never one: anyone could put a program there first.
bool trusted_entry(const struct stat& st, bool sticky_ok = true) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (S_ISLNK(st.st_mode)) return true;
  if (sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return true;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || group_is_owners_alone(st);
}

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Walks an absolute path from the root as the kernel would, each symlink followed, and
// answers what it names when every folder, link and the last entry on the way is trusted,
// the folder that holds the last entry without the sticky exception.
std::optional<struct stat> trusted_walk(const std::string& path) {
  struct stat st {};
  if (::lstat("/", &st) != 0 || !trusted_entry(st)) return std::nullopt;
  std::vector<std::string> at;  // the resolved folders below the root
  std::deque<std::string> left = components(path);
  int links = 0;
  while (!left.empty()) {
    std::string name = std::move(left.front());
    left.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    std::string here;
    for (const auto& part : at) here += "/" + part;
    here += "/" + name;
    if (::lstat(here.c_str(), &st) != 0 || !trusted_entry(st)) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (!left.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;
      if (left.empty()) {
        std::string folder;
        for (const auto& part : at) folder += "/" + part;
        struct stat holder {};
        if (::lstat(folder.empty() ? "/" : folder.c_str(), &holder) != 0 || !trusted_entry(holder, false))
          return std::nullopt;
      }
      at.push_back(std::move(name));
      continue;
    }
    if (++links > 40) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') at.clear();
    std::deque<std::string> inner = components(target);
    left.insert(left.begin(), inner.begin(), inner.end());
  }
  return st;
}

}  // namespace

std::optional<std::filesystem::path> find_trusted_program(std::string_view name) {
  const char* value = std::getenv("PATH");
  if (value == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (name == "." || name == "..") return std::nullopt;
  const std::string path = value;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = folder;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    const auto file = trusted_walk(candidate);
    if (!file || !S_ISREG(file->st_mode)) continue;
    if ((file->st_mode & 0111) == 0 || ::access(candidate.c_str(), X_OK) != 0) continue;
    return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

}  // namespace qv::platform
