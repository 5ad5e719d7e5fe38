#include "app/shell/desktop/cursor_poll.h"

#include <pthread.h>

#include <cmath>
#include <cstring>

#include "app/core/log.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/placement/placement.h"

namespace qv::shell::desktop {

namespace {
constexpr std::string_view kIsland = "island";
constexpr double kNearMargin = 6.0;
constexpr double kDragMargin = 40.0;
constexpr double kDragDistance = 4.0;
}  // namespace

bool same_snapshot(const DisplaySnapshot& a, const DisplaySnapshot& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         std::memcmp(&a.scale_factor, &b.scale_factor, sizeof(double)) == 0;
}

void PollState::activate(std::chrono::steady_clock::time_point now) {
  ticks = 0;
  missed = 0;
  last_x = std::numeric_limits<double>::lowest();
  last_y = std::numeric_limits<double>::lowest();
  last_display_check = now;
}

std::chrono::milliseconds poll_interval(const PollState& state, bool watched) {
  if (state.missed >= kMissedTicks) return kDisplayCheckInterval;
  if (state.ticks < kFastTicks) return kFastInterval;
  return watched ? kDisplayCheckInterval : kSlowInterval;
}

std::optional<std::chrono::milliseconds> next_wait(const PollState& state, bool display_reachable, bool watched) {
  if (!display_reachable) return std::nullopt;
  return poll_interval(state, watched);
}

bool resting_wait(std::chrono::milliseconds wait) { return wait > kSlowInterval; }

TickOutput poll_tick(PollState& state, const TickInput& in) {
  TickOutput out;
  state.missed = 0;
  const double scale = in.scale;
  out.cursor_x = (in.pointer_x - static_cast<double>(in.window_x)) / scale;
  out.cursor_y = (in.pointer_y - static_cast<double>(in.window_y)) / scale;
  const double cx = out.cursor_x, cy = out.cursor_y;

  out.moved = std::fabs(cx - state.last_x) >= 1.0 || std::fabs(cy - state.last_y) >= 1.0;
  if (out.moved) {
    state.last_x = cx;
    state.last_y = cy;
  }

  const IslandRect& r = in.rect;
  auto within = [&](double margin) {
    return r.x - margin <= cx && cx <= r.x + r.width + margin && r.y - margin <= cy && cy <= r.y + r.height + margin;
  };
  const bool near = r.width > 0 && within(kNearMargin);

  bool capture = near;
  if (in.left_down) {
    if (!state.button_was_down) {
      out.revoke_drop_targets = true;
      state.press_x = cx;
      state.press_y = cy;
    }
    state.ticks = 0;
    const double distance = std::hypot(cx - state.press_x, cy - state.press_y);
    capture = near || (r.width > 0 && distance >= kDragDistance && within(kDragMargin));
  } else {
    if (out.moved)
      state.ticks = 0;
    else if (state.ticks != std::numeric_limits<std::uint32_t>::max())
      ++state.ticks;
  }

  if (capture) {
    if (in.click_through) out.set_click_through = false;
  } else {
    const bool wanted = !in.collapsed;
    if (in.click_through != wanted) out.set_click_through = wanted;
  }
  state.button_was_down = in.left_down;
  return out;
}

bool display_changed(PollState& state, const DisplaySnapshot& now) {
  if (!state.display) {
    state.display = now;
    return false;
  }
  if (same_snapshot(*state.display, now)) return false;
  state.display = now;
  return true;
}

void revoke_webview_drop_targets(const Desktop& d) {
  for (std::string_view label : {std::string_view("island"), std::string_view("settings")})
    d.windows().set_flag(label, "drop-targets-revoked", true);
}

namespace {

// One tick with the pointer `read` gives.
template <class ReadPointer>
bool tick(const Desktop& d, PollState& state, ReadPointer read) {
  auto skipped = [&state] {
    if (state.missed != std::numeric_limits<std::uint32_t>::max()) ++state.missed;
    return false;
  };
  auto window = d.windows().get(kIsland);
  if (!window) return skipped();
  const double scale = window_scale(d, *window).value_or(1.0);
  const std::optional<platform::PointerState> pointer = read();
  if (!pointer) return skipped();

  TickInput in{.pointer_x = pointer->x,
               .pointer_y = pointer->y,
               .left_down = pointer->left,
               .window_x = window->x,
               .window_y = window->y,
               .scale = scale,
               .rect = d.island().rect(),
               .collapsed = d.island().collapsed.load(),
               .click_through = d.island().click_through.load()};
  const TickOutput out = poll_tick(state, in);

  if (out.revoke_drop_targets) d.post_to_main([&d] { revoke_webview_drop_targets(d); });
  if (out.set_click_through) {
    d.island().click_through.store(*out.set_click_through);
    d.windows().set_ignore_cursor(kIsland, *out.set_click_through);
  }
  if (out.moved) d.events().emit_all("cursor", Json{{"x", out.cursor_x}, {"y", out.cursor_y}});
  return true;
}

void watch_display(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now,
                   const std::optional<platform::DisplayInfo>& display) {
  state.last_display_check = now;
  if (!display) return;
  DisplaySnapshot snap{display->x, display->y, display->width, display->height, display->scale_factor};
  if (display_changed(state, snap)) {
    append_app_log("display layout changed \u2014 repositioning");
    d.events().emit_to(kIsland, "screen-changed", Json(nullptr));
  }
}

}  // namespace

bool run_poll_tick(const Desktop& d, PollState& state) {
  return tick(d, state, [&d] { return d.displays().pointer(); });
}

bool run_poll_tick(const Desktop& d, PollState& state, std::optional<platform::PointerState> pointer) {
  return tick(d, state, [&pointer] { return pointer; });
}

void run_display_watch(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now) {
  watch_display(d, state, now, resolve_display(d, d.screen_setting()));
}

void run_display_watch(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now,
                       const platform::DisplaySource::Reading& reading) {
  std::optional<platform::DisplayInfo> display;
  if (reading.displays) display = placement::select_display(*reading.displays, reading.pointer, d.screen_setting());
  watch_display(d, state, now, display);
}

std::chrono::milliseconds run_poll_pass(const Desktop& d, PollState& state, std::chrono::steady_clock::time_point now,
                                        bool watched) {
  if (now - state.last_display_check >= kDisplayCheckInterval) {
    // The display list and the pointer in one round trip to the server where it can.
    const auto reading = d.displays().displays_and_pointer();
    run_display_watch(d, state, now, reading);
    run_poll_tick(d, state, reading.pointer);
  } else {
    run_poll_tick(d, state);
  }
  return poll_interval(state, watched);
}

// ---- the thread ----

CursorPoll::CursorPoll(const Desktop& d) : desktop_(d), island_(d.island_ref()) {
  // A burst of pointer events nudges at most once per fast tick.
  watch_ = d.watch_pointer([island = island_] { island->nudge(); }, kFastInterval);
}

bool CursorPoll::watched() const { return watch_ && watch_->live(); }

std::unique_ptr<CursorPoll> CursorPoll::start(const Desktop& d) {
  std::unique_ptr<CursorPoll> poll(new CursorPoll(d));
  poll->thread_ = std::thread([p = poll.get()] { p->run(); });
  return poll;
}

CursorPoll::~CursorPoll() { stop(); }

void CursorPoll::stop() {
  stopping_.store(true);
  island_->shut_down();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CursorPoll::run() {
  // Named so that the process's threads tell which one wakes.
  pthread_setname_np(pthread_self(), "cursor-poll");
  PollState state;
  while (!stopping_.load()) {
    // Pointer activity only matters while the poll runs.
    if (watch_) watch_->pause(true);
    if (!island_->wait_until_polling()) return;
    if (watch_) watch_->pause(false);
    state.activate(std::chrono::steady_clock::now());
    std::optional<std::chrono::milliseconds> wait = poll_interval(state, watched());
    while (!stopping_.load()) {
      if (!(wait ? island_->wait_tick(*wait, resting_wait(*wait)) : island_->wait_woken())) break;
      run_poll_pass(desktop_, state, std::chrono::steady_clock::now());
      wait = next_wait(state, desktop_.displays().reachable(), watched());
    }
    if (island_->is_shut_down()) return;
  }
}

}  // namespace qv::shell::desktop
