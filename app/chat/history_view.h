#pragma once
// A thread's stored messages as the chat surfaces draw them: one entry per message a person
// should see, with its turn, cleaned text, GIF, attachment, sources, MCP App cards, exchange
// and peer data. Pure functions over a copy of the messages; they touch no store.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/extension/connectors.h"

namespace qv::chat {

struct Chat;

// One entry per shown message, each a JSON object with the history entry's keys in order
// ("privateResponse", "messageId", "requestId", "reaction", ... "operator"). `conversation_id`
// names the messages that carry no id of their own ("{conversation}:{position}"); the calls of
// saved MCP connections' tools are named after `mcp_connections`.
std::vector<OrderedJson> build_history_view(std::string_view conversation_id,
                                            const std::vector<StoredMessage>& messages,
                                            std::span<const extension::McpConnectionNames> mcp_connections);

// The view of the thread's active conversation, from the cached history (loaded from the
// store on first use). "Chat storage is unavailable." when the store is closed.
Result<OrderedJson> thread_history_json(Chat& chat, std::string_view thread_key);

}  // namespace qv::chat
