#include "app/chat/first_lines.h"

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/turn_context.h"
#include "app/chat/thread_store.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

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

std::optional<std::string> FirstLinesSent::find(std::string_view thread_key) const {
  std::lock_guard lock(mu_);
  auto it = lines_.find(thread_key);
  if (it == lines_.end()) return std::nullopt;
  return it->second;
}

void FirstLinesSent::put(std::string_view thread_key, std::string line) {
  std::lock_guard lock(mu_);
  lines_.insert_or_assign(std::string(thread_key), std::move(line));
}

void FirstLinesSent::remove(std::string_view thread_key) {
  std::lock_guard lock(mu_);
  if (auto it = lines_.find(thread_key); it != lines_.end()) lines_.erase(it);
}

FirstLinesSent& first_lines_sent() {
  static FirstLinesSent lines;
  return lines;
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

namespace {

// Writes the line and says it through `say` while the run goes; drops it after.
Task<void> say_late_line(std::string run_id, std::function<Task<std::optional<std::string>>()> write,
                         std::function<void(const std::string&)> say) {
  auto line = co_await write();
  if (!line) co_return;
  if (!started_runs().contains(run_id)) {
    log_line("ui  a first line arrived after the turn's own answer; dropped");
    co_return;
  }
  say(*line);
}

}  // namespace

Task<void> write_late_first_line(Chat& chat, ipc::EventSink* events, std::string thread_key, std::string run_id,
                                 std::function<Task<std::optional<std::string>>()> write) {
  std::function<void(const std::string&)> save = [&chat, events, thread_key, run_id](const std::string& line) {
    save_first_line(chat, events, thread_key, run_id, line);
  };
  co_await say_late_line(run_id, std::move(write), std::move(save));
}

std::string last_user_message_text(Chat& chat, std::string_view thread_key) {
  auto messages = load_thread_messages(chat, thread_key);
  if (!messages) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object() || it->value("role", std::string()) != "user") continue;
    const auto content = it->find("content");
    if (content == it->end()) continue;
    std::string text = content_text(*content);
    if (!trim(text).empty()) return text;
  }
  return {};
}

namespace {

constexpr std::size_t kFirstLineExcerptRequests = 6;

using LineWriter = std::function<Task<std::optional<std::string>>()>;

// A late first line is written from the person's last request and the thread's recent ones.
LineWriter late_line_writer(Chat& chat, LineAsker ask, std::string_view thread_key, std::vector<std::string> running) {
  std::string excerpt;
  if (auto messages = load_thread_messages(chat, thread_key))
    excerpt = recent_thread_excerpt_of(*messages, kFirstLineExcerptRequests);
  return [ask = std::move(ask), request = last_user_message_text(chat, thread_key), excerpt = std::move(excerpt),
          running = std::move(running)]() -> Task<std::optional<std::string>> {
    auto line = co_await write_step_line(ask, request, excerpt, running, "");
    co_return line;
  };
}

}  // namespace

FirstLineStart say_first_line(Chat& chat, ipc::EventSink* events, LineAsker ask, std::string thread_key,
                              std::string run_id, std::string_view candidate, std::vector<std::string> running) {
  FirstLineStart out;
  auto state = chat.thread_states.find(thread_key);
  if (state && state->first_line) return out;
  if (auto line = clean_single_line(candidate)) {
    save_first_line(chat, events, thread_key, run_id, *line);
    out.said = true;
    return out;
  }
  if (!ask) return out;
  auto write = late_line_writer(chat, std::move(ask), thread_key, std::move(running));
  out.late = write_late_first_line(chat, events, std::move(thread_key), std::move(run_id), std::move(write));
  return out;
}

FirstLineStart say_room_first_line(Chat& chat, LineAsker ask, std::string thread_key, std::string run_id,
                                   std::string_view candidate, std::vector<std::string> running,
                                   RoomLinePoster post) {
  FirstLineStart out;
  if (!post) return out;
  if (auto line = clean_single_line(candidate)) {
    post(*line);
    out.said = true;
    return out;
  }
  if (!ask) return out;
  LineWriter write = late_line_writer(chat, std::move(ask), thread_key, std::move(running));
  std::function<void(const std::string&)> say = std::move(post);
  out.late = say_late_line(std::move(run_id), std::move(write), std::move(say));
  return out;
}

}  // namespace qv::chat
