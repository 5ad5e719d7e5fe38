#pragma once
// Retrieval into turns: one prompt becomes one compact JSON document of memories marked as
// untrusted data, within a byte budget, or the empty text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/shared_memory/shared_memory.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

inline constexpr std::size_t kRecallPromptChars = 2'000;
inline constexpr std::size_t kMaxRecallBudget = 8'000;

// The document for the prompt, or "" when nothing may or should be offered. Takes the
// store lock itself for the whole retrieval; `now_ms` dates freshness and the touch.
Result<std::string> retrieve_shared_memories(Runtime& runtime, std::string_view harness_id, std::string_view folder,
                                             std::string_view prompt, const std::optional<std::vector<float>>& query_vector,
                                             std::size_t budget);

// The blocking job of a recall: embeds the prompt when asked, retrieves, and turns every
// failure into an audit row and "".
std::string run_recall_job(Runtime& runtime, ipc::EventSink* events, std::string_view harness_id, std::string_view folder,
                           std::string_view prompt, std::size_t budget, bool semantic, std::uint64_t generation);

// The recall before a turn: "" unless the switches and the harness's grant allow it; the
// retrieval runs on the blocking pool and a consent change meanwhile drops its result.
Task<std::string> shared_memory_recall_context(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events,
                                               std::string harness_id, std::string folder, std::string prompt,
                                               std::size_t budget);

}  // namespace qv::shared_memory
