#pragma once
// The `wiki` tool a companion calls during a turn: search, read, list and write the person's
// wiki. A new page is saved at once unless the turn read outside content; a change to an
// existing page always waits for the person's review.
//
// Thread safety: no state; each call opens the store and closes it.

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv::memory {

// The answer text (compact JSON): the action's result or {"error": sentence}. Never fails
// otherwise. `saw_outside` is whether the running turn read outside content.
std::string wiki_tool(std::string_view companion_id, const OrderedJson& input, bool saw_outside);

}  // namespace qv::memory
