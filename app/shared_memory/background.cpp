#include "app/shared_memory/background.h"

#include "app/async/runtime.h"
#include "app/ipc/events.h"
#include "app/shared_memory/discovery.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/status.h"

namespace qv::shared_memory {

void push_shared_memory_status(Runtime& runtime, ipc::EventSink& events) {
  auto snapshot = shared_memory_status_report(runtime);
  if (snapshot) events.emit_to("settings", "shared-memory-changed", snapshot_to_json(*snapshot));
}

Task<void> run_shared_memory_runtime(Runtime& runtime, ipc::EventSink* events, AsyncRuntime& async,
                                     std::chrono::steady_clock::duration every) {
  for (;;) {
    auto preferences = runtime.preferences();
    if (!preferences) co_return;
    const bool sync_active = preferences->enabled && preferences->background_sync && !preferences->paused;
    if (preferences->discovery && events != nullptr) {
      // A failed discovery leaves the last one standing; the status goes out either way.
      auto push = [&runtime, events] {
        (void)discover_harness_installations(runtime);
        push_shared_memory_status(runtime, *events);
      };
      try {
        co_await async.run_blocking(std::move(push));
      } catch (const std::exception&) {
        // A failed step leaves the tick to go on.
      }
    }
    if (preferences->discovery || sync_active)
      co_await runtime.wait_for_wake(every);
    else
      co_await runtime.wait_for_wake();
  }
}

}  // namespace qv::shared_memory
