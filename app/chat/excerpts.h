#pragma once
// Excerpts of earlier conversations with the same companion for a turn's system text,
// ranked by full text and by the similarity of their vectors to the message's, fused by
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

bool memory_excerpts_exist(Chat& chat, std::string_view companion_id);

// A vector whose similarity to the message is below this does not rank an excerpt.
inline constexpr float kExcerptMinSimilarity = 0.35f;

// 384 components, all finite.
bool is_embedding_384(const std::vector<float>& v);

// The block, or none. `memory_learning` is the settings' mode ("off" gives none);
// `query_vector` the message's vector from the semantic model, if it gave one in time, which
// ranks the excerpts whose vectors are similar beside those sharing its words; `now_ms` 0
// means the clock.
std::optional<std::string> excerpts_block_now(Chat& chat, std::string_view thread_key, std::string_view companion_id,
                                              std::string_view text, std::string_view memory_learning,
                                              std::optional<std::vector<float>> query_vector = std::nullopt,
                                              std::int64_t now_ms = 0);


}  // namespace qv::chat
