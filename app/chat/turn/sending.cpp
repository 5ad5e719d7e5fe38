// Sending a round's body while the turn watches for the person: the stop flag, a new
// message that cuts the call in flight, and what the person wrote meanwhile joining the turn.

#include "app/async/race.h"
#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/chat/ports.h"
#include "app/chat/thread_access.h"
#include "app/chat/thread_states.h"
#include "app/chat/turn/turn.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_queue.h"
#include "app/companions/subagents.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/request_view.h"

namespace qv::chat::turn {
namespace {

constexpr auto kSubagentForegroundLimit = std::chrono::seconds(45);

struct BusyMessageWatch {
  const ChannelFollowUps* follow_ups;
  bool new_request;  // a new request counts
  std::string thread_key;
  std::shared_ptr<StopSignal> arrival;  // raised here
  std::shared_ptr<StopSignal> done;     // the call ended
  std::shared_ptr<StopSignal> stop;     // the turn's stop; may be null
};

// Raises `arrival` once a message (a new request or a follow-up) waits for the channel
// thread, waking on each message that arrives until the call ends or the turn stops. A
// message of a kind that does not count (a new request for a turn that can no longer hand
// off) only starts the next wait.
Task<void> watch_busy_message(BusyMessageWatch w) {
  auto waiting = [&] {
    return (w.new_request && w.follow_ups->new_request_waiting(w.thread_key)) ||
           w.follow_ups->follow_up_waiting(w.thread_key);
  };
  for (;;) {
    // Taken before the look, so a message arriving in between still wakes the wait.
    auto next = w.follow_ups->next_message(w.thread_key);
    if (waiting()) {
      w.arrival->request();
      co_return;
    }
    if (!next) co_return;
    Task<void> woken = next->wait();
    if (w.stop)
      woken = [](Task<void> inner, std::shared_ptr<StopSignal> stop) -> Task<void> {
        (void)co_await until_stopped(std::move(inner), *stop);
      }(std::move(woken), w.stop);
    const bool arrived = co_await until_stopped(std::move(woken), *w.done);
    if (!arrived || w.done->requested() || (w.stop && w.stop->requested())) co_return;
  }
}

Task<providers::ProviderResult<OrderedJson>> send_body(providers::ProviderIo* io, std::chrono::milliseconds limit,
                                    providers::ResolvedEngine engine, std::string key, providers::WrittenBody body,
                                    std::optional<std::string> session) {
  co_return co_await providers::send_with_retry(*io, limit, engine, std::move(key), std::move(body), std::move(session));
}

// A live-assist round streams its text to the island while it is written, under the
// request's id.
Task<providers::ProviderResult<OrderedJson>> stream_body(providers::ProviderIo* io, providers::ResolvedEngine engine,
                                                         std::string key, providers::WrittenBody body,
                                                         std::optional<std::string> session,
                                                         providers::StreamRequest stream) {
  co_return co_await providers::stream_provider_reply(*io, engine, std::move(key), std::move(body), std::move(session),
                                                      std::move(stream));
}

}  // namespace

Task<std::optional<providers::ProviderResult<OrderedJson>>> Turn::send_watched(RoundBody body,
                                                                               std::chrono::milliseconds limit,
                                                                               bool cut_on_arrival) {
  // Written here, after the last change to the body; the kept texts belong to `st_.messages`,
  // which no step has changed since the body was built.
  providers::WrittenBody written;
  written.text = providers::write_body_text(body.json, body.message_texts, body.tools ? &body.tools->text : nullptr,
                                            body.text_bytes);
  written.json = std::move(body.json);
  written.shared_messages = std::move(body.shared_messages);
  written.tools = std::move(body.tools);
  auto sending = [&] {
    if (!r_.live_evidence || !r_.live_evidence->live_request_id)
      return send_body(s_.io, limit, engine(), key(), std::move(written), r_.session_id);
    providers::StreamRequest stream;
    stream.request_id = *r_.live_evidence->live_request_id;
    stream.thread_key = r_.thread_key;
    stream.stop = r_.stop.get();
    stream.emit_chat_tokens = false;
    stream.whole_answer = true;
    stream.total_limit = limit;
    return stream_body(s_.io, engine(), key(), std::move(written), r_.session_id, std::move(stream));
  }();
  // A new message for the running turn cuts the call, so the next round takes it in.
  std::shared_ptr<StopSignal> arrival;
  if (cut_on_arrival && st_.steering.key && !st_.paused && r_.chat != nullptr)
    arrival = r_.chat->threads.arrival(*st_.steering.key);
  // A channel chat's message for the busy turn is looked for while the call runs.
  std::shared_ptr<StopSignal> call_done;
  if (!arrival && cut_on_arrival && !st_.paused && r_.channel_thread && st_.handoff.allowed &&
      s_.follow_ups != nullptr) {
    arrival = std::make_shared<StopSignal>();
    call_done = std::make_shared<StopSignal>();
    // A new request cuts only a turn that can still hand off: the next round moves the work
    // to the background for it, where a turn that cannot would only be cut again.
    const bool new_request = !st_.handoff.closed && st_.steering.mark == kShortNone;
    auto watch = watch_busy_message({s_.follow_ups, new_request, r_.thread_key,
                                     arrival, call_done, r_.stop});
    co_await spawn(std::move(watch), "busy message watch");
  }
  // The watch ends with the call, however it ends.
  struct CallDone {
    std::shared_ptr<StopSignal> signal;
    ~CallDone() {
      if (signal) signal->request();
    }
  } ended{call_done};
  if (!r_.stop && !arrival) co_return co_await std::move(sending);
  if (!arrival) co_return co_await until_stopped(std::move(sending), *r_.stop);
  auto stop = r_.stop ? r_.stop : std::make_shared<StopSignal>();
  auto raced = co_await until_stopped(until_stopped(std::move(sending), *stop), *arrival);
  if (!raced) {
    st_.steering.cut_by_message = true;
    co_return std::nullopt;
  }
  co_return std::move(*raced);
}

std::optional<std::string> Turn::subagent_watch() {
  if (r_.chat == nullptr) return std::nullopt;
  auto run = r_.chat->subagent_runs.find(r_.thread_key);
  if (!run) return std::nullopt;
  for (const auto& item : r_.chat->threads.peek_waiting_text(run->companion_id)) {
    const auto word = classify_short_command(item.text);
    if (word == kShortStop || word == kShortPause) return std::string(kStoppedByUser);
  }
  if (r_.chat->threads.has_waiting_text(run->companion_id) || steady() - run->started >= kSubagentForegroundLimit) {
    log_line("ui  a foreground subagent left the foreground ({})", r_.thread_key);
    return std::string(kMovedToBackgroundReply);
  }
  return std::nullopt;
}

Task<void> Turn::take_steering() {
  if (!st_.steering.key || st_.paused) co_return;
  auto items = r_.chat ? r_.chat->threads.take_waiting_text(*st_.steering.key) : std::nullopt;
  if (!items) co_return;
  for (const auto& item : *items) {
    const auto word = classify_short_command(item.text);
    if (word == kShortStop && st_.steering.mark == kShortNone) {
      st_.steering.mark = kShortStop;
      st_.reminders.emplace_back(
          "The user just told you to stop. Do not call tools. In one short line, say where it stopped and name "
          "anything already done that cannot be undone. Do not offer next steps.");
    } else if (word == kShortPause && st_.steering.mark == kShortNone) {
      st_.steering.mark = kShortPause;
      st_.reminders.emplace_back(
          "The user just paused the work. Do not call tools. In one short line, say where it stopped. Nothing is "
          "undone, and the work can continue when they say so.");
    }
    if (st_.steering.mark != kShortNone && r_.chat != nullptr) cancel_quick_line_tasks(r_.chat->thread_states, r_.thread_key);
    if (st_.steering.mark == kShortNone && !item.entry_id.empty()) st_.steering.steered.push_back(item.text);
    co_await add_user_text(item.text);
    if (!item.entry_id.empty()) {
      if (r_.chat != nullptr && r_.chat->queue.carries_outside_content(item.entry_id))
        r_.chat->threads.mark_outside_content(f_.run_id(), now_ms());
      // The composed turn is done: its text joined this one.
      if (r_.chat != nullptr) r_.chat->queue.finish(item.entry_id);
      if (s_.events != nullptr && r_.chat != nullptr) emit_chat_queue_changed(r_.chat->queue, *s_.events);
      if (s_.events != nullptr) s_.events->emit_all("chat-history-changed", OrderedJson{{"companionId", *st_.steering.key}});
      log_line("ui  a composed turn steered the running one ({})", item.entry_id);
    }
  }
}

Task<void> Turn::add_user_text(const std::string& text) {
  OrderedJson message = providers::dialect_of(engine()).user_text(text);
  OrderedJson stored = message;
  // A message addressed with "@" is never shared.
  stored["quonvelli_shared_memory_allowed"] = !addressed_with_at(text) && r_.chat != nullptr &&
                                              thread_allows_shared_memory(*r_.chat, r_.thread_key);
  st_.messages.push_back(std::move(message));
  co_await append(std::move(stored));
}

// A channel chat's messages that were judged to be about the running work join it.
Task<void> Turn::take_follow_ups() {
  if (!r_.channel_thread || !s_.follow_ups) co_return;
  auto items = s_.follow_ups->take(r_.thread_key);
  for (const auto& item : items) {
    co_await add_user_text(item.second);
    log_line("ui  a message about the running work joined it");
  }
}

}  // namespace qv::chat::turn
