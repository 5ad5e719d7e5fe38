#pragma once
// The messages of a request as both dialects write them, mended before they are sent:
// tool calls and results that lost their partner go, and the prompt cache gets its marks.
//
// Thread safety: pure.

#include <cstddef>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::providers {

// Drops tool calls without results and results without calls, in both dialects (and a tool
// call list left empty); gives how many entries went. A result answers the latest earlier
// message that calls its id and holds no answer for it yet, so ids repeated across replies
// pair by place. `changed`, when given, tells whether
// any message changed; a list with nothing to drop is left as it is.
std::size_t repair_pairs(std::vector<OrderedJson>& messages, bool* changed = nullptr);
// Whether `repair_pairs` would change the messages (none of them null), in their order.
// Messages for which `pairs_tooling` is false play no part in it.
bool pairs_need_repair(const std::vector<const OrderedJson*>& messages);

// What one message brings to the pairing: the tool call ids it makes, the ids its results
// answer, and whether it is broken on its own (an entry without an id, an empty call list).
// The ids point into the message, which must stay unchanged while they are used.
struct PairIds {
  std::vector<std::string_view> uses;
  std::vector<std::string_view> results;
  bool tool_message = false;  // role "tool": its result id is `results.back()`
  bool broken = false;
};
PairIds pair_ids(const OrderedJson& message);
// `pairs_need_repair` of the messages the ids were taken from, in the messages' order.
bool pairs_need_repair(const std::vector<const PairIds*>& messages);
// Whether the message is a tool message, has tool calls, or holds a tool call or result part.
bool pairs_tooling(const OrderedJson& message);

// Marks the message's last part (thinking parts aside) for the provider's prompt cache; a
// text content becomes one marked text part.
void add_cache_marker(OrderedJson& message);

}  // namespace qv::providers
