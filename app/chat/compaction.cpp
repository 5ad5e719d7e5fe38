/*
 * Folds the older part of a running turn's conversation into a summary, and takes trailing entries
 * back out of a thread. `compact_turn_context` checks that there is a range to fold, reports
 * progress to the chat, takes the summary from the caller or the model and leaves a marker in the
 * thread. `prune_thread_history` knows that marker by its `quonvelli_compaction` key, so both
 * sides must use the same key. The thread histories are shared state and are touched under
 * `histories_mutex`.
 */
#include <chrono>

#include <fmt/format.h>

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/context.h"
#include "app/chat/conversations.h"
#include "app/chat/thread_store.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/ipc/events.h"

namespace qv::chat {

namespace {

// The call id comes from the run and the round, so run `r1` in round 3 gives `compact:r1:3` at the
// start and at the end alike. `extra` is laid over the payload last, which lets the failure
// message replace the empty `text`.
void emit_compaction_progress(const CompactionContext& c, std::string_view phase, std::uint64_t started,
                              const OrderedJson& extra) {
  if (c.events == nullptr || c.quiet) return;
  OrderedJson payload = OrderedJson::object();
  payload["conversationId"] = c.conversation_id;
  payload["toolCallId"] = fmt::format("compact:{}:{}", c.run_id, c.round);
  payload["runId"] = c.run_id;
  payload["round"] = c.round;
  payload["toolName"] = "context_compaction";
  payload["kind"] = "compaction";
  payload["phase"] = phase;
  payload["text"] = "";
  payload["startedAtMs"] = started;
  for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  c.events->emit_all("chat-progress", payload);
}

}  // namespace

Task<std::optional<Summary>> compact_turn_context(CompactionContext& c, const SummaryAsker& ask,
                                                  const Messages& messages, const std::optional<Summary>& previous,
                                                  std::optional<Summary> ready) {
  ContextBudget budget = context_budget(c.engine.provider, c.engine.model, *c.models);
  // The range starts after what the previous summary covers. With nothing new to fold the call
  // ends here, before any event is sent, and a `ready` summary goes unused.
  std::size_t head = previous ? previous->covered : 0;
  if (!compaction_range(messages, budget.tail_min_assistant, budget.tail_min_bytes, head)) co_return std::nullopt;
  bool plain = c.engine.openai_compatible();
  // Both estimates take the trimmed size at four bytes a token: 400,000 bytes count as 100,000
  // tokens. This one uses the previous summary, the later one the new summary.
  std::size_t before = trim_provider_messages(messages, plain, previous, budget).size / 4;
  auto now = [&c] { return c.time->unix_ms(); };
  std::uint64_t started = now();
  emit_compaction_progress(c, "started", started, OrderedJson::object());
  std::optional<Summary> summary = std::move(ready);
  if (!summary) summary = co_await compact_conversation(ask, c.engine, *c.models, messages, previous);
  if (!summary) {
    emit_compaction_progress(
        c, "failed", started,
        OrderedJson{{"endedAtMs", now()},
                    {"text", "The older events could not be summarized. The turn continues with bulky tool output trimmed."}});
    append_app_log("ui  a context compaction produced no summary; the turn continues with elision only");
    co_return std::nullopt;
  }
  std::size_t after = trim_provider_messages(messages, plain, summary, budget).size / 4;
  emit_compaction_progress(c, "completed", started,
                           OrderedJson{{"endedAtMs", now()}, {"tokensBefore", before}, {"tokensAfter", after}});
  log_line("ui  context folded into a summary: {} -> {} estimated tokens", before, after);

  OrderedJson marker = OrderedJson::object();
  marker["role"] = "custom";
  marker["customType"] = "quonvelli.context-compaction";
  marker["content"] = "";
  marker["quonvelli_run_id"] = c.run_id;
  OrderedJson info = OrderedJson::object();
  info["tokensBefore"] = before;
  info["tokensAfter"] = after;
  info["at"] = now();
  marker["quonvelli_compaction"] = std::move(info);
  if (c.chat != nullptr) co_await append_message_on(c.runtime, *c.chat, c.thread_key, std::move(marker));
  emit_chat_history_changed(c.events, c.thread_key);
  if (c.notes != nullptr) c.notes->emplace_back(kCompactedNote);
  co_return summary;
}

// ---- Pruning ----

namespace {

bool carries(const OrderedJson& message, std::string_view key) {
  return message.is_object() && message.contains(std::string(key));
}

}  // namespace

// For a history ending in message, compaction marker, acknowledgment, the store is asked to roll
// back twice: once for the acknowledgment, and once after the marker and the message have left
// memory.
void prune_thread_history(Chat& chat, std::string_view thread_key) {
  auto pop_if = [&](const std::function<bool(const OrderedJson&)>& test) {
    // Held only for the look and the pop; it is released when `pop_if` returns, so the store is
    // called without it.
    qv::MutexLock lock(chat.histories_mutex);
    auto& history = thread_history_locked(chat, thread_key);
    if (history.empty() || !test(history.back())) return false;
    history.edit().pop_back();
    return true;
  };
  // Each acknowledgment goes with its own row; the rest (markers and the message before
  // them) in one roll-back of the stored rows.
  while (pop_if([](const OrderedJson& m) { return carries(m, "quonvelli_ack"); })) chat.store.roll_back_stored_rows(thread_key);
  while (pop_if([](const OrderedJson& m) { return carries(m, "quonvelli_compaction") || carries(m, "quonvelli_moa"); })) {
  }
  // A thread with nothing left in memory keeps its stored rows: they are not this turn's. A
  // background result delivered while the turn ran is not the turn's either: the roll-back
  // stops there rather than lose it.
  if (pop_if([](const OrderedJson& m) { return !carries(m, "quonvelli_background_task"); }))
    chat.store.roll_back_stored_rows(thread_key);
}

}  // namespace qv::chat
