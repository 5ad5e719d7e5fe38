#pragma once
// The messages of a request as both dialects write them, mended before they are sent:
// tool calls and results that lost their partner go, and the prompt cache gets its marks.
//
// Thread safety: pure.

#include <cstddef>
#include <vector>

#include "app/core/json.h"

namespace qv::providers {

// Drops tool calls without results and results without calls, in both dialects (and a tool
// call list left empty); gives how many entries went. `changed`, when given, tells whether
// any message changed; a list with nothing to drop is left as it is.
std::size_t repair_pairs(std::vector<OrderedJson>& messages, bool* changed = nullptr);
// Whether `repair_pairs` would change the messages (none of them null). Messages for which
// `pairs_tooling` is false play no part in it.
bool pairs_need_repair(const std::vector<const OrderedJson*>& messages);
// Whether the message is a tool message, has tool calls, or holds a tool call or result part.
bool pairs_tooling(const OrderedJson& message);

// Marks the message's last part (thinking parts aside) for the provider's prompt cache; a
// text content becomes one marked text part.
void add_cache_marker(OrderedJson& message);

}  // namespace qv::providers
