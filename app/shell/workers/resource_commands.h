#pragma once
// The resource commands of the settings and workspace windows: `resources_snapshot` (the
// program's process tree and its heavy engines as they stand) and `resources_release`
// (unload speech, close a companion's bot browser, put its bot computer to sleep, stop its
// bot phone).
//
// The engines are the ports of `ports.h`, found at each call; a port nobody manages reads as
// "nothing running" (no engine loaded, empty lists).
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"
#include "app/shell/resources/resources.h"
#include "app/shell/workers/ports.h"

namespace qv::shell::workers {

// The managed state of the resource commands: the snapshot tables.
class ResourceState {
 public:
  resources::SnapshotTables& tables() { return tables_; }

 private:
  resources::SnapshotTables tables_;  // locks inside
};

inline constexpr std::string_view kResourcesWindowRefusal = "Only Settings reads resource use.";
inline constexpr std::string_view kUnknownEngine = "Unknown engine.";
inline constexpr std::string_view kNoBotComputers = "This build has no bot computers to put to sleep.";
inline constexpr std::uint64_t kSpeechReleaseAfterSeconds = 300;

// Only the "settings" and "workspace" windows, byte for byte.
Result<void> require_resources_window(std::string_view label);

Task<Result<OrderedJson>> resources_snapshot(const ipc::Caller& caller);
Task<Result<void>> resources_release(const ipc::Caller& caller, std::string kind, std::string id);

// Registers `resources_snapshot` and `resources_release` (arguments "kind", "id").
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::shell::workers
