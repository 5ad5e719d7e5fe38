#pragma once
// Whether the desktop session is locked (the lock screen owns the input). Linux: logind's
// `LockedHint` of this process's session; without a session (a headless shell) or when
// logind cannot be reached, the session counts as not locked. Tests script the flag.
//
// Thread safety: `locked` may be called from any thread.

#include <atomic>
#include <memory>

namespace qv::platform {

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  virtual bool locked() = 0;
};

std::unique_ptr<SessionLock> open_session_lock();

// Answers what a test set; not locked at first.
class ScriptedSessionLock final : public SessionLock {
 public:
  bool locked() override { return locked_.load(); }
  void set(bool locked) { locked_.store(locked); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace qv::platform
