#pragma once
// One revision of one source (a transcript file or a live conversation) into the store:
// which turns are new or changed, their excerpts and extracted memories, their vectors,
// and in one transaction the memories with their origins and versions, the turns and the
// checkpoint. Takes the store lock itself, for short steps; never while extracting or
// waiting for vectors. Run it on a blocking worker thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/result.h"
#include "app/shared_memory/backfill.h"
#include "app/shared_memory/runtime.h"

namespace qv::shared_memory {

struct SourceTurn {
  std::string id;
  std::string role;
  std::string text;
  std::int64_t timestamp = 0;  // seconds, or ms from 100,000,000,000 on; 0 or less: none
};

struct SourceRevision {
  std::string harness_id;
  std::string session;
  std::string source;  // transcript path, or "live:..."
  std::string project_folder;
  std::string revision;
  std::vector<SourceTurn> turns;
  bool capture = true;
};

inline constexpr std::size_t kMaxSyncCandidates = 8'192;

Result<void> sync_source_revision(Runtime& runtime, const SourceRevision& revision, std::uint64_t expected_consent,
                                  const Embedder& embed);

// The folder's automatic project grant when automatic projects are on: the grant whose root
// is the folder, given the harness, or a new "auto-" grant; the policy is saved. None when
// automatic projects are off or the folder is no directory. Runs under the store lock.
Result<std::optional<ProjectPermission>> ensure_auto_project(Preferences& preferences, Db& db,
                                                             const std::string& harness_id, const std::string& folder);

}  // namespace qv::shared_memory
