#pragma once
// The chat path's call after a companion's reply: what the turn teaches the companion's
// memory (a fact, excerpts), read against the thread's conversation and messages.
//
// Thread safety: reads the thread's cached messages and the run records under their own
// locks, then uses the chat store under its lock; never two at once.

#include <cstdint>
#include <string_view>

namespace qv::chat {

struct Chat;

void capture_after_turn(Chat& chat, std::string_view companion_id, std::string_view thread_key,
                        std::string_view user_text, std::string_view reply_text, std::int64_t turn_start_ms);

}  // namespace qv::chat
