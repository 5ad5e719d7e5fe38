#pragma once
// `chat_submit`: a message the person composed while a companion may be busy. It answers
// at once with what became of the message: answered (a private message, run now), delegated
// (handed to background work), steered into the companion's running turn, or queued for the
// turn-queue worker. Beside it, the local test and the answer reading of request splitting,
// and the lookup of the background task a reply continues.
//
// Thread safety: the command runs as an asynchronous task; it takes the settings, queue and
// waiting-text locks one at a time and never across a suspension.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/runtime.h"
#include "app/chat/answer.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {

struct Chat;

inline constexpr std::string_view kTypeAMessageFirst = "Type a message first.";
inline constexpr std::string_view kPrivateCannotWait =
    "A private message cannot wait behind other work. Send it when the companion is free.";

// `ChatSubmitResult`: "answered", "delegated", "steered" or "queued", the queue entry's id
// ("queued" and "steered") and the reply ("answered").
struct SubmitResult {
  std::string outcome;
  std::optional<std::string> entry_id;
  std::optional<ChatReply> reply;
};

// entryId, outcome, reply, in that order; absent ones are left out.
OrderedJson chat_submit_result_json(const SubmitResult& result);

// The body of `chat_submit` for the calling window's label. `message.context` is the
// record as `chat_context_to_json` wrote it.
Task<Result<SubmitResult>> chat_submit_from(std::string_view window, ChatApp& app, ChatMessage message);

// True when a running-turn state belongs to the companion in that conversation.
bool has_running_turn_for(const std::vector<OrderedJson>& running, std::string_view companion_id,
                          std::string_view conversation_id);

// The local test of request splitting: at least 24 characters, no leading "/" or "@", and
// one of the joins (" and ", " e ", a line break or ";", ...) between words.
bool looks_like_several_requests(std::string_view text);

// The split a model answered, read from its first "{" to its last "}"; none when it is not
// usable (not an object, `tasks` not a list, fewer than 2 or more than 4 tasks, or a task the
// same as the one before it).
struct SplitAnswer {
  std::vector<std::string> tasks;
  std::optional<std::string> note;  // trimmed, at most 240 characters
};
std::optional<SplitAnswer> read_split_answer(std::string_view answer);

// The id of the background task whose result message has `quonvelli_message_id` equal to
// `reply_to` in the thread; none when that message holds no task result or is not found.
std::optional<std::string> background_task_for_reply(Chat& chat, std::string_view thread_key,
                                                     std::string_view reply_to);

}  // namespace qv::chat
