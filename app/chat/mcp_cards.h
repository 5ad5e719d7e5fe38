#pragma once
// MCP App cards kept with the assistant message of the turn that made them, so the chat can
// show an app's frame again later (`quonvelli_mcp_apps`, oldest first, at most 8 after an
// append).
//
// Thread safety: takes the history cache's lock, then the store's, as the chat engine's
// lock order says.

#include <cstddef>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {

struct Chat;

inline constexpr std::size_t kMaxMcpAppCards = 8;

// Appends `card` to the newest assistant message of run `run_id` in the thread's live
// conversation, in the store and the cached history together; nothing changes on failure.
Result<void> attach_mcp_app_card(Chat& chat, std::string_view thread_key, std::string_view run_id,
                                 const OrderedJson& card);

}  // namespace qv::chat
