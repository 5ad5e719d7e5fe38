/*
 * Gets a turn's opening line out before its long work, taken from the model's own candidate or
 * written by a separate model call. The three `say_` functions decide at once and leave whatever
 * must be awaited in the `late` task, which their caller has to start. Chat and room tasks look up
 * the run after the writing and drop the line if the run is gone; channel tasks go by the thread's
 * route and the `sent` table instead. `start_channel_first_line` prepares a line when the turn
 * begins, and `say_channel_first_line` later releases it through the wait's flag and signal.
 */
#include "app/chat/first_lines.h"

#include <algorithm>

#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/ports.h"
#include "app/chat/turn_context.h"
#include "app/chat/thread_store.h"
#include "app/chat/loop_parts.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"

namespace qv::chat {

void append_ack_after_message(Chat& chat, std::string_view thread_key, std::string_view line, std::string_view run_id,
                              const std::optional<std::string>& ack_after) {
  StoredMessage message = StoredMessage::object();
  message["role"] = "assistant";
  message["content"] = line;
  message["quonvelli_ack"] = true;
  // Without a value the field is left out, not stored as null.
  if (ack_after) message["quonvelli_ack_after"] = *ack_after;
  message["quonvelli_run_id"] = run_id;
  append_message(chat, thread_key, std::move(message));
}

void save_first_line(Chat& chat, ipc::EventSink* events, std::string_view thread_key, std::string_view run_id,
                     std::string_view line) {
  cancel_quick_line_tasks(chat.thread_states, thread_key);
  // In place under one lock: a copy put back would drop a quick line added meanwhile, or
  // bring back the state of a turn that ended.
  chat.thread_states.set_first_line(thread_key, std::string(line));
  append_ack_after_message(chat, thread_key, line, run_id, std::nullopt);
  // Comes after the append, so a listener that reloads the history on this event finds the new
  // line.
  emit_chat_history_changed(events, thread_key);
  log_line("ui  the turn said its first line before its work");
}

namespace {

// Writes the line and says it through `say` while the run goes; drops it after.
Task<void> say_late_line(std::shared_ptr<FirstLineRegistries> registries, std::string run_id,
                         std::function<Task<std::optional<std::string>>()> write,
                         std::function<void(const std::string&)> say, AsyncRuntime* runtime = nullptr) {
  auto line = co_await write();
  if (!line) co_return;
  // Looked up after the writing, not before: the model call may outlast the run, and only the
  // state at this moment tells whether the line still comes ahead of the answer.
  if (!registries->runs.contains(run_id)) {
    log_line("ui  a first line arrived after the turn's own answer; dropped");
    co_return;
  }
  if (runtime == nullptr) {
    say(*line);
    co_return;
  }
  // Captures by reference because `say` and `line` live in this coroutine's frame, which stays
  // suspended while the blocking work runs.
  std::function<void()> work = [&say, &line] { say(*line); };
  co_await runtime->run_blocking(std::move(work));
}

}  // namespace

Task<void> write_late_first_line(Chat& chat, ipc::EventSink* events, std::shared_ptr<FirstLineRegistries> registries,
                                 std::string thread_key, std::string run_id,
                                 std::function<Task<std::optional<std::string>>()> write, AsyncRuntime* runtime) {
  // The thread key and run id are copied into the closure, but `chat` and `events` are not: both
  // must outlive the task. `run_id` is needed twice, here for the stored message and below for the
  // lookup of the run, so it is not moved.
  std::function<void(const std::string&)> save = [&chat, events, thread_key, run_id](const std::string& line) {
    save_first_line(chat, events, thread_key, run_id, line);
  };
  co_await say_late_line(std::move(registries), run_id, std::move(write), std::move(save), runtime);
}

std::string last_user_message_text(Chat& chat, std::string_view thread_key) {
  std::string last;
  (void)read_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    // Walks from the newest message back and stops at the first user text that is not blank. With
    // user "fix it", assistant "ok", user "  " stored in that order, the result is "fix it".
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!it->is_object() || it->value("role", std::string()) != "user") continue;
      const auto content = it->find("content");
      if (content == it->end()) continue;
      std::string text = content_text(*content);
      if (!trim(text).empty()) {
        last = std::move(text);
        return;
      }
    }
  });
  return last;
}

namespace {

constexpr std::size_t kFirstLineExcerptRequests = 6;

// A first line written for the person's request (by default the last one stored) from the
// thread's recent requests and what runs now.
FirstLineWriter late_line_writer(Chat& chat, LineAsker ask, std::string_view thread_key, std::vector<std::string> running,
                                 std::optional<std::string> request = std::nullopt, std::string_view instruction = "") {
  // Excerpt and request are read here, before any task runs, so the writer owns copies and later
  // messages do not change what the line is written from.
  std::string excerpt;
  (void)read_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    excerpt = recent_thread_excerpt_of(messages, kFirstLineExcerptRequests);
  });
  // A caller whose message is not stored yet must pass it as `request`; the lookup would give the
  // text of an earlier turn.
  if (!request) request = last_user_message_text(chat, thread_key);
  // The closure is itself a coroutine, and its captures live in the closure object, not in the
  // coroutine's frame. The `FirstLineWriter` must therefore stay alive until the task it gave has
  // finished; the tasks in this file hold it as a by-value parameter across the await.
  return [ask = std::move(ask), request = std::move(*request), excerpt = std::move(excerpt),
          running = std::move(running), instruction = std::string(instruction)]() -> Task<std::optional<std::string>> {
    auto line = co_await write_step_line(ask, request, excerpt, running, instruction);
    co_return line;
  };
}

}  // namespace

