#pragma once
// Whether the desktop accepts notifications now: not while the person runs something full
// screen or asked not to be disturbed. The X11 source reads the active window's EWMH state
// (`_NET_WM_STATE_FULLSCREEN` of `_NET_ACTIVE_WINDOW`); the do-not-disturb flag is the
// program's own. A query that cannot be answered (no display, a lost server) gives
// `unavailable`, which callers treat as busy.
//
// Thread safety: every member of both sources may be called from any thread.

#include <atomic>
#include <memory>
#include <string>

#include "app/core/mutex.h"

namespace qv::platform {

enum class NotificationState { accepts, fullscreen, do_not_disturb, unavailable };

class NotificationStateSource {
 public:
  virtual ~NotificationStateSource() = default;
  virtual NotificationState state() = 0;
  virtual void set_do_not_disturb(bool on) = 0;
};

// The X display `display` names ("" for $DISPLAY), connected on first use and again after
// the server went away.
std::unique_ptr<NotificationStateSource> x11_notification_state(std::string display = "");

// Answers what a test set, `accepts` at first; do-not-disturb wins over it.
class ScriptedNotificationState final : public NotificationStateSource {
 public:
  NotificationState state() override;
  void set_do_not_disturb(bool on) override { dnd_ = on; }
  void set(NotificationState s);

 private:
  std::atomic<bool> dnd_{false};
  qv::Mutex mu_;
  NotificationState state_ GUARDED_BY(mu_) = NotificationState::accepts;
};

}  // namespace qv::platform
