#pragma once
// The island control block: what the island commands, the snooze timers and the island
// cursor poll thread share about the island window. One instance lives for the whole run,
// in shared ownership.
//
// Thread safety: every member may be called from any thread. The rectangle and the polling
// flag have a lock each and are never held together; the other fields are atomics. Only
// the cursor poll thread waits on the wake-up.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/core/mutex.h"

namespace qv::shell::desktop {

// The island's interactive rectangle, logical pixels, relative to the top-left corner of
// the island window's outer frame. A width of 0 means the page has not reported one.
struct IslandRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const IslandRect&) const = default;
};

class IslandControl {
 public:
  IslandControl() = default;
  IslandControl(const IslandControl&) = delete;
  IslandControl& operator=(const IslandControl&) = delete;

  // `set_island_rect` stores the page's numbers unchecked, and nudges the poll thread.
  void store_rect(const IslandRect& rect);
  IslandRect rect() const;

  // Stores `polling` and wakes the poll thread (set_island_control_flag).
  void set_polling(bool polling);
  bool polling() const;
  // Wakes the poll thread without changing `polling`.
  void wake();
  // Something a tick reads changed (the pointer, the rectangle, the island window): ends a
  // resting wait of the poll thread at once, or the next one when the thread is between
  // waits. A short wait is left alone: its tick comes soon anyway.
  void nudge();

  // For the poll thread. Blocks while `polling` is false; false once `shut_down` was called.
  bool wait_until_polling();
  // One tick's wait: false at once when `polling` is off (back to `wait_until_polling`) or
  // after `shut_down`; otherwise waits up to `interval`, ending early on a wake-up (and, when
  // `resting`, on a nudge), and returns true (the tick runs once more even when `polling`
  // went off meanwhile).
  bool wait_tick(std::chrono::milliseconds interval, bool resting = false);
  // `wait_tick` without a time-out: only a wake-up (or `polling` going off, or `shut_down`)
  // ends it.
  bool wait_woken();
  // Ends every wait for good (the end of the process, or of a test).
  void shut_down();
  bool is_shut_down() const;

  std::atomic<std::uint64_t> snooze_generation{0};
  std::atomic<bool> collapsed{true};       // created collapsed; setup expands it
  std::atomic<bool> click_through{false};  // the island window currently ignores the mouse

 private:
  mutable qv::Mutex rect_lock_;
  IslandRect rect_ GUARDED_BY(rect_lock_);

  mutable qv::Mutex flags_lock_;
  qv::CondVar wake_;
  bool polling_ GUARDED_BY(flags_lock_) = false;
  bool shut_down_ GUARDED_BY(flags_lock_) = false;
  std::uint64_t wake_seq_ GUARDED_BY(flags_lock_) = 0;  // counts wake-ups
  bool resting_ GUARDED_BY(flags_lock_) = false;  // the poll thread is in a resting wait
  bool nudged_ GUARDED_BY(flags_lock_) = false;   // a nudge since the last wait ended
};

}  // namespace qv::shell::desktop
