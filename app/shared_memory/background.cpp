#include "app/shared_memory/background.h"

#include "app/async/runtime.h"
#include "app/ipc/events.h"
#include "app/shared_memory/commands.h"
#include "app/shared_memory/discovery.h"
#include "app/shared_memory/harness_sync.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/status.h"

namespace qv::shared_memory {

void push_shared_memory_status(Runtime& runtime, ipc::EventSink& events) {
  auto snapshot = shared_memory_status_report(runtime);
  if (snapshot) emit_shared_memory_changed(events, snapshot_to_json(*snapshot));
}

Task<void> run_shared_memory_runtime(Runtime& runtime, ipc::EventSink* events, AsyncRuntime& async,
                                     std::chrono::steady_clock::duration every) {
  for (;;) {
    auto preferences = runtime.preferences();
    if (!preferences) co_return;
    if (preferences->enabled && preferences->all_harnesses) {
      // A harness installed since gets its standard folders, counted in this same tick.
      auto adopt = [&runtime] { (void)adopt_standard_transcript_folders(runtime); };
      try {
        co_await async.run_blocking(std::move(adopt));
      } catch (const std::exception&) {
      }
      preferences = runtime.preferences();
      if (!preferences) co_return;
    }
    const std::uint64_t generation = runtime.generation();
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
    // Syncs a command asked for, then with background sync on every harness that takes part,
    // by id; a consent change meanwhile ends the walk.
    for (const auto& id : runtime.take_requested_syncs()) {
      auto job = [&runtime, events, id] { (void)sync_harness(runtime, events, id, false); };
      try {
        co_await async.run_blocking(std::move(job));
      } catch (const std::exception&) {
      }
    }
    if (sync_active) {
      for (const auto& [id, grant] : preferences->harnesses) {
        if (!grant.enabled || !grant.read_sessions || !grant.contribute) continue;
        if (id != kOwnHarness && grant.roots.empty()) continue;
        if (runtime.generation() != generation) break;
        auto job = [&runtime, events, id = id, generation] {
          if (runtime.generation() == generation) (void)sync_harness(runtime, events, id, true);
        };
        try {
          co_await async.run_blocking(std::move(job));
        } catch (const std::exception&) {
        }
      }
    }
    if (preferences->discovery || sync_active)
      co_await runtime.wait_for_wake(every);
    else
      co_await runtime.wait_for_wake();
  }
}

}  // namespace qv::shared_memory
