#pragma once
// The person's review of what companions learnt: the list of every companion's memory
// facts (pending first) and keeping or forgetting one, optionally with a corrected text.
//
// Thread safety: each operation takes the chat store's lock for its statements.

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/memory/chat_store.h"

namespace qv::memory {

// The entries as the review shows them, at most 5,000.
Result<OrderedJson> review_fact_list(ChatStore& store);

// Sets the entry's state ("active" or "forgotten") and, when `text` collapses to something,
// its text. Returns the count of entries still pending afterwards.
Result<std::uint64_t> review_fact_set(ChatStore& store, std::int64_t id, std::string_view state,
                                      const std::optional<std::string>& text, std::int64_t now_ms);

}  // namespace qv::memory
