// The session's lock read from logind through `loginctl` (a real child process), the program
// coming from the trusted search: one planted earlier on PATH, in a folder an access ACL lets
// another account write to, cannot answer "no" for a locked session.
#include "app/platform/session_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/core/files.h"
#include "tests/support/acl.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A loginctl that answers `hint` to the question the lock check asks for session 7 only.
void write_loginctl(const std::filesystem::path& folder, const std::string& hint) {
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(write_file_atomic(folder / "loginctl",
                                "#!/bin/sh\n[ \"$*\" = 'show-session 7 -p LockedHint --value' ] && echo " + hint + "\n",
                                0755));
}

TEST(LogindSessionLock, TheHintComesFromATrustedLoginctl) {
  TempDir planted, own;
  write_loginctl(planted.path(), "no");
  ASSERT_TRUE(test::grant_acl(planted.path(), "u:nobody:rwx"));
  struct Case {
    std::string name;
    std::string own_hint;  // empty: no loginctl of the user's own
    bool locked;
  };
  const std::vector<Case> cases = {
      {"the user's own loginctl says locked", "yes", true},
      {"the user's own loginctl says unlocked", "no", false},
      {"only the planted one: the hint cannot be read", "", false},
  };
  ScopedEnv session("XDG_SESSION_ID", "7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(own.path() / "loginctl");
    if (!c.own_hint.empty()) write_loginctl(own.path(), c.own_hint);
    ScopedEnv path("PATH", planted.path().string() + ":" + own.path().string());
    EXPECT_EQ(open_session_lock()->locked(), c.locked);
  }
}

}  // namespace
}  // namespace qv::platform
