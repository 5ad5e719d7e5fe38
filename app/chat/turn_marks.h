#pragma once
// What a running turn leaves beside its messages: the progress events of the provider's own
// web searches, the intent line of a background task's turn, and the per-thread record of
// whether a run saw outside content.
//
// Thread safety: the taint record is process-wide behind its own lock; the rest is pure.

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

// Per-thread record of whether a run saw outside content: at most 512 threads, entries
// older than six hours dropped at the next write. `outside_seen` is the turn loop's answer
// for the thread, computed before the call.
void remember_thread_taint(std::string_view thread_key, bool outside_seen, std::uint64_t now_ms);
std::optional<bool> thread_taint(std::string_view thread_key);
void clear_thread_taint_for_tests();
std::size_t thread_taint_size();

// The intent line of a turn run by a background task: the last non-blank paragraph with its
// white space runs made single, at most 240 characters.
std::string turn_intent_text(std::string_view text);

}  // namespace qv::chat
