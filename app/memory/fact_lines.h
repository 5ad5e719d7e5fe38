#pragma once
// The companions' memory facts in the chat store, as far as the front end's read-only
// queries search them.
//
// Thread safety: the caller holds the chat store's lock for the connection it passes.

#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::memory {

// The companion's active facts matching any word of `query` by full text, best match first
// and then newest, at most 4, each as "- [{id}] {text} (conversation {id})". Each word is
// searched as a plain term, so the query's punctuation never acts as search syntax.
Result<std::vector<std::string>> memory_fact_lines(Db& db, std::string_view companion_id, std::string_view query);

}  // namespace qv::memory
