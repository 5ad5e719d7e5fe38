#pragma once
// The consent checks of shared-memory work that runs for a harness, and the backfill that
// gives a harness's memories their missing vectors.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/shared_memory/runtime.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

inline constexpr std::string_view kConsentMoved = "Shared memory consent changed; pending work was cancelled.";

// Equal revisions, or the sentence that cancels work begun under another consent.
Result<void> ensure_consent_revision(std::uint64_t noted, std::uint64_t current);

// The harness's transcript folders when collection is allowed for it (and in the background,
// and for its history, when those are asked for); else the sentence why not.
Result<std::vector<std::string>> require_harness_consent(const Preferences& preferences, std::string_view harness_id,
                                                         bool background, bool history);

// Texts to vectors, one per text, or the sentence why none.
using Embedder = std::function<Result<EmbeddingVectors>(const std::vector<std::string>&)>;

// `embed_texts` with the sync's wait.
Result<EmbeddingVectors> embed_for_sync(Runtime& runtime, ipc::EventSink* events, const std::vector<std::string>& texts);

// Gives the harness's consented memories without a vector one, newest first, at most 512 per
// call in batches of 32. The store lock is not held while `embed` runs; the consent revision
// noted at the start is checked before each batch, before its writes and before its commit.
// Batches stored before a failure stay stored.
Result<void> backfill_shared_vectors(Runtime& runtime, std::string_view harness_id, std::uint64_t consent_revision,
                                     const Embedder& embed);

}  // namespace qv::shared_memory
