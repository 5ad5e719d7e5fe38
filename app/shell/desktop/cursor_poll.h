#pragma once
// The island cursor poll: one thread that watches the pointer and lets the island window
// take the mouse only near the island's rectangle (click-through elsewhere), reports the
// pointer to the pages ("cursor"), watches the chosen display ("screen-changed") and has
// the web views give up their drop targets when the left button goes down.
//
// The decisions of one tick are a pure function (`poll_tick`) over the thread's state and
// what was read; `CursorPoll` runs it on its thread against a Desktop. With a pointer watch
// the thread rests while the pointer is still: the watch, and every writer of what a tick
// reads, nudge it (IslandControl::nudge).
//
// Thread safety: `CursorPoll` starts one thread; `stop` may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "app/platform/displays.h"
#include "app/platform/pointer_activity.h"
#include "app/shell/desktop/island_control.h"

namespace qv::shell::desktop {

class Desktop;

inline constexpr std::chrono::milliseconds kFastInterval{16};
inline constexpr std::chrono::milliseconds kSlowInterval{50};
inline constexpr std::uint32_t kFastTicks = 30;
inline constexpr std::chrono::milliseconds kDisplayCheckInterval{500};
// After this many ticks in a row that could read no island window or no pointer (no display
// at all, say), the poll only retries at the pace of the display checks.
inline constexpr std::uint32_t kMissedTicks = 30;

struct DisplaySnapshot {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};
bool same_snapshot(const DisplaySnapshot& a, const DisplaySnapshot& b);  // scale bit for bit

// The thread's own state.
struct PollState {
  std::uint32_t ticks = 0;  // since the pointer last moved with the button up
  std::uint32_t missed = 0;  // ticks in a row skipped for a missing window or pointer
  double last_x = std::numeric_limits<double>::lowest();
  double last_y = std::numeric_limits<double>::lowest();
  double press_x = 0;  // kept across activations
  double press_y = 0;
  bool button_was_down = false;                 // kept across activations
  std::optional<DisplaySnapshot> display;       // kept across activations
  std::chrono::steady_clock::time_point last_display_check{};

  // A new activation: the tick and miss counts, the last position and the display clock
  // start over.
  void activate(std::chrono::steady_clock::time_point now);
};

// The interval before the next tick: fast while the pointer moved lately, slow when it is
// still, and the display-check interval while nothing could be read for a while. `watched`:
// a live pointer watch nudges the thread when the pointer moves, so a still pointer waits at
// the display-check pace too.
std::chrono::milliseconds poll_interval(const PollState& state, bool watched = false);
// The wait the thread takes before its next pass: `poll_interval`, or none (sleep until
// woken) while there is no display server, when nothing could be read whatever the pace.
std::optional<std::chrono::milliseconds> next_wait(const PollState& state, bool display_reachable,
                                                   bool watched = false);
// Whether a wait this long rests: a nudge ends it (IslandControl::wait_tick).
bool resting_wait(std::chrono::milliseconds wait);

// What one tick read.
struct TickInput {
  double pointer_x = 0;  // physical screen pixels
  double pointer_y = 0;
  bool left_down = false;
  std::int32_t window_x = 0;  // the island window's outer position, physical
  std::int32_t window_y = 0;
  double scale = 1.0;         // the island window's scale factor
  IslandRect rect;
  bool collapsed = false;
  bool click_through = false;
};

// What the tick decided.
struct TickOutput {
  double cursor_x = 0;  // the pointer in island coordinates (logical)
  double cursor_y = 0;
  bool moved = false;             // emit "cursor"
  bool revoke_drop_targets = false;  // the button just went down
  std::optional<bool> set_click_through;  // a new click-through state to store and ask for
};

// Evaluates one tick and advances `state` (tick count, last position, press point, button);
// the miss count starts over.
TickOutput poll_tick(PollState& state, const TickInput& in);

// The display watch: whether "screen-changed" is due; stores the new snapshot.
bool display_changed(PollState& state, const DisplaySnapshot& now);

// Runs the poll on a thread of its own until `stop`, resting on the desktop's pointer watch
// while that is live.
class CursorPoll {
 public:
  static std::unique_ptr<CursorPoll> start(const Desktop& d);
  ~CursorPoll();  // stops
  void stop();
  // Whether the pointer watch is live (the poll rests while the pointer is still).
  bool watched() const;

 private:
  explicit CursorPoll(const Desktop& d);
  void run();
  const Desktop& desktop_;
  std::shared_ptr<IslandControl> island_;
  std::unique_ptr<platform::PointerActivityWatch> watch_;  // null: none could be opened
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One pass of the thread at `now`, after its wait: the display watch when it is due, then
// the tick. Returns the wait before the next pass (`poll_interval` with `watched`).
std::chrono::milliseconds run_poll_pass(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now,
                                        bool watched = false);
// One tick against the desktop (exposed for tests): reads the window, the pointer and the
// rectangle, applies the decision and emits. Returns false when a query failed and the tick
// was skipped; that counts as a miss and leaves the tick count alone.
bool run_poll_tick(const Desktop& d, PollState& state);
// The same tick with the pointer as a joint reading with the display list gave it.
bool run_poll_tick(const Desktop& d, PollState& state, std::optional<platform::PointerState> pointer);
// The display watch against the desktop, reading the displays itself or from a joint reading.
void run_display_watch(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now);
void run_display_watch(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now,
                       const platform::DisplaySource::Reading& reading);
// Drops the drop targets of the island and settings web views (a record on the window).
void revoke_webview_drop_targets(const Desktop& d);

}  // namespace qv::shell::desktop
