#include "app/shell/module.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/meetings/transcript_windows.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/placement/placement.h"
#include "app/vault/secure_login.h"

namespace qv::shell {

namespace {

// The meetings commands reach the windows through the desktop, once it has started.
class DesktopTranscriptWindows : public meetings::TranscriptWindows {
 public:
  explicit DesktopTranscriptWindows(ipc::StateRegistry& state) : state_(state) {}
  bool exists(std::string_view label) const override {
    auto* d = desktop();
    return d != nullptr && desktop::window_exists(*d, label);
  }
  Result<void> unminimize(std::string_view label) override {
    return done(desktop(), label, [&](desktop::Desktop& d) {
      return d.windows().set_flag(label, desktop::kFlagMinimized, false);
    });
  }
  Result<void> show(std::string_view label) override {
    return done(desktop(), label, [&](desktop::Desktop& d) { return d.windows().show(label); });
  }
  Result<void> focus(std::string_view label) override {
    return done(desktop(), label, [&](desktop::Desktop& d) { return d.windows().focus(label); });
  }
  void place_on_display(std::string_view label) override {
    if (auto* d = desktop()) desktop::place_window_on_display(*d, label);
  }
  void wake(std::string_view label) override {
    if (auto* d = desktop()) desktop::set_webview_rest(*d, label, false);
  }

 private:
  desktop::Desktop* desktop() const { return state_.find<desktop::Desktop>(); }
  template <class F>
  static Result<void> done(desktop::Desktop* d, std::string_view label, F&& step) {
    if (d == nullptr || !step(*d)) return fail(fmt::format("{} window is not available.", label));
    return ok();
  }
  ipc::StateRegistry& state_;
};

// The sign-in window of the secure sign-in, reached through the desktop once it has started.
class DesktopSignInWindow : public vault::SignInWindow {
 public:
  explicit DesktopSignInWindow(ipc::StateRegistry& state) : state_(state) {}
  bool exists() const override {
    auto* d = desktop();
    return d != nullptr && desktop::window_exists(*d, kLabel);
  }
  void show(int width, int height) override {
    auto* d = desktop();
    if (d == nullptr) return;
    if (auto display = desktop::resolve_display(*d, d->screen_setting())) {
      const auto w = static_cast<std::uint32_t>(std::lround(width * display->scale_factor));
      const auto h = static_cast<std::uint32_t>(std::lround(height * display->scale_factor));
      if (auto at = placement::place_on_display(*display, {w, h}, std::nullopt))
        d->windows().set_bounds(kLabel, at->x, at->y, static_cast<int>(w), static_cast<int>(h));
    }
    desktop::set_webview_rest(*d, kLabel, false);
    d->windows().show(kLabel);
    d->windows().focus(kLabel);
  }
  void hide_to_rest() override {
    if (auto* d = desktop()) desktop::hide_window_to_rest(*d, kLabel);
  }

 private:
  static constexpr std::string_view kLabel = "secure-login";
  desktop::Desktop* desktop() const { return state_.find<desktop::Desktop>(); }
  ipc::StateRegistry& state_;
};

}  // namespace

void install(extension::Modules& m) {
  auto& state = m.state();
  m.manage(std::shared_ptr<meetings::TranscriptWindows>(std::make_shared<DesktopTranscriptWindows>(state)));
  m.require<vault::SecureLoginPending>().set_window(std::make_shared<DesktopSignInWindow>(state));
}

}  // namespace qv::shell
