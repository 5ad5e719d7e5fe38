#include "app/chat/first_lines.h"

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/thread_store.h"
#include "app/core/log.h"

namespace qv::chat {

void StartedRuns::add(std::string_view run_id) {
  std::lock_guard lock(mu_);
  runs_.emplace(run_id);
}

void StartedRuns::remove(std::string_view run_id) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(run_id); it != runs_.end()) runs_.erase(it);
}

bool StartedRuns::contains(std::string_view run_id) const {
  std::lock_guard lock(mu_);
  return runs_.find(run_id) != runs_.end();
}

StartedRuns& started_runs() {
  static StartedRuns runs;
  return runs;
}

void append_ack_after_message(Chat& chat, std::string_view thread_key, std::string_view line, std::string_view run_id,
                              const std::optional<std::string>& ack_after) {
  StoredMessage message = StoredMessage::object();
  message["role"] = "assistant";
  message["content"] = line;
  message["quonvelli_ack"] = true;
  if (ack_after) message["quonvelli_ack_after"] = *ack_after;
  message["quonvelli_run_id"] = run_id;
  append_message(chat, thread_key, std::move(message));
}

void save_first_line(Chat& chat, ipc::EventSink* events, std::string_view thread_key, std::string_view run_id,
                     std::string_view line) {
  cancel_quick_line_tasks(chat.thread_states, thread_key);
  if (auto state = chat.thread_states.find(thread_key)) {
    state->first_line = std::string(line);
    chat.thread_states.put(thread_key, std::move(*state));
  }
  append_ack_after_message(chat, thread_key, line, run_id, std::nullopt);
  emit_chat_history_changed(events, thread_key);
  log_line("ui  the turn said its first line before its work");
}

Task<void> write_late_first_line(Chat& chat, ipc::EventSink* events, std::string thread_key, std::string run_id,
                                 std::function<Task<std::optional<std::string>>()> write) {
  auto line = co_await write();
  if (!line) co_return;
  if (!started_runs().contains(run_id)) {
    log_line("ui  a first line arrived after the turn's own answer; dropped");
    co_return;
  }
  save_first_line(chat, events, thread_key, run_id, *line);
}

}  // namespace qv::chat
