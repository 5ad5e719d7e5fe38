#pragma once
// Embeddings come from the settings page's local model. `embed_texts` sends the page
// `shared-memory-embed` {"id", "texts"} and waits for the answer the page gives with
// `shared_memory_embedding_result`, which `answer_embedding` checks and hands over. Both
// ends meet in the runtime's pending-request map.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/shared_memory/runtime.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

inline constexpr std::string_view kModelNotReady =
    "The local semantic model is not ready; lexical retrieval remains available.";

// The callers' waits.
inline constexpr std::chrono::milliseconds kChatQueryWait{450};
inline constexpr std::chrono::milliseconds kRecallWait{650};
inline constexpr std::chrono::milliseconds kExcerptWait{60'000};
inline constexpr std::chrono::milliseconds kSyncWait{120'000};

// Blocking: one vector per text, or the sentence why none came within `wait`. Never call
// it on an async task; `runtime_embed` is the async form.
Result<EmbeddingVectors> embed_texts(Runtime& runtime, ipc::EventSink* events, const std::vector<std::string>& texts,
                                     std::chrono::milliseconds wait);

// `embed_texts` with its wait on the caller's executor: no thread is held while the page
// is asked. The runtime's `EmbedWait` does not apply; the wait is a timer.
Task<Result<EmbeddingVectors>> await_embedding(Runtime& runtime, ipc::EventSink* events, std::vector<std::string> texts,
                                               std::chrono::milliseconds wait);

// `await_embedding`; "Shared memory is paused." while collection is paused.
Task<Result<EmbeddingVectors>> runtime_embed(Runtime& runtime, ipc::EventSink* events, AsyncRuntime& async,
                                             std::vector<std::string> texts, std::chrono::milliseconds wait);

// The page's answer to request `id`: decides the outcome and hands it to the requester
// once. An id nobody waits under (answered, timed out, never made) changes nothing.
void answer_embedding(Runtime& runtime, const std::string& id, const std::vector<std::vector<double>>& vectors,
                      const std::optional<std::string>& error);

}  // namespace qv::shared_memory
