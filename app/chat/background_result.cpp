/*
 * Delivers the outcome of a background task as an assistant message in the conversation that
 * scheduled it. Delivery builds the message with its task marker, looks through the saved messages
 * for the request that led to the task, stamps the metadata and writes to the store. The live
 * history gets the message only after a new write, and only while that conversation is the
 * thread's active one. When the write fails, a shorter message may go to the thread through
 * `append_message` instead. The marker written here is also read here, so that earlier results are
 * not taken for the message that scheduled the task.
 */
#include "app/chat/background_result.h"

#include <mutex>

#include "app/chat/append.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/companions/companions.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/settings/settings.h"
#include "app/companions/settings_view.h"

namespace qv::chat {

namespace {

// The "result" flag is what `is_earlier_result` looks for. "run" is written only when the start
// time is known; it tells apart two runs that share the same id and session.
OrderedJson task_marker(const BackgroundResultTask& task, std::string_view status) {
  OrderedJson marker = OrderedJson::object();
  marker["id"] = task.id;
  marker["title"] = task.title;
  marker["status"] = status;
  marker["session"] = task.child_key;
  marker["result"] = true;
  if (task.run_started_at) marker["run"] = *task.run_started_at;
  return marker;
}

bool is_earlier_result(const StoredMessage& message) {
  auto task = message.find("quonvelli_background_task");
  return task != message.end() && meta_flag(*task, "result");
}

// Content is either a plain string or a list of blocks; a message without content gives an empty
// text, which `reply_reference` then passes over.
std::string request_text(const StoredMessage& message) {
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  return blocks_text(*content);
}

// The person's message that led to the task: the nearest genuine user message before the
// first message (not an earlier result) that names the task.
std::optional<OrderedJson> reply_reference(const std::vector<StoredMessage>& messages, std::string_view task_id) {
  // The size of the list stands for "not found", since no index can equal it.
  std::size_t scheduling = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // An earlier result carries the task's id in its own marker, so without this skip it could be
    // taken for the scheduling message.
    if (!messages[i].is_object() || is_earlier_result(messages[i])) continue;
    // Searching the serialized message finds the id at any depth, whichever field holds it.
    if (messages[i].dump().find(task_id) != std::string::npos) {
      scheduling = i;
      break;
    }
  }
  if (scheduling == messages.size()) return std::nullopt;
  // `i` stays one above the index it reads, so the unsigned counter never goes below zero: with
  // `scheduling` at 3 the loop reads messages 2, 1 and 0, and with 0 it reads none.
  for (std::size_t i = scheduling; i > 0; --i) {
    const StoredMessage& m = messages[i - 1];
    if (!m.is_object() || !is_genuine_user_message(m)) continue;
    auto id = meta_text(m, "quonvelli_message_id");
    std::string text = request_text(m);
    // A message with no id or only blank text cannot serve as a reference, so the search goes on
    // to older ones.
    if (!id || trim(text).empty()) continue;
    OrderedJson reference = OrderedJson::object();
    reference["messageId"] = *id;
    reference["content"] = text;
    reference["attachmentName"] = nullptr;
    return reference;
  }
  return std::nullopt;
}

// A failed lookup and a thread without an active conversation both count as not on screen.
bool on_screen(Chat& chat, const BackgroundResultTask& task) {
  auto current = chat.store.active_conversation(task.parent_key);
  return current && *current && **current == task.conversation_id;
}

bool companion_exists(const companions::CompanionsStore& store, std::string_view companion_id) {
  return companions::load_companion(store, companion_id, companions::companion_settings(settings::load_settings())).ok();
}

}  // namespace

// A result of only whitespace counts as empty: "  " with status "failed" gives "The task failed.",
// and a status not listed here gives "Task finished."
std::string background_result_text(std::string_view result, std::string_view status) {
  std::string text = trim(result);
  if (!text.empty()) return text;
  if (status == "completed") return "Task completed.";
  if (status == "failed") return "The task failed.";
  if (status == "cancelled") return "The task was cancelled.";
  if (status == "interrupted") return "The task was interrupted when the app closed.";
  return "Task finished.";
}

void deliver_background_result(const companions::CompanionsStore& store, Chat& chat, const BackgroundResultTask& task, std::string_view status,
                               std::string_view result, const std::vector<OrderedJson>& worker_steps) {
  const std::string text = background_result_text(result, status);
  StoredMessage message = StoredMessage::object();
  message["role"] = "assistant";
  message["content"] = text;
  message["quonvelli_background_task"] = task_marker(task, status);
  // The run id is attached only along with steps, so a result without steps carries neither.
  if (!worker_steps.empty()) {
    OrderedJson steps = OrderedJson::array();
    for (const auto& step : worker_steps) steps.push_back(step);
    message["quonvelli_worker_steps"] = std::move(steps);
    if (task.ack_run_id && !task.ack_run_id->empty()) message["quonvelli_run_id"] = *task.ack_run_id;
  }

  std::optional<std::vector<StoredMessage>> messages;
  if (!chat.store.is_open()) {
    log_line("chat storage is unavailable; a background result could not be delivered");
    return;
  }
  // A failed read is not fatal: the result is still delivered, only without its reply reference.
  if (auto read = chat.store.read_thread_messages(task.parent_key, task.conversation_id)) messages = std::move(*read);
  if (messages)
    if (auto reference = reply_reference(*messages, task.id)) message["quonvelli_reply_to"] = std::move(*reference);

  StoredMessage stamped = stamp_message_metadata(chat, task.parent_key, std::move(message), on_screen(chat, task));
  auto stored = store_background_task_result(chat, task.parent_key, task.conversation_id, stamped);
  // Success holding false means nothing new was stored, as for a second result of the same run.
  // That ends here too, with neither a live copy nor the fallback.
  if (stored) {
    // The person may have switched while it was written: the live history is the screen's.
    if (*stored && on_screen(chat, task)) push_thread_message(chat, task.parent_key, std::move(stamped));
    return;
  }
  log_line("ui  background result for {} could not reach conversation {}: {}", task.id, task.conversation_id,
           stored.error().message);
  // Only a failed write gets this far. The companion is loaded last, so an interrupted task never
  // costs that read.
  if (status == "interrupted" || !companion_exists(store, task.companion_id)) return;
  // The fallback starts from a new message: it keeps the text and the task marker but not the
  // worker steps, run id or reply reference.
  StoredMessage fallback = StoredMessage::object();
  fallback["role"] = "assistant";
  fallback["content"] = "The conversation that scheduled this task no longer exists.\n\n" + text;
  fallback["quonvelli_background_task"] = task_marker(task, status);
  (void)append_message(chat, task.parent_key, std::move(fallback));
}

}  // namespace qv::chat
