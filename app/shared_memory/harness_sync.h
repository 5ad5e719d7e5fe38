#pragma once
// The sync of one coding agent's authorized transcripts into the shared memory, and the
// audit of a failed harness operation. A sync reads and parses every new or changed
// transcript first, storing nothing; any doubt there ends it with one sentence. Then each
// complete transcript that is still unchanged is stored, and the transcripts that have
// gone are forgotten, in one transaction. Run it on a blocking worker thread: the store
// lock is taken only for short steps, never around file reads.

#include <string_view>

#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

inline constexpr std::string_view kParseError = "Could not parse the authorized harness sources safely.";
inline constexpr std::string_view kAlreadySyncing = "This harness is already syncing.";

// Syncs the harness, audits a failure, and pushes the status to the settings window (when
// `events` is given). Fails with the store's opening failure without either.
Result<void> sync_harness(Runtime& runtime, ipc::EventSink* events, std::string_view harness_id, bool background);

// Records a failed operation: harness id and operation kept only when plain, the detail a
// fixed sentence chosen from the error, never a path or content. Failures are dropped.
void check_shared_memory_operation(Runtime& runtime, std::string_view harness_id, std::string_view operation,
                                   std::string_view error);

}  // namespace qv::shared_memory
