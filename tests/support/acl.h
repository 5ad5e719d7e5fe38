#pragma once
// Access ACL entries given the way a user gives them, with the real setfacl (Debian's acl
// package), for tests of what another account may write.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace qv::test {

// `setfacl -m {entry} {path}`, as "u:nobody:rwx" or "g:nogroup:rwx".
inline ::testing::AssertionResult grant_acl(const std::filesystem::path& path, const std::string& entry) {
  std::string program = "/usr/bin/setfacl", modify = "-m", what = entry, where = path.string();
  char* argv[] = {program.data(), modify.data(), what.data(), where.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return ::testing::AssertionFailure() << "setfacl could not start: install the acl package (scripts/install-deps --tests)";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "setfacl -m " << entry << " " << where << " failed";
  return ::testing::AssertionSuccess();
}

}  // namespace qv::test
