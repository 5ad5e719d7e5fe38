#include "app/shell/module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/background/start_queue.h"
#include "app/bots/browser_bots.h"
#include "app/bots/device_uses.h"
#include "app/bots/phone_sessions.h"
#include "app/computers/computers.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/meetings/transcript_windows.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/guide/guide_tool.h"
#include "app/shell/interface/ports.h"
#include "app/shell/placement/placement.h"
#include "app/shell/workers/ports.h"
#include "app/shell/workers/resource_commands.h"
#include "app/speech/diarization_worker.h"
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

// The engines the person's resource release reads and frees, each found at every call.
class NativeSpeechEngine : public workers::SpeechEngine {
 public:
  explicit NativeSpeechEngine(ipc::StateRegistry& state) : state_(state) {}
  workers::SpeechEngineStatus status() const override {
    workers::SpeechEngineStatus out;
    const auto* native = state_.find<speech::NativeSpeech>();
    if (native == nullptr) return out;
    const auto s = native->status();
    out.loaded = s.loaded;
    out.model = s.model;
    out.gpu = s.gpu;
    if (s.idle_ms) out.idle_seconds = *s.idle_ms / 1000;
    out.released = s.released;
    return out;
  }
  Result<void> release() override {
    auto* native = state_.find<speech::NativeSpeech>();
    return native == nullptr ? ok() : native->release();
  }
  bool diarization() const override { return speech::diarizer_registered(); }

 private:
  ipc::StateRegistry& state_;
};

class BotBrowserEngines : public workers::BrowserEngines {
 public:
  explicit BotBrowserEngines(ipc::StateRegistry& state) : state_(state) {}
  Task<std::vector<workers::BrowserEngineStatus>> running() const override {
    std::vector<workers::BrowserEngineStatus> out;
    const auto* browsers = state_.find<bots::BrowserBots>();
    if (browsers == nullptr) co_return out;
    const auto* uses = state_.find<bots::DeviceUses>();
    const std::int64_t now = browsers->now();
    for (auto& listed : browsers->listed_browsers()) {
      workers::BrowserEngineStatus one;
      if (listed.running)
        one.idle_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(now - listed.last_use_ms, 0) / 1000);
      one.quit_after_seconds = uses != nullptr ? uses->browser_idle_limit_secs(listed.key) : 0;
      one.id = std::move(listed.key);
      one.state = listed.running ? "running" : "starting";
      out.push_back(std::move(one));
    }
    co_return out;
  }
  Task<void> close(std::string companion) override {
    if (auto* browsers = state_.find<bots::BrowserBots>())
      browsers->close_browser(companion, "The browser was closed from Settings.");
    co_return;
  }

 private:
  ipc::StateRegistry& state_;
};

class BotComputerEngines : public workers::ComputerEngines {
 public:
  explicit BotComputerEngines(ipc::StateRegistry& state) : state_(state) {}
  std::vector<workers::DeviceEngineStatus> readings() const override {
    std::vector<workers::DeviceEngineStatus> out;
    if (const auto* computers = state_.find<computers::Computers>())
      for (const auto& r : computers->idle_readings())
        out.push_back({.id = r.companion_id,
                       .ready = false,
                       .idle_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(r.idle.count(), 0)),
                       .sleep_after_seconds = static_cast<std::uint64_t>(r.limit.count())});
    return out;
  }
  Task<Result<void>> sleep(std::string companion) override {
    auto* computers = state_.find<computers::Computers>();
    if (computers == nullptr) co_return fail(std::string(workers::kNoBotComputers));
    Result<void> slept = co_await computers->release(std::move(companion));
    co_return slept;
  }

 private:
  ipc::StateRegistry& state_;
};

class BotPhoneEngines : public workers::PhoneEngines {
 public:
  BotPhoneEngines(ipc::StateRegistry& state, AsyncRuntime* runtime) : state_(state), runtime_(runtime) {}
  std::vector<workers::DeviceEngineStatus> readings() const override {
    std::vector<workers::DeviceEngineStatus> out;
    const auto* uses = state_.find<bots::DeviceUses>();
    for (const auto& r : bots::phone_readings())
      out.push_back({.id = r.companion_id,
                     .ready = r.ready,
                     .idle_seconds = static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(r.idle).count()),
                     .sleep_after_seconds = uses != nullptr ? uses->phone_idle_limit_secs(r.companion_id) : bots::kPhoneIdleSecs});
    return out;
  }
  Task<void> stop(std::string companion) override {
    co_await bots::kill_emulator_via_console(runtime_, std::move(companion));
  }

 private:
  ipc::StateRegistry& state_;
  AsyncRuntime* runtime_;
};

// A save's moves of the windows, through the desktop once it has started.
class DesktopWindowPlacement : public interface::WindowPlacement {
 public:
  explicit DesktopWindowPlacement(ipc::StateRegistry& state) : state_(state) {}
  void reposition_windows(const std::string& screen) override {
    if (auto* d = state_.find<desktop::Desktop>()) desktop::reposition_windows(*d, screen);
  }

 private:
  ipc::StateRegistry& state_;
};

// A save's start of the queued background tasks, through the program's start queue.
class BackgroundQueuedTaskStarts : public interface::QueuedTaskStarts {
 public:
  explicit BackgroundQueuedTaskStarts(ipc::StateRegistry& state) : state_(state) {}
  void start_queued(ipc::EventSink& events) override {
    auto* starts = state_.find<background::StartQueue>();
    if (starts == nullptr) return;
    background::start_queued_background_tasks(*starts, {&events});
  }

 private:
  ipc::StateRegistry& state_;
};

}  // namespace

void install(extension::Modules& m) {
  auto& state = m.state();
  m.manage(std::shared_ptr<meetings::TranscriptWindows>(std::make_shared<DesktopTranscriptWindows>(state)));
  m.require<vault::SecureLoginPending>().set_window(std::make_shared<DesktopSignInWindow>(state));
  m.manage<workers::SpeechEngine>(std::make_shared<NativeSpeechEngine>(state));
  m.manage<workers::BrowserEngines>(std::make_shared<BotBrowserEngines>(state));
  m.manage<workers::ComputerEngines>(std::make_shared<BotComputerEngines>(state));
  m.manage<workers::PhoneEngines>(std::make_shared<BotPhoneEngines>(state, m.runtime()));
  m.manage<interface::WindowPlacement>(std::make_shared<DesktopWindowPlacement>(state));
  m.manage<interface::QueuedTaskStarts>(std::make_shared<BackgroundQueuedTaskStarts>(state));
  m.add_family(guide::guide_tool_family());
}

}  // namespace qv::shell
