#include "app/platform/program_search.h"

#include <endian.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qv::platform {

namespace {

// Debian's user private groups: a group-writable entry is still its owner's alone when the
// group's only member, primary or listed, is the entry's owner.
bool group_is_owners_alone(gid_t gid, uid_t owner) {
  static std::mutex enumeration;  // getpwent walks one shared position
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group gr{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  int members = 0;
  std::string owner_name;
  {
    std::lock_guard lock(enumeration);
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
      if (pw->pw_uid == owner && owner_name.empty()) owner_name = pw->pw_name;
      if (pw->pw_gid != found->gr_gid) continue;
      ++members;
      if (pw->pw_uid != owner) {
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

// With an access ACL the mode's group bits are its mask: a named user or group, or the
// owning group, may write only when the mask lets it. Without one they are the owning
// group's own.
bool group_writers_are_owners(const std::string& path, const struct stat& st) {
  std::vector<char> acl(256);
  ssize_t n;
  for (;;) {
    n = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (n >= 0 || errno != ERANGE || acl.size() >= (1u << 16)) break;
    acl.resize(acl.size() * 4);
  }
  if (n < 0) return (errno == ENODATA || errno == ENOTSUP) && group_is_owners_alone(st.st_gid, st.st_uid);
  posix_acl_xattr_header header{};
  const std::size_t size = static_cast<std::size_t>(n);
  if (size < sizeof header || (size - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) return false;
  std::memcpy(&header, acl.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return false;
  for (std::size_t at = sizeof header; at < size; at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, acl.data() + at, sizeof entry);
    if ((le16toh(entry.e_perm) & ACL_WRITE) == 0) continue;
    const auto id = le32toh(entry.e_id);
    switch (le16toh(entry.e_tag)) {
      case ACL_USER:
        if (id != 0 && id != st.st_uid && id != ::geteuid()) return false;
        break;
      case ACL_GROUP:
        if (!group_is_owners_alone(id, st.st_uid)) return false;
        break;
      case ACL_GROUP_OBJ:
        if (!group_is_owners_alone(st.st_gid, st.st_uid)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Owned by root or this account, and no one else may write it. A sticky folder (as /tmp)
// others may write to is trusted all the same on the way (`sticky_ok`): its entries can be
// replaced only by their owners, and every entry below it must pass this test too. The
// folder that holds the program is never one: anyone could put a program there first.
bool trusted_entry(const std::string& path, const struct stat& st, bool sticky_ok = true) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (S_ISLNK(st.st_mode)) return true;
  if (sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return true;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || group_writers_are_owners(path, st);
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
// the folder that holds the last entry without the sticky exception; with `folder`, the last
// entry is a folder programs are taken from, so it is judged without that exception itself.
std::optional<struct stat> trusted_walk(const std::string& path, bool folder = false) {
  struct stat st {};
  if (::lstat("/", &st) != 0 || !trusted_entry("/", st)) return std::nullopt;
  std::vector<std::string> at;  // the resolved folders below the root
  std::deque<std::string> left = components(path);
  if (left.empty() && folder && !trusted_entry("/", st, false)) return std::nullopt;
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
    if (::lstat(here.c_str(), &st) != 0 || !trusted_entry(here, st)) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (!left.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;
      if (left.empty() && folder) {
        if (!S_ISDIR(st.st_mode) || !trusted_entry(here, st, false)) return std::nullopt;
      } else if (left.empty()) {
        std::string folder;
        for (const auto& part : at) folder += "/" + part;
        if (folder.empty()) folder = "/";
        struct stat holder {};
        if (::lstat(folder.c_str(), &holder) != 0 || !trusted_entry(folder, holder, false))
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

bool is_trusted_program(const std::filesystem::path& file) {
  const std::string path = file.string();
  if (path.empty() || path.front() != '/') return false;
  const auto st = trusted_walk(path);
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_trusted_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string candidate(search_path.substr(start, end - start));
    start = end + 1;
    if (candidate.empty() || candidate.front() != '/') continue;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_trusted_program(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

bool is_trusted_folder(const std::filesystem::path& folder) {
  const std::string path = folder.string();
  if (path.empty() || path.front() != '/') return false;
  const auto st = trusted_walk(path, true);
  return st && S_ISDIR(st->st_mode);
}

std::string trusted_search_path(std::string_view search_path) {
  std::string out;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/' || !is_trusted_folder(std::string(folder))) continue;
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

std::optional<std::filesystem::path> find_trusted_program(std::string_view name) {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return find_trusted_program(name, value);
}

}  // namespace qv::platform
