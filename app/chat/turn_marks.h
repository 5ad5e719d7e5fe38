#pragma once
// What a running turn leaves beside its messages: the progress events of the provider's own
// web searches and the intent line of a background task's turn. The per-thread taint record
// lives in `ThreadRecords`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

// The background task that runs a turn, when one does.
struct TurnTask {
  std::string id;
  std::string conversation_id;
  std::string run_id;
};

// Two "chat-progress" events (started, then completed or failed) per provider-hosted web
// search of the reply that has its result part. `now_ms` stamps both.
void handle_server_tool_use(ipc::EventSink& events, const std::optional<TurnTask>& task, std::string_view conversation_id,
                            std::string_view run_id, std::uint32_t round, const Json& content, std::uint64_t now_ms);

// The intent line of a turn run by a background task: the last non-blank paragraph with its
// white space runs made single, at most 240 characters.
std::string turn_intent_text(std::string_view text);

}  // namespace qv::chat
