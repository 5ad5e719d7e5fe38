/*
 * Gives a test a Desktop whose windows, displays, settings, events, main thread and clock it can
 * script or read back. The constructor collects these in a DesktopParts, lets the test's callback
 * change them, then moves the result into the Desktop. Tests call into the Desktop and inspect the
 * window records, the shared settings or the sink, whose helpers work under its mutex because
 * runtime tasks may emit meanwhile. Posted work runs inline on the posting thread, and sleeps are
 * cut to a thousandth.
 */
#pragma once
// A Desktop over real window records, a scripted display source, the live settings in temp
// folders and a recording event sink.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/async/runtime.h"
#include "app/platform/displays.h"
#include "app/settings/settings.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/windows.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::desktop::testing {

inline platform::DisplayInfo display(std::string name, int x, int y, unsigned w, unsigned h, double scale = 1.0,
                                     bool primary = false) {
  platform::DisplayInfo d;
  if (!name.empty()) d.name = std::move(name);
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  // The work area is the full display, so expected positions follow from the display's size with
  // no taskbar to subtract.
  d.work_area = {x, y, w, h};
  d.scale_factor = scale;
  d.primary = primary;
  return d;
}

// Runs posted work inline and counts it; keeps the exit codes asked for.
struct InlineMainThread final : MainThread {
  void post(std::function<void()> fn) override {
    ++posted;
    fn();
  }
  void request_exit(int code) override { exit_codes.push_back(code); }
  std::atomic<int> posted{0};
  std::vector<int> exit_codes;
};

// A snooze second lasts a millisecond here.
struct ShortSnoozes final : TimeSource {
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return system_time().steady(); }
  // A 60 s sleep takes 60 ms, while the two clocks above keep real time.
  Task<void> sleep(std::chrono::nanoseconds d) const override { return sleep_for(d / 1000); }
  void wait(std::chrono::nanoseconds d) const override { system_time().wait(d / 1000); }
};

struct DesktopFixture {
  explicit DesktopFixture(settings::Settings initial = settings::default_settings(),
                          std::function<void(DesktopParts&)> adjust = {})
      : runtime(2, 1) {
    displays = std::make_shared<platform::ScriptedDisplaySource>();
    displays->set_displays({display("DP-1", 0, 0, 1920, 1080, 1.0, true)});
    windows = std::make_shared<shell::Windows>();
    shared = std::make_shared<settings::Shared>(std::move(initial));
    DesktopParts parts;
    parts.windows = windows;
    parts.displays = displays;
    parts.shared = shared;
    parts.events = &sink;
    parts.runtime = &runtime;
    parts.main_thread = main_thread;
    parts.time = &snoozes;
    if (adjust) adjust(parts);
    // The callback may have put in another registry; without this line, which has to precede the
    // move, tests would inspect one the Desktop does not use.
    windows = parts.windows;
    desktop = std::make_unique<Desktop>(std::move(parts));
  }
  // Runs before any member is destroyed, so the runtime is told to stop while the Desktop, sink
  // and time source still exist.
  ~DesktopFixture() { runtime.stop(); }

  std::vector<std::string> event_names() {
    std::lock_guard lock(sink.mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink.events) out.push_back(name);
    return out;
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(sink.mu);
    return sink.events;
  }
  void clear_events() {
    std::lock_guard lock(sink.mu);
    sink.events.clear();
  }
  // Waits until `pred` holds or the deadline passes.
  bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check catches a condition that came true during the final sleep, and makes a zero
    // limit test once.
    return pred();
  }
  int count(const std::string& name) {
    int n = 0;
    for (const auto& e : event_names()) n += e == name ? 1 : 0;
    return n;
  }

  test::TempAppDirs dirs;
  AsyncRuntime runtime;
  test::RecordingSink sink;
  std::shared_ptr<platform::ScriptedDisplaySource> displays;
  std::shared_ptr<shell::Windows> windows;
  std::shared_ptr<settings::Shared> shared;
  ShortSnoozes snoozes;
  std::shared_ptr<InlineMainThread> main_thread = std::make_shared<InlineMainThread>();
  // These references bind to the object made above, so main_thread has to stay declared before
  // them.
  std::atomic<int>& posted = main_thread->posted;
  std::vector<int>& exit_codes = main_thread->exit_codes;
  std::unique_ptr<Desktop> desktop;
};

}  // namespace qv::shell::desktop::testing
