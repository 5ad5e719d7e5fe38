/*
 * Builds the prompt for a short model reply, runs it beside the thread's running turn and stores
 * the result as that turn's acknowledgment. `start_quick_line` gathers the inputs through
 * `quick_line_for`, spawns the task and hands the thread's live state a guard that shares the
 * task's `stop` and `cancel`. The task then waits for the model or for `cancel`, cleans the reply,
 * checks `stop`, and only then records and stores the line and announces the change. The run id
 * read at the start ties the line to that one turn.
 */
#include "app/chat/quick_line.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/background/conversation_work.h"
#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/humanizer.h"
#include "app/chat/messages.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_states.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_context.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"

namespace qv::chat {

namespace {

constexpr std::string_view kQuickReply =
    "You are the quick first reply of this companion. The real work is running and its answer will follow. Reply to "
    "the latest message in one short line, in the companion's voice and in the user's language. When the "
    "conversation above already holds the answer, give it and say that it comes from what was seen earlier; "
    "otherwise say what is being started, or react to what was said. Never say that the companion cannot do "
    "something or cannot open or reach something, and never ask the person to do or send it instead: the real turn "
    "has its tools (its own computer, its browser, files, the web) and is doing the work. Never claim to have "
    "checked, found or finished anything, since this line ran nothing. Do not repeat a line already said. No "
    "greeting, no filler, no promise of when. If a line would add nothing, reply with a single hyphen.";

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Up to eight recent user and assistant lines, oldest first.
std::string recent_lines(Chat& chat, std::string_view thread_key) {
  std::vector<std::string> lines;
  (void)read_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    // Walks back from the newest message and stops at eight kept lines; skipped rows do not count
    // towards the eight, so the walk can go further back than eight messages.
    for (auto it = messages.rbegin(); it != messages.rend() && lines.size() < kQuickLineRecentLines; ++it) {
      const std::string role = it->value("role", "");
      if (role != "user" && role != "assistant") continue;
      const std::string text = trim(content_text(it->value("content", OrderedJson())));
      if (text.empty()) continue;
      lines.push_back(fmt::format("{}: {}", role, cut_chars(text, kQuickLineTextChars)));
    }
  });
  std::string out;
  // The lines were gathered newest first, so this second reverse walk restores reading order.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

// The conversation's unfinished background work, or "" when there is none or it cannot be read.
std::string background_block(ChatApp& app, std::string_view thread_key) {
  if (app.starts == nullptr) return {};
  auto conversation = active_conversation_id(*app.chat, thread_key);
  if (!conversation || conversation->empty()) return {};
  auto tasks = background::conversation_work_in_hand(app.starts->tasks(), *conversation);
  if (!tasks) return {};
  std::string lines;
  for (const auto& t : *tasks) {
    if (!lines.empty()) lines += '\n';
    lines += "- " + t.title;
  }
  if (lines.empty()) return {};
  // The closing blank line parts this block from the recent lines that `quick_line_for` puts right
  // after it.
  return fmt::format("Work still running in the background (its result will be posted on its own):\n{}\n\n", lines);
}

// Takes `q` by value so that the coroutine's frame owns the strings, the engine and the shared
// signals across its suspensions.
Task<void> write_quick_line(QuickLine q) {
  const auto started = std::chrono::steady_clock::now();
  // The call runs later, inside the race: every argument it keeps a reference to lives here.
  const providers::CliEngineRunner no_cli;
  auto call = providers::model_generate(*q.app->io, std::chrono::seconds(8), q.engine, q.system, q.user,
                                        "acknowledgment", 160, no_cli);
  // Empty when `cancel` ended the wait first; otherwise it holds the model's result, which can
  // itself be an error.
  auto answered = co_await until_stopped(std::move(call), *q.cancel);
  if (!answered) co_return;  // the turn spoke while the model was still writing
  auto& reply = *answered;
  if (!reply) {
    log_line("ui  quick line failed after {} ms: {}", elapsed_ms(started), reply.error().message);
    co_return;
  }
  auto line = clean_single_line(reply->reply_text);
  if (!line) {
    // Logs the length alone, so the reply's text stays out of the log.
    log_line("ui  quick line passed after {} ms ({} chars)", elapsed_ms(started), utf8_length(reply->reply_text));
    co_return;
  }
  // Winning the race is not enough: the turn can speak after the model call has finished, so the
  // flag is checked too before the line is recorded or stored.
  if (q.stop->load(std::memory_order_acquire)) {
    log_line("ui  quick line arrived after the turn's own words ({} ms)", elapsed_ms(started));
    co_return;
  }
  log_line("ui  quick line shown after {} ms", elapsed_ms(started));
  Chat& chat = *q.app->chat;
  chat.thread_states.set_first_line_for_run(q.thread_key, q.run_id, *line);
  // The captures refer to this coroutine's frame, which stays suspended at the `co_await` below
  // until the store has run.
  std::function<void()> store = [&] { append_ack_after_message(chat, q.thread_key, *line, q.run_id, q.ack_after); };
  co_await run_blocking_on(q.app->runtime, std::move(store));
  // Sent after the store has run, so a window that reloads the history on it can find the line.
  emit_chat_history_changed(q.app->events, q.thread_key);
}

}  // namespace

Task<void> quick_line_task(QuickLine q) { return write_quick_line(std::move(q)); }

std::string quick_line_system_text(std::string_view persona) {
  return fmt::format("{}\n\n{}\n\nThe companion:{}", kQuickReply, trim(humanizer_short_form()),
                     cut_chars(persona, kQuickLinePersonaChars));
}

std::optional<QuickLine> quick_line_for(ChatApp& app, providers::ResolvedEngine engine, std::string thread_key,
                                        std::string_view persona, std::string_view text, std::string ack_after) {
  if (app.chat == nullptr || app.io == nullptr) return std::nullopt;
  auto run_id = thread_note_lookup(app.chat->thread_states, thread_key);
  if (!run_id || run_id->empty()) return std::nullopt;
  QuickLine q;
  q.app = &app;
  q.engine = std::move(engine);
  q.run_id = std::move(*run_id);
  q.system = quick_line_system_text(persona);
  // Both helpers still read `thread_key` here, so it is moved into `q` only afterwards. With one
  // earlier exchange and no background work the text reads "user: hi", "assistant: hello", "user:
  // and now?", one per line.
  q.user = fmt::format("{}{}\nuser: {}", background_block(app, thread_key), recent_lines(*app.chat, thread_key),
                       cut_chars(text, kQuickLineTextChars));
  q.ack_after = std::move(ack_after);
  q.thread_key = std::move(thread_key);
  return q;
}

void start_quick_line(ChatApp& app, providers::ResolvedEngine engine, std::string thread_key, std::string_view persona,
                      std::string_view text, std::string ack_after) {
  if (app.runtime == nullptr) return;
  auto q = quick_line_for(app, std::move(engine), std::move(thread_key), persona, text, std::move(ack_after));
  if (!q) return;
  // The guard shares ownership of both signals and must be built before `q` is moved into the
  // task; the same goes for the key copied below.
  QuickLineGuard guard{q->stop, q->cancel};
  const std::string key = q->thread_key;
  // In the runtime's task group, so the program's exit waits for it or cancels it.
  app.runtime->spawn(quick_line_task(std::move(*q)), "quick line");
  // A thread whose live state went meanwhile keeps its line, unguarded.
  (void)app.chat->thread_states.add_quick_line(key, std::move(guard));
}

}  // namespace qv::chat
