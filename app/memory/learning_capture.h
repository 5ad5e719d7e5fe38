#pragma once
// What a finished companion turn leaves in the chat store: at most one fact or preference
// from the person's message, and excerpts of the message and the reply for later turns.
// Best effort: failures are logged and never reach the caller.
//
// Thread safety: takes the chat store's lock for the count, for the fact and for the whole
// excerpt loop; no other lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/memory/chat_store.h"

namespace qv::memory {

struct TurnCapture {
  std::string companion_id;
  std::string thread_key;
  std::optional<std::string> conversation_id;  // the thread's active conversation; none when it has none
  std::string user_text;
  std::string reply_text;
  std::int64_t turn_start_ms = 0;
  std::string mode;                  // "off", "approve" or "auto"
  bool saw_outside = false;          // a tool of the turn read outside content: the reply is not excerpted
  bool private_conversation = false; // the conversation holds a private message: no excerpts
  std::int64_t now_ms = 0;
};

// "off" and "approve" as set; any other value of the setting is "auto".
std::string learning_mode(std::string_view setting);

// The chunks an excerpted text is stored as: words of at most 900 characters joined into
// chunks of at most 900, at most 6.
std::vector<std::string> excerpt_chunks(std::string_view text);

// Whether a non-forgotten fact of the companion was saved or refreshed since the turn began.
bool fact_saved_in_turn(ChatStore& store, std::string_view companion_id, std::int64_t turn_start_ms);

// Stores the fact and the excerpts; returns whether a fact was already saved in the turn.
bool capture_facts_and_excerpts(ChatStore& store, const TurnCapture& turn);

}  // namespace qv::memory
