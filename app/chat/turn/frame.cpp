// What every engine's turn shares: its run id, the companion's devices, the receipt and the
// usage limits, the background acknowledgment, the first line and the end.

#include <variant>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/background/scheduling.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/loop_parts.h"
#include "app/chat/ports.h"
#include "app/chat/thread_states.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_marks.h"
#include "app/chat/turn_engine.h"
#include "app/core/clock.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/messages.h"
#include "app/providers/reply_reading.h"
#include "app/providers/state.h"

namespace qv::chat {

namespace {

// The run id the thread's live state registered for this turn, so what was said for it (a
// quick line to a steered message) is folded into its reply; else a fresh one.
std::string turn_run_id(const TurnRequest& r) {
  if (r.chat != nullptr)
    if (auto registered = thread_note_lookup(r.chat->thread_states, r.thread_key); registered && !registered->empty())
      return std::move(*registered);
  return process_unique_id();
}

}  // namespace

TurnFrame::TurnFrame(TurnServices& services, TurnRequest request)
    : s_(services), r_(std::move(request)), run_id_(turn_run_id(r_)) {
  // The companion's own devices stay awake while the turn may drive them, however it ends.
  if (r_.companion_id && s_.device_uses != nullptr) {
    devices_.emplace(*s_.device_uses, *r_.companion_id);
    browser_.emplace(*s_.device_uses, *r_.companion_id);
  }
  s_.first_lines->runs.add(run_id_);
  if (r_.chat == nullptr) return;
  const std::uint64_t now = s_.time->unix_ms();
  if (r_.thread_key.rfind("room:", 0) == 0 || r_.thread_key.rfind("group:", 0) == 0)
    r_.chat->threads.mark_outside_content(run_id_, now);
  // A live-assist turn answers from other people's speech and screens, and an automatic
  // answer runs without anyone asking: what it sends waits for the person from the start.
  if (r_.live_evidence) r_.chat->threads.mark_outside_content(run_id_, now);
  // A run inside another turn hangs below that turn's run (which leads up to its task's,
  // when a task runs it); a task's own run below the task.
  if (r_.parent_run_id && !r_.parent_run_id->empty())
    r_.chat->threads.record_run_parent(run_id_, *r_.parent_run_id, now);
  else if (r_.background_task_id)
    r_.chat->threads.record_run_parent(run_id_, "background-" + *r_.background_task_id, now);
  // A queued turn whose text came from outside content makes the run carry it too.
  if (r_.companion_id && !r_.background_task_id && !r_.parent_run_id &&
      r_.chat->queue.running_turn_carries_outside_content(*r_.companion_id))
    r_.chat->threads.mark_outside_content(run_id_, now);
}

Task<void> TurnFrame::store_work(std::function<void()> work) { co_await run_blocking_on(s_.runtime, std::move(work)); }

void TurnFrame::start_receipt() {
  const std::string companion =
      r_.companion_id ? *r_.companion_id : r_.thread_key.substr(0, r_.thread_key.find('#'));
  usage_.events = s_.events;
  usage_.run_id = run_id_;
  usage_.companion = companion;
  usage_.thread = r_.thread_key;
  usage_.provider = r_.engine.provider;
  usage_.model = r_.engine.model;
  usage_.at = providers::now_unix_secs();
  usage_.started = std::chrono::steady_clock::now();
}

void TurnFrame::read_receipt_limits() {
  providers::UsageStore& store = s_.io->state->usage;
  limits_.reset();
  limit_ = providers::NoLimitReached{};
  if (auto read = store.companion_limits(usage_.companion)) {
    limit_ = store.check_monthly_limit(usage_.companion, *read);
    limits_ = std::move(*read);
  }
}

Result<void> TurnFrame::receipt_opened() {
  if (auto* refused = std::get_if<Error>(&limit_)) return fail(refused->message);
  if (auto* near = std::get_if<providers::NearLimit>(&limit_); near && s_.events != nullptr)
    s_.events->emit_all("usage-near-limit", OrderedJson{{"companion", usage_.companion}, {"share", near->share}});
  if (limits_) usage_.reply_budget = providers::reply_budget_of(*limits_);
  return ok();
}

Task<Result<void>> TurnFrame::open_receipt() {
  start_receipt();
  std::function<void()> read_limits = [this] { read_receipt_limits(); };
  co_await store_work(std::move(read_limits));
  co_return receipt_opened();
}

Task<void> TurnFrame::acknowledge_background() {
  if (background_acknowledged_ && !handed_over_since_acknowledgment_) co_return;
  background_acknowledged_ = true;
  handed_over_since_acknowledgment_ = false;
  if (!s_.background_acks) co_return;
  std::function<void()> go_ahead = [this] { s_.background_acks->acknowledge(run_id_); };
  co_await store_work(std::move(go_ahead));
}

Task<void> TurnFrame::spawn(Task<void> task, const char* name) {
  if (s_.runtime)
    s_.runtime->spawn(std::move(task), name);
  else
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
}

Task<void> TurnFrame::publish_intent(const std::string& text) {
  if (r_.background_task_id) {
    std::string intent = turn_intent_text(text);
    if (intent.empty() || s_.background_acks == nullptr) co_return;
    std::function<void()> show = [acks = s_.background_acks, id = *r_.background_task_id, &intent] {
      acks->intent(id, intent);
    };
    co_await store_work(std::move(show));
    co_return;
  }
  if (r_.chat == nullptr || s_.events == nullptr) co_return;
  // The thread's conversation is read from the chat store.
  Result<std::string> conversation = fail("not read");
  std::function<void()> read = [&] { conversation = active_conversation_id(*r_.chat, r_.thread_key); };
  co_await store_work(std::move(read));
  if (!conversation) co_return;
  s_.events->emit_all("chat-progress",
                      OrderedJson{{"conversationId", *conversation}, {"text", text}, {"phase", "intent"}});
  intents_.push_back(text);
  emit_chat_history_changed(s_.events, r_.thread_key);
}

Task<void> TurnFrame::say_first_line(const std::vector<ToolCall>& calls, const std::string& text, LineAsker ask) {
  if (r_.chat == nullptr || !r_.companion_id || r_.background_task_id || r_.goal_prompt) co_return;
  const bool channel = s_.channel_lines != nullptr && s_.channel_lines->route(r_.thread_key).has_value();
  RoomLinePoster room;
  if (!channel && s_.room_first_lines) room = s_.room_first_lines->poster(r_.thread_key);
  if (!channel && !room && !r_.chat->thread_states.find(r_.thread_key)) co_return;
  first_line_said_ = true;
  std::vector<std::string> running;
  for (const auto& call : calls) running.push_back(providers::label_with_preview(call.name, dump_json(call.arguments)));
  FirstLineStart started;
  // Saying the line writes it to the thread; writing a late one reads the thread first.
  std::function<void()> start = [&] {
    if (channel)
      started = say_channel_first_line(*r_.chat, s_.first_lines, s_.channel_lines, std::move(ask), r_.thread_key,
                                       text, std::move(running));
    else if (room)
      started = say_room_first_line(*r_.chat, s_.first_lines, std::move(ask), r_.thread_key, run_id_, text,
                                    std::move(running), std::move(room));
    else
      started = chat::say_first_line(*r_.chat, s_.events, s_.first_lines, std::move(ask), r_.thread_key, run_id_,
                                     text, std::move(running), s_.runtime);
  };
  co_await store_work(std::move(start));
  if (!started.late) co_return;
  co_await spawn(std::move(*started.late), "first line");
}

Task<void> TurnFrame::finish(const TurnOutcome& outcome) {
  // A turn that told the person mid-way has let its tasks go already, but a call that ran
  // since may have handed over more. Letting them go starts them, which reads and writes
  // their store.
  const bool settle = !background_acknowledged_ || handed_over_since_acknowledgment_;
  const bool go_ahead = !outcome || outcome->text != kStoppedByUser;
  std::function<void()> work = [this, settle, go_ahead, &outcome] {
    if (settle) {
      background::BackgroundAckGuard::Step acknowledge, abandon;
      if (const BackgroundAcknowledgment* acks = s_.background_acks) {
        acknowledge = [acks](const std::string& run) { acks->acknowledge(run); };
        abandon = [acks](const std::string& run) { acks->abandon(run); };
      }
      background::BackgroundAckGuard guard(run_id_, std::move(acknowledge), std::move(abandon));
      if (go_ahead) guard.acknowledge();
    }
    // A first line that comes after this is too late for the turn.
    s_.first_lines->runs.remove(run_id_);
    s_.io->state->usage.record_reply_receipt(usage_);
    if (r_.after_end) r_.after_end(outcome);
  };
  co_await store_work(std::move(work));
}

Result<void> TurnEngines::add(std::unique_ptr<TurnEngine> engine) {
  if (!engine) return fail("A turn engine was installed empty.");
  for (const auto& installed : engines_)
    if (installed->name() == engine->name())
      return fail(fmt::format("The turn engine {} is installed twice.", engine->name()));
  engines_.push_back(std::move(engine));
  return ok();
}

const TurnEngine* TurnEngines::engine_for(const providers::ResolvedEngine& engine) const {
  for (const auto& installed : engines_)
    if (installed->runs(engine)) return installed.get();
  return nullptr;
}

}  // namespace qv::chat
