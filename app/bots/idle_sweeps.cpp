/*
 * Runs two endless loops that wait 30 seconds and then close browsers or stop phones past the idle
 * limit their use counts give.
 */
#include "app/bots/idle_sweeps.h"

#include <chrono>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/bots/browser_bots.h"
#include "app/bots/device_uses.h"
#include "app/bots/phone_sessions.h"

namespace qv::bots {

Task<void> sweep_idle_browsers(BrowserBots& bots, const DeviceUses& uses) {
  for (;;) {
    co_await sleep_for(std::chrono::seconds(30));
    bots.close_idle([&uses](const std::string& key) { return uses.browser_idle_limit_secs(key); });
  }
}

Task<void> sweep_idle_phones(AsyncRuntime* runtime, const DeviceUses& uses) {
  for (;;) {
    co_await sleep_for(std::chrono::seconds(30));
    const auto limit = [&uses](std::string_view companion) { return uses.phone_idle_limit_secs(companion); };
    std::vector<std::string> idle = idle_phones(std::chrono::steady_clock::now(), limit);
    // Stops are awaited one after another, so the next 30-second wait begins only when the last
    // has ended.
    for (std::string& companion : idle) co_await kill_emulator_via_console(runtime, std::move(companion));
  }
}

}  // namespace qv::bots
