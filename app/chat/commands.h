#pragma once
// The chat commands of turn preparation: `chat_send` runs one message of the person as a
// companion turn and answers with the finished reply; `chat_queue_cancel` and
// `chat_queue_retry` act on the turn queue.
//
// The handlers read the managed `Shared`, `Chat`, `ChatAbort`, `TranscriptState` and the
// providers' transport and credential store, and make the program's `ChatApp` from them once.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/runtime.h"
#include "app/chat/answer.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::chat {

inline constexpr std::string_view kOnlyIslandAndWorkspace = "Only the island and the workspace can run a conversation.";

// The body of `chat_send` for the calling window's label.
Task<Result<Json>> chat_send_from(std::string_view window, ChatApp& app, ChatMessage message);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
