// The process-wide unlock under an injected clock: the 300 idle seconds counted in whole
// seconds and restarted by every pass of the gate, the 5-second grace before the session's
// lock ends an unlock, and the window guard.
#include "app/vault/unlock.h"

#include <gtest/gtest.h>

#include "app/platform/session_lock.h"

namespace qv::vault {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::chrono::steady_clock::time_point now{};
  platform::ScriptedSessionLock session;
  UnlockState state{&session, [this] { return now; }};
};

TEST(VaultUnlock, IdlePeriodIsRestartedOnlyByTheGate) {
  Fixture f;
  EXPECT_FALSE(f.state.is_unlocked());
  EXPECT_EQ(f.state.require_unlocked().error().message, kVaultLocked);
  f.state.mark_unlocked();
  f.now += 299900ms;
  EXPECT_TRUE(f.state.require_unlocked().ok()) << "299.9 s are 299 whole seconds";
  f.now += 299900ms;
  EXPECT_TRUE(f.state.is_unlocked()) << "the read at 299.9 s restarted the period";
  f.now += 100ms;
  EXPECT_FALSE(f.state.is_unlocked());
  EXPECT_EQ(f.state.require_unlocked().error().message, kVaultLocked);

  // A status look every minute does not keep it open; a read every minute does.
  f.state.mark_unlocked();
  for (int minute = 1; minute <= 4; ++minute) {
    f.now += 60s;
    EXPECT_TRUE(f.state.is_unlocked());
  }
  f.now += 60s;
  EXPECT_FALSE(f.state.is_unlocked());
  f.state.mark_unlocked();
  for (int minute = 1; minute <= 10; ++minute) {
    f.now += 60s;
    EXPECT_TRUE(f.state.require_unlocked().ok()) << minute;
  }
  f.state.lock();
  EXPECT_FALSE(f.state.is_unlocked());
}

TEST(VaultUnlock, SessionLockEndsAnUnlockAfterTheGrace) {
  Fixture f;
  f.state.mark_unlocked();
  f.now += 2s;
  f.session.set(true);
  f.now += 1s;
  EXPECT_TRUE(f.state.is_unlocked()) << "3 s: inside the grace";
  f.now += 1999ms;
  EXPECT_TRUE(f.state.is_unlocked()) << "4.999 s: 4 whole seconds";
  f.now += 1ms;
  EXPECT_FALSE(f.state.is_unlocked()) << "5 s with the session locked";
  f.session.set(false);
  EXPECT_FALSE(f.state.is_unlocked()) << "an ended unlock stays ended";

  // A lock and unlock between two uses is never seen.
  f.state.mark_unlocked();
  f.now += 10s;
  f.session.set(true);
  f.session.set(false);
  f.now += 10s;
  EXPECT_TRUE(f.state.is_unlocked());
}

TEST(VaultUnlock, ClockBehindTheInstantCountsAsNoTimeAndSkipsTheProbe) {
  Fixture f;
  f.now += 100s;
  f.state.mark_unlocked();
  f.session.set(true);
  f.now -= 50s;
  EXPECT_TRUE(f.state.is_unlocked());
}

TEST(VaultUnlock, WindowGuard) {
  EXPECT_TRUE(require_vault_window("island").ok());
  EXPECT_TRUE(require_vault_window("workspace").ok());
  for (const char* other : {"settings", "transcript", "secure-login", "Island", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(require_vault_window(other).error().message, kVaultWindowsOnly);
  }
}

}  // namespace
}  // namespace qv::vault
