#pragma once
// Excerpts of earlier conversations with the same companion for a turn's system text,
// ranked by full text (and by vectors once the semantic model gives one), fused by
// reciprocal rank and weighted by age; at most 2 per conversation and 4 in all.
//
// Thread safety: the statements run under the chat store's lock, one after another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::chat {

struct Chat;

// The FTS5 MATCH text of a message: each word of letters and digits as a quoted term,
// joined with " OR ", so nothing the person wrote acts as query syntax; empty when the
// message has no word.
std::vector<std::string> fts_query_terms(std::string_view text);
std::string fts_match_text(const std::vector<std::string>& terms);


bool memory_excerpts_exist(Chat& chat, std::string_view companion_id);

// The block, or none. `memory_learning` is the settings' mode ("off" gives none); `now_ms`
// 0 means the clock.
std::optional<std::string> excerpts_block_now(Chat& chat, std::string_view thread_key, std::string_view companion_id,
                                              std::string_view text, std::string_view memory_learning,
                                              std::int64_t now_ms = 0);


}  // namespace qv::chat
