#pragma once
// The bot browsers' and phones' idle sweeps, each a loop that runs until the program stops.

#include "app/async/task.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::bots {

class BrowserBots;
class DeviceUses;

// Every 30 seconds, closes the browsers unused past their idle limit.
Task<void> sweep_idle_browsers(BrowserBots& bots, const DeviceUses& uses);
// Every 30 seconds, stops the phones idle past their limit; `runtime` may be null.
Task<void> sweep_idle_phones(AsyncRuntime* runtime, const DeviceUses& uses);

}  // namespace qv::bots
