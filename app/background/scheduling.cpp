/*
 * Moves the background tasks that one turn wrote out of "scheduled", finding them by the run id in
 * ack_run_id. Acknowledging makes them "queued" and ends in a start pass; abandoning discards
 * their prepared runs and makes them "cancelled". Both paths read the rows first and then update
 * them one by one, each update conditional on the row still being "scheduled". The guard hands its
 * run id to one of two callbacks, and its destructor picks the abandoning one when acknowledge was
 * not called.
 */
#include "app/background/scheduling.h"

#include <fmt/format.h>

#include "app/ipc/events.h"

namespace qv::background {

namespace {

// The turn's scheduled tasks, and whether any task waits in the queue when it has none: a
// turn without background work (most of them) needs no start pass.
struct TurnTasks {
  std::vector<BackgroundTask> scheduled;
  bool queued = true;
};

Result<TurnTasks> turn_tasks(Db& db, std::string_view run_id) {
  auto rows = query_task_rows(db, "WHERE status=?1 AND ack_run_id=?2 ORDER BY created_at",
                              {"scheduled", std::string(run_id)});
  if (!rows) return std::move(rows).error();
  TurnTasks out{std::move(*rows)};
  // A turn with tasks of its own gets a start pass anyway, so the queue query is skipped and
  // queued keeps its default of true.
  if (!out.scheduled.empty()) return out;
  // Unreadable, the queue gets its start pass as before.
  auto st = db.cached("SELECT EXISTS(SELECT 1 FROM background_tasks WHERE status=?1)");
  if (!st) return out;
  (*st)->bind(1, "queued");
  if (auto row = (*st)->step(); row && *row) out.queued = (*st)->int64(0) != 0;
  return out;
}

}  // namespace

void schedule_background_tasks(StartQueue& queue, std::string_view run_id, const ScheduleServices& services,
                               const TimeSource& time) {
  auto found = queue.tasks().use([&](Db& db) { return turn_tasks(db, run_id); });
  // An unreachable store ends the step quietly; the tasks wait for the next call.
  if (!found) return;
  for (auto& task : found->scheduled) {
    const auto now = static_cast<std::int64_t>(time.unix_ms());
    auto moved = queue.tasks().use([&](Db& db) -> Result<bool> {
      // The rows were read in an earlier store step, so the status is checked again: a task that
      // left "scheduled" since then matches nothing, changes() gives 0 and it is not announced.
      auto st = db.cached("UPDATE background_tasks SET status=?2, updated_at=?3 WHERE id=?1 AND status=?4");
      if (!st) return std::move(st).error();
      (*st)->bind_all(task.id, "queued", now, "scheduled");
      if (auto ran = (*st)->run(); !ran) return std::move(ran).error();
      return db.changes() > 0;
    });
    if (!moved || !*moved) continue;
    // The copy was read before the update; without these two lines the events would still carry
    // "scheduled" and the old time.
    task.status = "queued";
    task.updated_at = now;
    if (services.events != nullptr) {
      OrderedJson payload = OrderedJson::object();
      payload["conversationId"] = task.conversation_id;
      payload["runId"] = task.ack_run_id ? OrderedJson(*task.ack_run_id) : OrderedJson(nullptr);
      payload["task"] = write_background_task_json(task);
      services.events->emit_all("background-scheduled", payload);
    }
    announce_task_changed(queue, {services.events}, task);
    services.log->line(fmt::format("ui  background task queued {}: {}", task.id, task.title));
  }
  if (found->scheduled.empty() && !found->queued) return;
  start_queued_background_tasks(queue, {services.events}, time);
}

void abandon_unacknowledged_tasks(StartQueue& queue, std::string_view run_id, const TimeSource& time,
                                  const LogSink& log) {
  auto rows = queue.tasks().use([&](Db& db) {
    return query_task_rows(db, "WHERE status=?1 AND ack_run_id=?2", {"scheduled", std::string(run_id)});
  });
  if (!rows) return;
  // Each prepared run is taken out and discarded before its row is cancelled. A failed write does
  // not stop the loop, so the remaining tasks are still handled.
  for (const auto& task : *rows) {
    (void)queue.take_run_request(task.id);
    const auto now = static_cast<std::int64_t>(time.unix_ms());
    log_write_failure(queue.tasks().use([&](Db& db) {
      return db.run(
          "UPDATE background_tasks SET status=?2, detail='The turn ended before its acknowledgment.', ended_at=?3, "
          "updated_at=?3 WHERE id=?1 AND status=?4",
          task.id, "cancelled", now, "scheduled");
    }), fmt::format("the end of background task {} before its acknowledgment", task.id));
    announce_ended_unrun(queue, task);
    log.line(fmt::format("ui  background task abandoned before acknowledgment: {}", task.id));
  }
}

BackgroundAckGuard::~BackgroundAckGuard() {
  if (!acknowledged_ && abandon_) abandon_(run_id_);
}

void BackgroundAckGuard::acknowledge() {
  if (acknowledged_) return;
  // Set before the callback runs: if the callback throws, the destructor does not abandon tasks
  // that may already be queued.
  acknowledged_ = true;
  if (acknowledge_) acknowledge_(run_id_);
}

}  // namespace qv::background
