#include "app/shell/module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/bots/browser_bots.h"
#include "app/bots/device_uses.h"
#include "app/bots/phone_sessions.h"
#include "app/computers/computers.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/meetings/transcript_windows.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/guide/guide_tool.h"
#include "app/shell/placement/placement.h"
#include "app/shell/workers/resource_commands.h"
#include "app/speech/native_speech.h"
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

// The speech engine, the bot computers and phones the person's resource release reads and puts
// to sleep, and the bot browsers it closes; the speech engine, the computers and the browsers
// are found at each call.
workers::ResourceEngines resource_engines(ipc::StateRegistry& state, AsyncRuntime* runtime) {
  workers::ResourceEngines engines;
  engines.speech = [&state] {
    workers::SpeechEngineStatus out;
    const auto* native = state.find<speech::NativeSpeech>();
    if (native == nullptr) return out;
    const auto s = native->status();
    out.loaded = s.loaded;
    out.model = s.model;
    out.gpu = s.gpu;
    if (s.idle_ms) out.idle_seconds = *s.idle_ms / 1000;
    out.released = s.released;
    return out;
  };
  engines.release_speech = [&state]() -> Result<void> {
    auto* native = state.find<speech::NativeSpeech>();
    return native == nullptr ? ok() : native->release();
  };
  engines.close_browser = [&state](std::string companion) -> Task<void> {
    if (auto* browsers = state.find<bots::BrowserBots>())
      browsers->close_browser(companion, "The person released the bot's browser.");
    co_return;
  };
  engines.computers = [&state] {
    std::vector<workers::DeviceEngineStatus> out;
    if (const auto* computers = state.find<computers::Computers>())
      for (const auto& r : computers->idle_readings())
        out.push_back({.id = r.companion_id,
                       .ready = false,
                       .idle_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(r.idle.count(), 0)),
                       .sleep_after_seconds = static_cast<std::uint64_t>(r.limit.count())});
    return out;
  };
  engines.phones = [&state] {
    std::vector<workers::DeviceEngineStatus> out;
    const auto* uses = state.find<bots::DeviceUses>();
    for (const auto& r : bots::phone_readings())
      out.push_back({.id = r.companion_id,
                     .ready = r.ready,
                     .idle_seconds = static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(r.idle).count()),
                     .sleep_after_seconds = uses != nullptr ? uses->phone_idle_limit_secs(r.companion_id) : bots::kPhoneIdleSecs});
    return out;
  };
  engines.stop_phone = [runtime](std::string companion) -> Task<void> {
    co_await bots::kill_emulator_via_console(runtime, std::move(companion));
  };
  engines.sleep_computer = [&state](std::string companion) -> Task<Result<void>> {
    auto* computers = state.find<computers::Computers>();
    if (computers == nullptr) co_return fail(std::string(workers::kNoBotComputers));
    Result<void> slept = co_await computers->release(std::move(companion));
    co_return slept;
  };
  return engines;
}

}  // namespace

void install(extension::Modules& m) {
  auto& state = m.state();
  m.manage(std::shared_ptr<meetings::TranscriptWindows>(std::make_shared<DesktopTranscriptWindows>(state)));
  m.require<vault::SecureLoginPending>().set_window(std::make_shared<DesktopSignInWindow>(state));
  m.require<workers::ResourceState>().set_engines(resource_engines(state, m.runtime()));
  m.add_family(guide::guide_tool_family());
}

}  // namespace qv::shell
