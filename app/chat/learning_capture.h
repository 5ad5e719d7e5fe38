#pragma once
// The chat path's call after a companion's reply: what the turn teaches the companion's
// memory (a fact, excerpts), read against the thread's conversation and messages.
//
// Thread safety: reads the thread's cached messages and the run records under their own
// locks, then uses the chat store under its lock; never two at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv::chat {

struct Chat;

// Hands the exchange to the shared memory: the conversation (or the thread), the person's
// text and the reply.
using ObserveExchange = std::function<void(std::string session, std::string prompt, std::string reply)>;

// `observe` gets the exchange unless the turn read outside content, the thread does not allow
// shared memory or the person's text teaches a skill.
void capture_after_turn(Chat& chat, std::string_view companion_id, std::string_view thread_key,
                        std::string_view user_text, std::string_view reply_text, std::int64_t turn_start_ms,
                        const ObserveExchange& observe = {});

}  // namespace qv::chat