FirstLineStart say_first_line(Chat& chat, ipc::EventSink* events, std::shared_ptr<FirstLineRegistries> registries,
                              LineAsker ask, std::string thread_key, std::string run_id, std::string_view candidate,
                              std::vector<std::string> running, AsyncRuntime* runtime) {
  FirstLineStart out;
  auto state = chat.thread_states.find(thread_key);
  // `save_first_line` sets this field, so once a line is saved, later calls in the turn end here.
  // A thread without live state counts as having said nothing.
  if (state && state->first_line) return out;
  if (auto line = clean_single_line(candidate)) {
    save_first_line(chat, events, thread_key, run_id, *line);
    out.said = true;
    return out;
  }
  // Without an asker nothing can be written: the result has `said` false and no task.
  if (!ask) return out;
  // Must come before the next statement, which moves `thread_key` away while the writer still
  // needs it to read the thread.
  auto write = late_line_writer(chat, std::move(ask), thread_key, std::move(running));
  out.late = write_late_first_line(chat, events, std::move(registries), std::move(thread_key), std::move(run_id),
                                   std::move(write), runtime);
  return out;
}

// Works like `say_first_line`, but keeps no record of a line having been said, so calling it once
// per turn is up to the caller. A ready candidate is posted at once without a look at the run;
// only the written line depends on the run still going.
FirstLineStart say_room_first_line(Chat& chat, std::shared_ptr<FirstLineRegistries> registries, LineAsker ask,
                                   std::string thread_key, std::string run_id, std::string_view candidate,
                                   std::vector<std::string> running, RoomLinePoster post) {
  FirstLineStart out;
  if (!post) return out;
  if (auto line = clean_single_line(candidate)) {
    post(*line);
    out.said = true;
    return out;
  }
  if (!ask) return out;
  FirstLineWriter write = late_line_writer(chat, std::move(ask), thread_key, std::move(running));
  std::function<void(const std::string&)> say = std::move(post);
  out.late = say_late_line(std::move(registries), std::move(run_id), std::move(write), std::move(say));
  return out;
}

// ---- channel chats ---------------------------------------------------------------------------

Task<void> deliver_channel_first_line(std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines,
                                      std::string thread_key, std::string line) {
  // The route is looked up before the line is recorded, so a thread without a route keeps its one
  // chance to say a first line.
  std::optional<ChannelRoute> route = lines != nullptr ? lines->route(thread_key) : std::nullopt;
  if (!route) co_return;
  // Claims the turn's single line before the send is awaited. Recording it afterwards would let a
  // second task pass the check while the first send is under way. The line is copied here because
  // the send below takes the original.
  if (!registries->sent.put_new(thread_key, line)) co_return;
  auto sent = co_await lines->send(std::move(*route), std::move(line));
  if (sent)
    log_line("ui  a channel turn sent its first line now");
  else
    log_line("ui  a channel's first line could not be sent: {}", sent.error().message);
}

Task<void> send_channel_first_line(std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines,
                                   std::string thread_key, std::optional<std::string> line, FirstLineWriter write) {
  // An empty `write` is allowed and skipped; `say_channel_first_line` passes one along with a
  // finished line. When neither source gives a line, the task ends without touching the `sent`
  // table.
  if (!line && write) line = co_await write();
  if (!line) co_return;
  co_await deliver_channel_first_line(std::move(registries), lines, std::move(thread_key), std::move(*line));
}

namespace {

// Whether the held line of a turn may go out now; none when it is to be dropped.
std::optional<bool> held_line_due(const ChannelFirstLineWaits& waits, const ChannelLines* lines,
                                  std::string_view thread_key, std::uint64_t serial,
                                  std::chrono::steady_clock::duration elapsed) {
  auto wait = waits.find(thread_key);
  // A different serial means a newer turn has replaced this one, so the line belongs to a request
  // that is no longer current.
  if (!wait || wait->serial != serial) return std::nullopt;
  if (lines == nullptr || !lines->route(thread_key)) return std::nullopt;
  // Whole seconds: a turn at 5.9 s has not run 6 seconds yet.
  return wait->line_wanted || std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kChannelFirstLineAfter;
}

}  // namespace

