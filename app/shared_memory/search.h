#pragma once
// Full-text search over the memories' texts, and the search tool that companions call.
// `search_shared_fts` runs on the caller's connection under the caller's store lock;
// `shared_memory_recall_tool` takes the lock itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/shared_json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/shared_memory/shared_memory.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

// Memories of one organization's listed projects; no ids means nothing can match.
struct SharedSearchScope {
  std::string organization;
  std::vector<std::string> project_ids;
};

// Memory id to score (1 for the best match, falling with the rank), ordered by id.
using SearchHits = std::map<std::int64_t, double>;

// The FTS5 expression of a free-text query: at most 32 distinct words of its first 128,
// stop words and one-byte words dropped, sorted; nullopt when no word is left.
std::optional<std::string> shared_match_expression(std::string_view query);

// At most 4,000 hits of the query, best first in their scores.
Result<SearchHits> search_shared_fts(Db& db, std::string_view query, const std::optional<SharedSearchScope>& scope);

// The model tool's definition.
SharedJson shared_memory_search_definition();

// The store is open, recall is on for the program's own harness, and it has a project.
bool own_harness_shared_memory_on(Runtime& runtime);

// The fallback listing: the project's twelve newest active memories packed into 8,000
// bytes, filtered to one harness when given; "" when none fits.
Result<std::string> shared_memory_recall_tool(Runtime& runtime, std::string_view folder,
                                              const std::optional<std::string>& harness);

// The result text of one call of the search tool.
Task<std::string> run_shared_memory_search(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events,
                                           Json input);

}  // namespace qv::shared_memory
