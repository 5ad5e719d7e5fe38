#pragma once
// What a companion remembers, as its turn's system text carries it: the saved preferences
// that fit the prompt (and a note naming the ones that do not) and the facts matching the
// current message.
//
// Thread safety: each query takes the chat store's lock on its own; nothing is kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/result.h"
#include "app/memory/chat_store.h"
#include "app/memory/fact_lines.h"

namespace qv::memory {

// The active preferences, newest first, as many as fit into 2,000 characters.
Result<std::vector<std::pair<std::int64_t, std::string>>> fitting_preferences(Db& db, std::string_view companion_id);

// The preference block followed by the fact block; empty when there is nothing to say or the
// store is closed.
std::string memory_facts_context(ChatStore& store, std::string_view companion_id, std::string_view message);

}  // namespace qv::memory
