#include "app/shared_memory/commands.h"

#include "app/async/runtime.h"
#include "app/ipc/events.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/status.h"

namespace qv::shared_memory {
namespace {

Result<void> settings_only_shared_memory(const ipc::Caller& caller) {
  if (caller.label() == "settings" || caller.label() == "workspace") return ok();
  return fail(std::string(kSettingsOnly));
}

Task<Result<OrderedJson>> shared_memory_status(const ipc::Caller& caller, Runtime& runtime) {
  CO_RETURN_IF_ERROR(settings_only_shared_memory(caller));
  auto report = [&runtime] { return shared_memory_status_report(runtime); };
  try {
    auto snapshot = co_await caller.runtime().run_blocking(std::move(report));
    if (!snapshot) co_return std::move(snapshot).error();
    co_return snapshot_to_json(*snapshot);
  } catch (const std::exception&) {
    co_return fail("Shared-memory status could not run.");
  }
}

Task<Result<OrderedJson>> shared_memory_set_all_harnesses(const ipc::Caller& caller, Runtime& runtime, bool enabled,
                                                          std::uint64_t expected_revision) {
  CO_RETURN_IF_ERROR(settings_only_shared_memory(caller));
  auto body = [&runtime, enabled, expected_revision] {
    return switch_all_harnesses(runtime, enabled, expected_revision);
  };
  std::optional<Result<SharedMemorySnapshot>> switched;
  try {
    switched.emplace(co_await caller.runtime().run_blocking(std::move(body)));
  } catch (const std::exception&) {
    co_return fail("The shared-memory switch could not run.");
  }
  if (!*switched) co_return std::move(*switched).error();
  OrderedJson snapshot = snapshot_to_json(**switched);
  emit_shared_memory_changed(caller.events(), snapshot);
  if (enabled) {
    // The syncs follow in the background task; the answer does not wait for them.
    std::vector<std::string> syncable;
    for (const auto& h : (*switched)->harnesses)
      if (is_syncable_harness(h)) syncable.push_back(h.id);
    if (!syncable.empty()) runtime.request_syncs(syncable);
  }
  co_return snapshot;
}

}  // namespace

void emit_shared_memory_changed(ipc::EventSink& events, const OrderedJson& snapshot) {
  events.emit_all("shared-memory-changed", snapshot);
}

void register_commands(ipc::CommandRegistry& registry) {
  registry.async<&shared_memory_status>("shared_memory_status");
  registry.async<&shared_memory_set_all_harnesses>("shared_memory_set_all_harnesses", {"enabled", "expectedRevision"});
}

}  // namespace qv::shared_memory
