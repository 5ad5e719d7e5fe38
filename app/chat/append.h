#pragma once
// Appending messages to a thread: every message a turn produces is stamped with its id,
// time and request id and lands in the conversation its turn belongs to.
//
// Thread safety: safe from any thread or task; no function holds two locks at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/core/result.h"

namespace qv::chat {

// Stores one message: stamps it, adds it to the thread's history and writes it as the next
// live row of the active conversation, or hands it to the running turn's conversation when
// that is no longer on screen. The row and its conversation's time and title are one commit.
// Never fails towards the caller; a message that could not be stored is logged with the
// thread key and message id. Returns the stamped message.
StoredMessage append_message(Chat& chat, std::string_view thread_key, StoredMessage message);

// Appends the message with `quonvelli_run_id` set to `run_id` (a value it had is replaced).
StoredMessage append_run_message(Chat& chat, std::string_view thread_key, StoredMessage message,
                                 std::string_view run_id);

// `append_message` on the runtime's blocking pool (null: in place); the message is in the
// history and the store when this resumes.
Task<StoredMessage> append_message_on(AsyncRuntime* runtime, Chat& chat, std::string thread_key,
                                      StoredMessage message);

// Sets a new `quonvelli_message_id`, `quonvelli_at` when absent and, when asked, the
// `quonvelli_request_id` of the turn.
StoredMessage stamp_message_metadata(Chat& chat, std::string_view thread_key, StoredMessage message,
                                     bool with_request_id);

// Writes one message into a given conversation of the thread, active or saved. False when it
// is a background-task result already stored there. One commit with the conversation's
// time. Takes the store's lock itself.
Result<bool> store_background_task_result(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                          const StoredMessage& message);

// Stores a marker message into `conversation_id` of the thread, and into the live history
// when that conversation is the thread's current one. Failures are logged, not reported.
void save_companion_message_marker(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                   OrderedJson message);

// One turn of a companion-to-companion exchange.
struct ExchangeTurn {
  std::string exchange_id;
  std::uint64_t step = 0;
  std::string speaker_id;
  std::string speaker_name;
  std::string status;
  std::optional<std::string> reply_to;
  std::string kind;
  std::optional<std::string> evidence;
  std::optional<std::string> unblock;
  std::string text;
};

// The turn's place in its exchange, as stored with the turn and carried by its message.
OrderedJson exchange_meta_json(const ExchangeTurn& turn);
// Builds the assistant message of one exchange turn and appends it.
void append_exchange_reply(Chat& chat, std::string_view thread_key, const ExchangeTurn& turn);

// True when a task id is given, the new message is a result, and one of the messages is a
// result of the same run of that task: the same session when one is given, and the same run
// mark (`/quonvelli_background_task/run`, absent on both counting as the same).
bool background_result_already_stored(const std::optional<std::string>& task_id, bool is_result,
                                      const std::vector<StoredMessage>& messages,
                                      const std::optional<std::string>& session = std::nullopt,
                                      const OrderedJson& run = nullptr);

}  // namespace qv::chat
