#include "app/background/runner.h"

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/tools/dispatch.h"
#include "app/tools/outreach.h"

namespace qv::background {
namespace {

void say(const RunnerServices& s, const std::string& line) { s.log->line(line); }

void record_progress(const RunnerServices& s, const BackgroundTask& task, std::string_view phase,
                     std::optional<std::string_view> text, const std::optional<std::string>& surface) {
  if (s.events != nullptr)
    s.events->emit_all("chat-progress", background_progress_entry(task, phase, text,
                                                                  static_cast<std::int64_t>(s.time->unix_ms()), surface));
}

void task_changed(const RunnerServices& s, const BackgroundTask& task) {
  if (s.events != nullptr) emit_background_task_changed(*s.events, task);
}

void notify_conversation(const RunnerServices& s, const BackgroundTask& task) {
  if (s.conversation != nullptr) s.conversation->notify_conversation(task);
}

void deliver(const RunnerServices& s, const BackgroundTask& final_copy, const std::string& text,
             const std::vector<OrderedJson>& steps) {
  if (s.conversation != nullptr) s.conversation->deliver(final_copy, text, steps);
}

void finish_routine(const RunnerServices& s, const BackgroundTask& task, std::string_view status,
                    const std::optional<std::string>& detail) {
  if (!task.routine_id || task.routine_id->starts_with("check:")) return;
  if (s.queue != nullptr) finish_routine_run(*s.queue, task.routine_id, status, detail);
}

void end_paused(const RunnerServices& s, BackgroundTask task) {
  s.queue->unmark_running(task.id);
  s.registries->stalled.remove(task.id);
  update_background_task_status(s.queue->tasks(), task.id, "paused", std::string(kPausedDetail), *s.time);
  task.status = "paused";
  task.detail = std::string(kPausedDetail);
  task.updated_at = static_cast<std::int64_t>(s.time->unix_ms());
  task_changed(s, task);
  record_progress(s, task, "cancelled", std::nullopt, background_task_surface(s.registries, task));
  notify_conversation(s, task);
  say(s, fmt::format("ui  background task paused {}: {}", task.id, task.title));
  start_queued_background_tasks(*s.queue, s.start, *s.time);
}

// Exactly one route, the first that applies: the answer to the companion that wrote, the
// check-back whose look it was, back to the room, group or channel that handed the work
// over, or the conversation that scheduled it. Only the last wakes the check-backs waiting
// for the task.
void deliver_outcome(const RunnerServices& s, const BackgroundTask& final_copy, const std::string& text,
                     const std::vector<OrderedJson>& steps, std::int64_t now) {
  std::optional<RunOrigin> origin;
  if (s.registries != nullptr) origin = s.registries->origins.take(final_copy.id);
  if (tools::peer_of_thread_key(final_copy.child_key)) {
    if (s.conversation != nullptr) s.conversation->deliver_peer_answer(final_copy, text);
    return;
  }
  const CheckBackLooks* looks = s.registries != nullptr ? s.registries->check_back_looks : nullptr;
  // A check-back's look records its verdict there instead of being delivered.
  if (final_copy.routine_id && final_copy.routine_id->starts_with(kCheckRoutinePrefix)) {
    if (looks != nullptr) check_back_look_route(*looks, final_copy, text, now);
    return;
  }
  if (origin) {
    std::string report = trim(text);
    if (report.empty()) report = std::string(kUnfinishedReport);
    if (const OriginReports* reports = s.registries->origin_reports) reports->report(*origin, final_copy, report, steps);
    return;
  }
  deliver(s, final_copy, text, steps);
  if (looks != nullptr) looks->task_ended(final_copy);
}

}  // namespace

std::vector<OrderedJson> mark_worker_steps(std::vector<OrderedJson> steps, std::string_view task_id) {
  std::vector<OrderedJson> marked;
  marked.reserve(steps.size());
  for (auto& step : steps) {
    if (!step.is_object()) continue;
    step["workerTaskId"] = task_id;
    marked.push_back(std::move(step));
  }
  return marked;
}

RunOutcome settle_run_outcome(bool stalled, bool stop_requested, const Result<std::string>& turn) {
  if (stalled) return {"failed", std::string(kWatchdogStopText)};
  if (!turn) return {stop_requested ? "cancelled" : "failed", turn.error().message};
  if (*turn == kTurnStoppedText) return {"cancelled", *turn};
  return {"completed", *turn};
}

std::optional<std::string> background_task_surface(const BackgroundRegistries& registries, const BackgroundTask& task) {
  auto origin = registries.origins.find(task.id);
  if (!origin) origin = registries.turn_origins.find(task.child_key);
  if (!origin) return std::nullopt;
  if (origin->kind == RunOrigin::Kind::room) return fmt::format("room:{}", origin->place_id());
  if (origin->kind == RunOrigin::Kind::group) return fmt::format("group:{}", origin->place_id());
  return std::nullopt;
}

std::optional<std::string> background_task_surface(const BackgroundRegistries* registries, const BackgroundTask& task) {
  if (registries == nullptr) return std::nullopt;
  return background_task_surface(*registries, task);
}

OrderedJson background_progress_entry(const BackgroundTask& task, std::string_view phase,
                                      std::optional<std::string_view> text, std::int64_t now_ms,
                                      const std::optional<std::string>& surface) {
  OrderedJson e = OrderedJson::object();
  e["conversationId"] = task.conversation_id;
  e["runId"] = task.ack_run_id.value_or("");
  e["toolCallId"] = fmt::format("background:{}", task.id);
  e["toolName"] = "background_task";
  e["kind"] = "background";
  e["phase"] = phase;
  e["text"] = text ? std::string(*text) : std::string();
  e["startedAtMs"] = task.started_at.value_or(task.created_at);
  if (phase == "started") e["endedAtMs"] = nullptr;
  else e["endedAtMs"] = task.ended_at.value_or(now_ms);
  e["backgroundTaskId"] = task.id;
  if (surface) e["surface"] = *surface;
  else e["surface"] = nullptr;
  return e;
}

void run_background_task(const RunnerServices& s, BackgroundTask running, const std::atomic<bool>& run_flag,
                         const BackgroundTurn& turn) {
  say(s, fmt::format("ui  background task started {}: {}", running.id, running.title));
  Result<std::string> reply = fail("The task has nothing to run.");
  if (turn) {
    // A turn cut off by the program's exit ends here for good (see `StartQueue::close`).
    s.queue->enter_turn();
    try {
      reply = turn();
    } catch (...) {
      s.queue->leave_turn();
      throw;
    }
    s.queue->leave_turn();
  }
  const bool stop_requested = !run_flag.load();

  if (s.conversation != nullptr) s.conversation->drop_waiting_text(fmt::format("task:{}", running.id));
  bool stalled = false;
  if (s.registries != nullptr) {
    // Whatever the end, a pause included, the companion's computer, phone and browser are its
    // own turns' again.
    if (s.registries->computer_claims != nullptr) s.registries->computer_claims->release_task(running.id);
    s.registries->seen.remove(running.id);
    // A pause wins over a watchdog stop.
    if (s.registries->pauses.remove(running.id)) return end_paused(s, std::move(running));
    stalled = s.registries->stalled.remove(running.id);
  }
  const RunOutcome outcome = settle_run_outcome(stalled, stop_requested, reply);
  std::vector<OrderedJson> steps;
  if (s.conversation != nullptr) steps = mark_worker_steps(s.conversation->worker_steps(running), running.id);

  BackgroundTask final_copy = running;
  final_copy.status = outcome.status;
  final_copy.result = cut_chars(outcome.text, 32'768);
  std::optional<std::string> detail;
  if (outcome.status == "failed") detail = cut_chars(outcome.text, 2048);
  else if (outcome.status == "cancelled") detail = std::string(kCancelledDetail);
  if (detail) final_copy.detail = detail;
  const auto now = static_cast<std::int64_t>(s.time->unix_ms());
  final_copy.ended_at = now;
  final_copy.updated_at = now;
  if (outcome.status == "completed" && !stop_requested && s.completed) s.completed(final_copy, outcome.text);

  auto stored = store_background_status(s.queue->tasks(), running.id, outcome.status, detail, outcome.text, *s.time);
  if (!stored) {
    // The announcement follows the row, so the windows never show an outcome it does not hold.
    say(s, fmt::format("ui  background task {} outcome not stored: {}", running.id, stored.error().message));
    auto row = load_background_task(s.queue->tasks(), running.id);
    if (row) {
      task_changed(s, *row);
      notify_conversation(s, *row);
    }
    auto exists = background_task_exists(s.queue->tasks(), running.id);
    if (exists && !*exists) {
      // The row went with its companion: nothing of the run is written back.
      if (s.registries != nullptr) (void)s.registries->origins.take(running.id);
    } else {
      // The work itself is not lost: its text still takes its route.
      deliver_outcome(s, final_copy, outcome.text, steps, now);
    }
    if (s.registries != nullptr) s.registries->handoffs.remove(running.id);
    s.queue->unmark_running(running.id);
    start_queued_background_tasks(*s.queue, s.start, *s.time);
    return;
  }
  finish_routine(s, final_copy, outcome.status, detail);
  // Read while the origin is there: the delivery takes it.
  const std::optional<std::string> surface = background_task_surface(s.registries, final_copy);
  deliver_outcome(s, final_copy, outcome.text, steps, now);
  // The hand-off record is read by the report; it ends with the run.
  if (s.registries != nullptr) s.registries->handoffs.remove(running.id);
  record_progress(s, final_copy, outcome.status,
                  outcome.status == "failed" ? std::optional<std::string_view>(*final_copy.detail) : std::nullopt,
                  surface);
  task_changed(s, final_copy);
  notify_conversation(s, final_copy);
  say(s, fmt::format("ui  background task {} {}: {}", outcome.status, final_copy.id, final_copy.title));
  // Counted as running until its result is delivered, so a task seen as done has said so, and
  // nothing still writes for it when its owner shuts down.
  s.queue->unmark_running(running.id);
  start_queued_background_tasks(*s.queue, s.start, *s.time);
}

}  // namespace qv::background
