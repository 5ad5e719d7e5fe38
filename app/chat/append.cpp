/*
 * Stamps chat messages with ids and a time and sends each to one of two places: the in-memory
 * history plus the live rows, or a stored conversation that is no longer active. The choice
 * compares the conversation a running turn holds in turn_sessions with the store's active one.
 * Run, exchange and pool variants all go through append_message, while companion markers are given
 * their conversation by the caller. Stamping comes before any write, so history and store get the
 * same ids.
 */
#include "app/chat/append.h"

#include <mutex>
#include <utility>

#include "app/async/runtime.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/mutex.h"

namespace qv::chat {

namespace {

// Returns a copy of the held conversation id, so the lock is released before callers touch the
// store or the histories. A thread without an entry gives nullopt.
std::optional<std::string> held_conversation(Chat& chat, std::string_view thread_key) {
  qv::MutexLock lock(chat.turn_sessions_mutex);
  auto it = chat.turn_sessions.find(std::string(thread_key));
  if (it == chat.turn_sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> task_id_of(const StoredMessage& message) {
  if (!message.is_object()) return std::nullopt;
  auto task = message.find("quonvelli_background_task");
  if (task == message.end()) return std::nullopt;
  return meta_text(*task, "id");
}

bool is_result_of_task(const StoredMessage& message) {
  if (!message.is_object()) return false;
  auto task = message.find("quonvelli_background_task");
  return task != message.end() && meta_flag(*task, "result");
}

void log_lost(std::string_view thread_key, const StoredMessage& message, std::string_view why) {
  log_line("ui  message {} of {} was not stored: {}", meta_text(message, "quonvelli_message_id").value_or("?"),
           thread_key, why);
}

}  // namespace

std::optional<std::string> session_of(const StoredMessage& message) {
  if (!message.is_object()) return std::nullopt;
  auto task = message.find("quonvelli_background_task");
  if (task == message.end()) return std::nullopt;
  return meta_text(*task, "session");
}

namespace {

// The run mark of a task message; null when it has none.
OrderedJson run_of(const StoredMessage& message) {
  if (!message.is_object()) return nullptr;
  auto task = message.find("quonvelli_background_task");
  if (task == message.end() || !task->is_object()) return nullptr;
  auto run = task->find("run");
  // A null run lets two messages without a run mark compare equal, since JSON null equals null.
  return run == task->end() ? OrderedJson(nullptr) : *run;
}

}  // namespace

// Compares id, session and run together, so a stored result of task t1 in session s1 with run 1
// does not block one with run 2. With no session given, that test is skipped and the same id and
// run are enough.
bool background_result_already_stored(const std::optional<std::string>& task_id, bool is_result,
                                      const std::vector<StoredMessage>& messages,
                                      const std::optional<std::string>& session, const OrderedJson& run) {
  if (!task_id || !is_result) return false;
  for (const auto& m : messages)
    if (is_result_of_task(m) && task_id_of(m) == task_id && (!session || session_of(m) == session) && run_of(m) == run)
      return true;
  return false;
}

StoredMessage stamp_message_metadata(Chat& chat, std::string_view thread_key, StoredMessage message,
                                     bool with_request_id) {
  // Setting a key on a JSON string, number or array throws, so anything but an object is replaced
  // by an empty one and its content is dropped.
  if (!message.is_object()) message = StoredMessage::object();
  const std::string own_id = random_hex(16);
  message["quonvelli_message_id"] = own_id;
  // The message id is new on every stamping, but a time already present is kept.
  if (!message.contains("quonvelli_at")) message["quonvelli_at"] = now_unix_ms();
  if (!with_request_id) return message;

  std::optional<std::string> request_id;
  // A user message opens a request, so its request id equals its message id. Later messages
  // inherit it: after a user message with id a1, the assistant's reply gets request id a1.
  if (is_genuine_user_message(message)) {
    request_id = own_id;
  } else {
    if (auto held = held_conversation(chat, thread_key)) {
      // While the turn's conversation is the active one, its live rows are the in-memory
      // history read below; parsing them again would cost every append of a long thread.
      if (auto stored = chat.store.inactive_conversation_messages(thread_key, *held); stored && *stored)
        request_id = last_request_id(**stored);
    }
    // Reached when no conversation is held, the held one is active, its read failed, or its rows
    // gave no request id.
    if (!request_id) {
      qv::MutexLock lock(chat.histories_mutex);
      request_id = last_request_id(thread_history_locked(chat, thread_key));
    }
    if (!request_id) request_id = own_id;
  }
  message["quonvelli_request_id"] = *request_id;
  return message;
}

Result<bool> store_background_task_result(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                          const StoredMessage& message) {
  const auto task_id = task_id_of(message);
  const bool is_result = is_result_of_task(message);
  // When the predicate answers true, the store skips the write and returns false, so callers can
  // tell a duplicate from an error.
  return chat.store.append_to_conversation(
      thread_key, conversation_id, message,
      // A resumed task runs under a new session, so its result is not the note of its
      // interruption; a continued one keeps its session and is told apart by its run.
      [&](const std::vector<StoredMessage>& messages) {
        return background_result_already_stored(task_id, is_result, messages, session_of(message), run_of(message));
      });
}

StoredMessage append_message(Chat& chat, std::string_view thread_key, StoredMessage message) {
  StoredMessage stamped = stamp_message_metadata(chat, thread_key, std::move(message), true);

  if (chat.store.is_open()) {
    if (auto held = held_conversation(chat, thread_key)) {
      auto current = chat.store.active_conversation(thread_key);
      // A failed lookup or a missing active conversation counts as a mismatch too: the in-memory
      // history stays untouched and the message goes only to the held conversation.
      if (!current || !*current || **current != *held) {
        // The running turn's conversation is no longer on screen: its message goes there.
        auto stored = store_background_task_result(chat, thread_key, *held, stamped);
        if (!stored) {
          log_line("ui  a running turn could not reach its conversation: {}", stored.error().message);
          log_lost(thread_key, stamped, stored.error().message);
        }
        return stamped;
      }
    }
  }

  push_thread_message(chat, thread_key, stamped);
  // The in-memory history keeps a message that was not stored until the next start; the
  // store logs what it could not write.
  chat.store.append_live_message(thread_key, stamped, conversation_title_from_message(stamped));
  return stamped;
}

StoredMessage append_run_message(Chat& chat, std::string_view thread_key, StoredMessage message,
                                 std::string_view run_id) {
  if (!message.is_object()) message = StoredMessage::object();
  message["quonvelli_run_id"] = run_id;
  return append_message(chat, thread_key, std::move(message));
}

Task<StoredMessage> append_message_on(AsyncRuntime* runtime, Chat& chat, std::string thread_key,
                                      StoredMessage message) {
  if (runtime == nullptr) co_return append_message(chat, thread_key, std::move(message));
  StoredMessage stamped;
  // The lambda refers to variables in this coroutine's frame. That works because the coroutine
  // stays suspended until the work is done, so the frame outlives it; thread_key and message are
  // taken by value so that they live in that frame.
  std::function<void()> work = [&] { stamped = append_message(chat, thread_key, std::move(message)); };
  co_await runtime->run_blocking(std::move(work));
  co_return stamped;
}

OrderedJson exchange_meta_json(const ExchangeTurn& turn) {
  OrderedJson exchange = OrderedJson::object();
  exchange["id"] = turn.exchange_id;
  exchange["step"] = turn.step;
  exchange["speakerId"] = turn.speaker_id;
  exchange["speakerName"] = turn.speaker_name;
  exchange["status"] = turn.status;
  exchange["replyTo"] = json_or_null(turn.reply_to);
  exchange["kind"] = turn.kind;
  exchange["evidence"] = json_or_null(turn.evidence);
  exchange["unblock"] = json_or_null(turn.unblock);
  return exchange;
}

void append_exchange_reply(Chat& chat, std::string_view thread_key, const ExchangeTurn& turn) {
  OrderedJson exchange = exchange_meta_json(turn);
  StoredMessage message;
  message["role"] = "assistant";
  message["content"] = turn.text;
  message["quonvelli_exchange"] = std::move(exchange);
  (void)append_message(chat, thread_key, std::move(message));
}

void save_companion_message_marker(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                   OrderedJson message) {
  if (!chat.store.is_open()) return;
  auto current = current_conversation_id(chat, thread_key);
  const bool is_current = current && *current && **current == conversation_id;
  auto stamped = stamp_message_metadata(chat, thread_key, std::move(message), false);
  auto stored = store_background_task_result(chat, thread_key, conversation_id, stamped);
  if (!stored) {
    log_line("ui  a companion message marker could not be saved: {}", stored.error().message);
    return;
  }
  // The history gets the marker only after a real write, so a duplicate is not shown twice and a
  // failed one is not shown without a stored row.
  if (*stored && is_current) push_thread_message(chat, thread_key, std::move(stamped));
}

}  // namespace qv::chat
