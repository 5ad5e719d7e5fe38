#pragma once
// The status snapshot the settings page shows: the consent revision and policy, one entry
// per harness, the newest memories and audit entries. Built on demand, never kept.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

class Runtime;

struct SnapshotMemory {
  std::int64_t id = 0;
  std::string harness_id, project_id, organization, session_id, source, category, text;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;
  std::uint32_t version = 0;
  std::optional<std::int64_t> supersedes;
  bool active = false;
};

struct SnapshotAuditEntry {
  std::int64_t at = 0;
  std::string harness_id, operation, status, detail;
};

struct SharedMemorySnapshot {
  std::uint64_t revision = 0;
  Preferences preferences;
  std::vector<HarnessInfo> harnesses;
  std::vector<SnapshotMemory> memories;  // at most 500, newest update first
  std::vector<SnapshotAuditEntry> audit;  // at most 100, newest first
};

// Purges what has expired, then reads the snapshot, all under one hold of the store lock.
Result<SharedMemorySnapshot> shared_memory_status_report(Runtime& runtime);

OrderedJson harness_info_json(const HarnessInfo& harness);
OrderedJson preferences_json(const Preferences& preferences);
OrderedJson snapshot_to_json(const SharedMemorySnapshot& snapshot);

// Not the program's own harness, and enabled, connected and supported.
bool is_syncable_harness(const HarnessInfo& harness);

}  // namespace qv::shared_memory
