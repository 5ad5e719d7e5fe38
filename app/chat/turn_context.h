#pragma once
// Small per-turn helpers over a thread's stored messages: the turn context block (local
// time, time since the previous message, the person's reactions), the writing-style block,
// the person's recent requests, and the cleaning of a model-written one-line message.
//
// Thread safety: pure over the messages given; the `Chat` forms read the thread under its
// own locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::chat {

struct Chat;

// `local_time` is the "Local time: ..." value ("%A, %Y-%m-%d %H:%M (UTC%:z)").
std::string turn_context_block_of(const std::vector<OrderedJson>& messages, std::int64_t now_ms,
                                  std::string_view local_time);
std::optional<std::string> turn_context_block(Chat& chat, std::string_view thread_key);
std::string local_time_text(std::int64_t now_ms);

// True when every user text message of the thread allows shared memory and no private or
// attached-file message came before.
bool thread_allows_shared_memory(Chat& chat, std::string_view thread_key);

std::string writing_style_block(const std::vector<std::string>& recent_user_texts);
// Up to 12 user texts without internal markers, newest first.
std::vector<std::string> recent_user_texts_of(const std::vector<OrderedJson>& messages);
// Up to `n` earlier requests before the latest one, oldest first, joined with "\n".
std::string recent_thread_excerpt_of(const std::vector<OrderedJson>& messages, std::size_t n);
std::string latest_user_text_of(const std::vector<OrderedJson>& messages);

// The companion id of a conversation thread key ("{id}:conversation", a "#" suffix
// ignored), else the key unchanged.
std::string thread_key_base(std::string_view thread_key);

// The trimmed, dash-cleaned line when it is one line of 1 to 240 characters and not "-".
std::optional<std::string> clean_single_line(std::string_view text);

}  // namespace qv::chat
