#pragma once
// What the executor tests hand a call in place of this session's X11 sources and the real
// clock: a desktop, screen and clipboard of their own choosing, and a clock only the waits
// move.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "app/async/time_source.h"
#include "app/computer_use/desk.h"

namespace qv::computer_use {

class GivenDesk final : public DeskSources {
 public:
  using Screen = std::function<Result<std::unique_ptr<platform::ScreenCapture>>()>;
  // Without a clipboard, opening one fails and text is typed.
  GivenDesk(std::shared_ptr<platform::DesktopPlatform> desktop, Screen screen,
            std::shared_ptr<platform::Clipboard> clipboard = nullptr)
      : desktop_(std::move(desktop)), screen_(std::move(screen)), clipboard_(std::move(clipboard)) {}

  Result<std::shared_ptr<platform::DesktopPlatform>> desktop() const override { return desktop_; }
  Result<std::unique_ptr<platform::ScreenCapture>> screen() const override { return screen_(); }
  Result<std::shared_ptr<platform::Clipboard>> clipboard() const override {
    if (!clipboard_) return Error("There is no clipboard here.");
    return clipboard_;
  }

 private:
  std::shared_ptr<platform::DesktopPlatform> desktop_;
  Screen screen_;
  std::shared_ptr<platform::Clipboard> clipboard_;
};

// Starts at 0 ms; each wait moves it on by its length, then `on_wait` sees the wait.
class WaitClock final : public TimeSource {
 public:
  std::uint64_t unix_ms() const override { return static_cast<std::uint64_t>(ms_.load()); }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    wait(d);
    co_return;
  }
  void wait(std::chrono::nanoseconds d) const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    ms_ += ms.count();
    if (on_wait) on_wait(ms);
  }

  std::function<void(std::chrono::milliseconds)> on_wait;

 private:
  mutable std::atomic<std::int64_t> ms_{0};
};

}  // namespace qv::computer_use