// Writes first and waits second, so the seconds spent writing count towards the 6: a line that
// took 7 seconds to write is due on the first pass. The raw `lines` pointer and `time` must
// outlive the task, while the registries are kept alive by the shared pointer.
Task<void> delayed_channel_first_line(std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines,
                                      std::string thread_key, ChannelFirstLineTicket ticket,
                                      std::chrono::steady_clock::time_point started, FirstLineWriter write,
                                      const TimeSource& time) {
  auto now = [&time] { return time.steady(); };
  std::optional<std::string> line;
  if (write) line = co_await write();
  // With no line to hold, the loop is skipped and the wait is removed straight away.
  while (line) {
    const auto elapsed = now() - started;
    // The signal does not say why it was raised, so each pass reads the table again. This also
    // catches a `want_line` that came while the line was still being written, because the flag
    // stays set in the entry.
    const std::optional<bool> due = held_line_due(registries->waits, lines, thread_key, ticket.serial, elapsed);
    if (!due) break;
    if (*due) {
      co_await deliver_channel_first_line(registries, lines, thread_key, std::move(*line));
      break;
    }
    // After 2.5 seconds this sleeps for 3.5 more; the lower bound of 1 ms keeps the sleep from
    // being zero or negative.
    const auto left = std::max<std::chrono::steady_clock::duration>(kChannelFirstLineAfter - elapsed,
                                                                     std::chrono::milliseconds(1));
    Task<void> timer = time.sleep(left);
    // A wanted line, the turn's end or a newer turn raise the wake signal and cut the wait.
    (void)co_await until_stopped(std::move(timer), *ticket.wake);
  }
  // Reached on every normal way out of the loop. Once the wait is gone, `want_line` gives false,
  // so a turn whose held line came to nothing can still have one written later. The serial keeps a
  // newer turn's wait in place.
  registries->waits.end(thread_key, ticket.serial);
}

FirstLineStart say_channel_first_line(Chat& chat, std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines,
                                      LineAsker ask, std::string thread_key, std::string_view candidate,
                                      std::vector<std::string> running) {
  FirstLineStart out;
  if (registries->sent.find(thread_key)) return out;
  std::string line = replace_dashes(trim(candidate));
  // Counts characters, not bytes, so accented text gets the same room. A blank candidate has
  // length 0 and one of 501 characters is too long; both fall through to the held or written line.
  const std::size_t length = utf8_length(line);
  if (length >= 1 && length <= kChannelFirstLineChars) {
    // `said` is true although the sending is still to be done by `late`, so the caller must start
    // that task in this case too.
    out.said = true;
    out.late = send_channel_first_line(std::move(registries), lines, std::move(thread_key), std::move(line), {});
    return out;
  }
  // Here the held line's own task does the sending, so the result is empty. Starting a writer as
  // well would spend a second model call on a line that `put_new` could refuse.
  if (registries->waits.want_line(thread_key)) return out;
  FirstLineWriter write = late_line_writer(chat, std::move(ask), thread_key, std::move(running));
  out.late = send_channel_first_line(std::move(registries), lines, std::move(thread_key), std::nullopt,
                                     std::move(write));
  return out;
}

std::uint64_t start_channel_first_line(ChatApp& app, std::string thread_key, std::string_view companion_id,
                                       std::string request) {
  LineAsker ask;
  // Each missing piece, from the credentials to the companion and its engine, just leaves `ask`
  // empty. The turn still gets a wait and a serial, but no writer, so its task ends the wait as
  // soon as it runs.
  if (app.io != nullptr && app.io->credentials != nullptr && app.shared != nullptr) {
    const settings::Settings settings = app.shared->settings();
    auto companion = companions::load_companion(*app.companion_store, companion_id, companions::companion_settings(settings));
    if (companion) {
      auto engine = providers::resolve_companion_engine(
          providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
          providers::commands::provider_settings(settings));
      if (engine) ask = step_line_asker(*app.io, *engine);
    }
  }
  const auto started = app.turn.time->steady();
  std::shared_ptr<FirstLineRegistries> registries = app.turn.first_lines;
  // The wait is entered before the task is spawned, so a `want_line` that comes before the task
  // first runs is not lost.
  ChannelFirstLineTicket ticket = registries->waits.begin(thread_key);
  // Copied out now because the ticket is moved into the task below.
  const std::uint64_t serial = ticket.serial;
  FirstLineWriter write;
  if (app.chat != nullptr && ask)
    write = late_line_writer(*app.chat, std::move(ask), thread_key, {}, std::move(request), kNothingRunYetInstruction);
  Task<void> task = delayed_channel_first_line(registries, app.turn.channel_lines, thread_key, std::move(ticket), started,
                                               std::move(write), *app.turn.time);
  // Without a runtime the task never runs, so its wait is removed here. Left in place, it would
  // make `want_line` promise a line that nobody sends. The serial is still returned, and a later
  // `end` with it changes nothing.
  if (app.runtime != nullptr)
    app.runtime->spawn(std::move(task), "channel first line");
  else
    registries->waits.end(thread_key, serial);
  return serial;
}

}  // namespace qv::chat
