#pragma once
// Vectors for a companion's memory excerpts in the chat store (`memory_excerpt_vectors`),
// made by the settings page's model after a turn stored new excerpts. Best effort: only a
// failed write is logged, and excerpts left without a vector are taken by the next run.
//
// Thread safety: an async task; the chat store's lock is held (through `use`) only while the
// excerpts are read and while one batch is written, never across the embedding wait.

#include <functional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

inline constexpr std::size_t kExcerptVectorsPerRun = 64;
inline constexpr std::size_t kExcerptVectorBatch = 16;

// Runs `work` on the open chat store under its lock; the store's sentence when it is closed.
using UseChatStore = std::function<Result<void>(const std::function<Result<void>(Db&)>& work)>;

// False while no excerpt vector could be made: learning "off", or no semantic model enabled
// and running. Cheap; any thread.
bool excerpt_vectors_wanted(Runtime& runtime, std::string_view learning_mode);

// Up to 64 of the companion's newest excerpts without a vector of the current model get
// one, in batches of 16; `learning_mode` "off" does nothing. Ends silently when the model
// gives no vectors.
Task<void> embed_companion_excerpts(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, UseChatStore use,
                                    std::string companion_id, std::string learning_mode);

}  // namespace qv::shared_memory
