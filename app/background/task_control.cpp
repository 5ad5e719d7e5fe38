/*
 * Moves a stored background task between statuses on request and tells listeners about it. A
 * control takes the queue's control lock, loads the row, chooses by its status, writes, and hands
 * back the row; the change event and the next start pass follow once the lock's scope has ended.
 * Stopping a run is only a request here: the row turns "cancelling", the run is told to stop, and
 * its own end writes the outcome. A restart needs both a "queued" row and a prepared run request
 * held by the queue. `run_task_control` maps a tool call's JSON onto these controls and answers
 * failures as JSON too.
 */
#include "app/background/task_control.h"

#include <fmt/format.h>

#include "app/background/runner.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::background {
namespace {

// The instruction stands before the task text because `restart_locked` cuts long prompts, and a
// cut takes the end. The fixed words add 93 characters, so a task prompt of 16,000 becomes 16,093
// and loses part of its tail, not the instruction.
constexpr std::string_view kContinuePrompt =
    "Continue this task from where it stopped and do not repeat work already finished.\n\nThe task: {}";
constexpr std::string_view kRedirectPausedPrompt =
    "New instructions from the user: {}\n\nThe task so far, for context: {}\nDo not repeat work already finished.";

// "cancelling" is not among these, so a second cancel of a task that is still stopping goes
// through and tells the run to stop again.
bool finished(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "failed" || status == "interrupted";
}

void changed(const TaskControlServices& s, const BackgroundTask& task) {
  if (s.events != nullptr) emit_background_task_changed(*s.events, task);
}

// Used only for a task that ended without a run to stop; for a running one,
// `cancel_background_task` sends just the change event.
void record_cancelled(const TaskControlServices& s, const BackgroundTask& task) {
  if (s.events == nullptr) return;
  s.events->emit_all("chat-progress",
                     background_progress_entry(task, "cancelled", "Cancelled by the user.",
                                               static_cast<std::int64_t>(s.time->unix_ms()),
                                               background_task_surface(s.queue->ports.registries, task)));
}

void start_pass(const TaskControlServices& s) { start_queued_background_tasks(*s.queue, s.start, *s.time); }

// Gives nothing back, so the callers reload the row afterwards and answer with what is really
// stored.
void set_status(const TaskControlServices& s, std::string_view id, std::string_view status,
                std::optional<std::string> detail) {
  update_background_task_status(s.queue->tasks(), id, status, detail, *s.time);
}

// A running (or already stopping) task becomes "cancelling" before its run is asked to stop: a run that ends at once
// then writes its outcome over this line, never the other way round. False when the run
// already ended (or the row could not be written), so there is nothing to stop.
bool mark_cancelling(const TaskControlServices& s, std::string_view id, std::string_view detail) {
  const auto now = static_cast<std::int64_t>(s.time->unix_ms());
  auto written = s.queue->tasks().use([&](Db& db) -> Result<bool> {
    // The status test sits in the UPDATE itself, so a run that ended after the caller loaded the
    // row keeps its outcome: a row now "completed" matches nothing and the answer is false. SQLite
    // counts matched rows even when the values stay the same, so a row already "cancelling" still
    // gives true.
    auto run = db.run("UPDATE background_tasks SET status='cancelling', detail=?2, updated_at=?3 WHERE id=?1 AND status IN ('running','cancelling')",
                      id, detail, now);
    if (!run) return std::move(run).error();
    return db.changes() > 0;
  });
  return written.ok() && *written;
}

// Writes the restarted task; the caller holds the control lock and starts a pass after.
Result<BackgroundTask> restart_locked(const TaskControlServices& s, std::string_view id, std::string_view prompt) {
  // The checks and the preparation that can refuse a restart all come before the UPDATE, so a
  // refusal leaves the row as it was.
  if (s.steering != nullptr && s.steering->paused_all()) return fail("Quonvelli is paused. Resume it to let companions work again.");
  auto task = load_background_task(s.queue->tasks(), id);
  if (!task) return std::move(task).error();
  const std::string& st = task->status;
  // The finished statuses plus "paused". Rows that are queued, scheduled, running or cancelling
  // are turned away, since a run of them may be live or still to come.
  if (st != "failed" && st != "paused" && st != "interrupted" && st != "completed" && st != "cancelled")
    return fail("This task is still running.");
  if (s.steering == nullptr) return fail("Background tasks cannot run in this version of Quonvelli.");
  auto request = s.steering->prepare_run(*task);
  if (!request) return std::move(request).error();
  // An overlong prompt is shortened here, not refused. A caller whose text must survive whole has
  // to measure it first, as `redirect_background_task` does.
  const std::string cut = cut_chars(prompt, kTaskPromptMaxChars);
  const auto now = static_cast<std::int64_t>(s.time->unix_ms());
  // Clears what the last run left (detail, result, start and end times) so the row reads like one
  // that has not started. The id stays the same, so anything kept under that id outside the row
  // carries over to the new run.
  auto written = s.queue->tasks().use([&](Db& db) {
    return db.run(
        "UPDATE background_tasks SET prompt=?2, status=?3, detail=NULL, result=NULL, started_at=NULL, ended_at=NULL, "
        "updated_at=?4 WHERE id=?1",
        id, cut, "queued", now);
  });
  if (!written) return std::move(written).error();
  // Stored only after the row is "queued", so a failed write leaves no request behind for a task
  // that was not restarted.
  s.queue->store_run_request(std::string(id), std::move(*request));
  return load_background_task(s.queue->tasks(), id);
}

}  // namespace

Result<BackgroundTask> pause_background_task(const TaskControlServices& s, std::string_view id) {
  BackgroundTask after;
  {
    qv::MutexLock control(s.queue->task_control_lock());
    auto task = load_background_task(s.queue->tasks(), id);
    if (!task) return std::move(task).error();
    // Pausing twice is a success that writes nothing and sends no event.
    if (task->status == "paused") return task;
    if (task->status == "running") {
      // The pause request goes in before the run is told to stop, so it is already there if the
      // run ends at once. Added afterwards, it could come too late for that end.
      s.pauses->add(task->id);
      if (mark_cancelling(s, id, "Pausing…")) {
        s.queue->stop_running(task->id);
        if (s.steering != nullptr) s.steering->stop_processes(*task);
      } else {
        // Nothing was marked, so the request is taken back. Left in place, it would wait under an
        // id that a restart uses again.
        s.pauses->remove(task->id);
      }
    } else if (task->status == "queued") {
      // There is no run to stop yet. The prepared request stays with the queue, and
      // `resume_background_task` looks for it there.
      set_status(s, id, "paused", "Paused.");
    } else {
      return fail("Only a queued or running task can be paused.");
    }
    // Read again under the lock, so the answer shows the stored row. For a running task that is
    // normally "cancelling" with the detail "Pausing…", not yet "paused".
    auto reloaded = load_background_task(s.queue->tasks(), id);
    if (!reloaded) return std::move(reloaded).error();
    after = std::move(*reloaded);
  }
  changed(s, after);
  return after;
}

Result<BackgroundTask> cancel_background_task(const TaskControlServices& s, std::string_view id) {
  BackgroundTask after;
  bool immediate = false;
  {
    qv::MutexLock control(s.queue->task_control_lock());
    auto task = load_background_task(s.queue->tasks(), id);
    if (!task) return std::move(task).error();
    // Cancelling a finished task succeeds and returns the row untouched, with no event and no
    // start pass.
    if (finished(task->status)) return task;
    // A cancel overrides an earlier pause: when a task is still stopping for a pause, its request
    // must go, or the end could still be taken for a pause.
    s.pauses->remove(task->id);
    // No run is live in these statuses, so the task ends right here: its prepared request is
    // dropped and the final status written in one hold of the lock.
    if (task->status == "queued" || task->status == "paused" || task->status == "scheduled") {
      (void)s.queue->take_run_request(task->id);
      set_status(s, id, "cancelled", "Cancelled by the user.");
      announce_ended_unrun(*s.queue, *task);
      // Only for tasks that no routine started.
      if (!task->routine_id && s.steering != nullptr) s.steering->pause_goal(s.events, *task);
      immediate = true;
    } else if (mark_cancelling(s, id, "Cancelling…")) {
      s.queue->stop_running(task->id);
      if (s.steering != nullptr) s.steering->stop_processes(*task);
    }
    auto reloaded = load_background_task(s.queue->tasks(), id);
    if (!reloaded) return std::move(reloaded).error();
    after = std::move(*reloaded);
  }
  changed(s, after);
  if (immediate) record_cancelled(s, after);
  start_pass(s);
  return after;
}

bool stop_task_run(const TaskControlServices& s, std::string_view id) {
  qv::MutexLock control(s.queue->task_control_lock());
  s.pauses->remove(id);
  (void)mark_cancelling(s, id, "Cancelling…");
  // Called whatever the mark above gave, unlike pause and cancel, which stop a run only after a
  // successful mark. The answer depends on this call alone.
  return s.queue->stop_running(id);
}

void remove_companion_tasks(StartQueue& queue, std::string_view companion_id, std::chrono::milliseconds limit) {
  // Holds only ids whose run was really told to stop. The wait for them comes after the lock is
  // released, so other controls are not held up for as long as `limit`.
  std::vector<std::string> stopped;
  {
    qv::MutexLock control(queue.task_control_lock());
    auto ids = queue.tasks().use([&](Db& db) -> Result<std::vector<std::string>> {
      auto st = db.prepare("SELECT id FROM background_tasks WHERE companion_id=?1");
      if (!st) return std::move(st).error();
      st->bind(1, companion_id);
      std::vector<std::string> out;
      for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(st->text(0));
      }
    });
    // A failed listing skips only the stops; the rows are still deleted below.
    if (!ids) log_line("ui  background tasks of {} not stopped: {}", companion_id, ids.error().message);
    else
      for (const auto& id : *ids) {
        (void)queue.take_run_request(id);
        if (queue.stop_running(id)) stopped.push_back(id);
      }
    delete_companion_tasks(queue.tasks(), companion_id);
  }
  if (!stopped.empty() && !queue.wait_not_running(stopped, limit))
    log_line("ui  background tasks of {} still ending after the deletion", companion_id);
}

Result<BackgroundTask> resume_background_task(const TaskControlServices& s, std::string_view id) {
  Result<BackgroundTask> after = fail("");
  {
    qv::MutexLock control(s.queue->task_control_lock());
    auto task = load_background_task(s.queue->tasks(), id);
    if (!task) return std::move(task).error();
    if (task->status != "paused") return fail("Only a paused task can be resumed.");
    // A request still held means the task was paused while queued, so it can go on with its prompt
    // unchanged. Without one, the run is prepared anew, with a prompt that asks to continue and
    // not repeat finished work.
    if (auto request = s.queue->take_run_request(task->id)) {
      // Taking the request removed it from the queue, so it must be put back before the row
      // becomes "queued"; a pass would otherwise meet a queued task without its request.
      s.queue->store_run_request(task->id, std::move(*request));
      set_status(s, id, "queued", std::nullopt);  // the detail stays
      after = load_background_task(s.queue->tasks(), id);
    } else {
      after = restart_locked(s, id, fmt::format(fmt::runtime(kContinuePrompt), task->prompt));
    }
  }
  if (!after) return after;
  changed(s, *after);
  start_pass(s);
  return after;
}

Result<BackgroundTask> redirect_background_task(const TaskControlServices& s, std::string_view id,
                                                std::string_view message) {
  // Set only for a running task, so that its new text is handed over once the lock is released.
  std::optional<BackgroundTask> waiting;
  Result<BackgroundTask> after = fail("");
  bool restarted = false;
  {
    qv::MutexLock control(s.queue->task_control_lock());
    auto task = load_background_task(s.queue->tasks(), id);
    if (!task) return std::move(task).error();
    if (task->status == "queued") {
      const std::string prompt = fmt::format("{}\n\nUpdate from the user: {}", task->prompt, message);
      // A cut would drop the very update, so it is refused rather than lost.
      if (utf8_length(prompt) > kTaskPromptMaxChars)
        return fail(fmt::format(
            "The task's instructions would pass {} characters with this update, so nothing was changed. Cancel it and "
            "start a new one instead.",
            kTaskPromptMaxChars));
      const auto now = static_cast<std::int64_t>(s.time->unix_ms());
      auto written = s.queue->tasks().use(
          [&](Db& db) { return db.run("UPDATE background_tasks SET prompt=?2, updated_at=?3 WHERE id=?1", id, prompt, now); });
      if (!written) return std::move(written).error();
      return load_background_task(s.queue->tasks(), id);
    }
    if (task->status == "paused") {
      const std::string instructions = fmt::format("New instructions from the user: {}", message);
      // Only the new instructions are measured, because they come first in the restarted prompt
      // and a cut there falls on the old task text. The lead-in takes 32 characters, so a message
      // of 15,968 fits and one of 15,969 is refused.
      if (utf8_length(instructions) > kTaskPromptMaxChars)
        return fail(fmt::format("These instructions pass {} characters, so nothing was changed. Say it shorter.",
                                kTaskPromptMaxChars));
      after = restart_locked(s, id, fmt::format(fmt::runtime(kRedirectPausedPrompt), message, task->prompt));
      restarted = true;
    } else if (task->status == "running") {
      waiting = std::move(*task);
    } else {
      return fail("That task has already finished. Start a new one instead.");
    }
  }
  if (waiting) {
    // The run is neither stopped nor restarted and the row is not written. The message waits under
    // a key made from the id, "task:t1" for the id "t1".
    if (s.steering != nullptr)
      s.steering->put_waiting_text(fmt::format("task:{}", waiting->id), std::string(message), s.time->unix_ms());
    s.log->line(fmt::format("ui  background task {} was redirected", waiting->id));
    return *waiting;
  }
  // A refused restart sends no event and starts no pass; its error is returned below.
  if (restarted && after) {
    changed(s, *after);
    start_pass(s);
  }
  return after;
}

Result<BackgroundTask> restart_background_task(const TaskControlServices& s, std::string_view id,
                                               std::string_view prompt) {
  Result<BackgroundTask> after = fail("");
  {
    qv::MutexLock control(s.queue->task_control_lock());
    // The given prompt replaces the stored one entirely; nothing of the old text is added.
    after = restart_locked(s, id, prompt);
  }
  if (!after) return after;
  changed(s, *after);
  start_pass(s);
  return after;
}

Result<std::vector<BackgroundTask>> conversation_background_tasks(TasksStore& tasks, std::string_view conversation_id) {
  return tasks.use([&](Db& db) {
    // There is no status filter, so finished tasks are included. The id settles the order of tasks
    // with the same `created_at`.
    return query_task_rows(db, "WHERE conversation_id=?1 AND routine_id IS NULL ORDER BY created_at, id",
                           {std::string(conversation_id)});
  });
}

OrderedJson task_summary_json(const BackgroundTask& task) {
  OrderedJson o = OrderedJson::object();
  o["id"] = task.id;
  o["title"] = task.title;
  o["status"] = task.status;
  o["agent"] = task.agent;
  return o;
}

std::string run_task_control(const TaskControlServices& s, std::string_view conversation_id,
                             const OrderedJson& arguments) {
  auto error = [](std::string_view text) { return OrderedJson{{"error", std::string(text)}}.dump(); };
  // A missing key, a value that is not a string and arguments that are not an object all read as
  // empty text, so the checks below need only test for empty.
  auto text = [&](std::string_view key) {
    if (!arguments.is_object()) return std::string();
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string action = text("action");
  // Checked before anything is read, which lets the last `else` of the dispatch below stand for
  // "redirect" alone.
  if (action != "list" && action != "redirect" && action != "pause" && action != "resume" && action != "cancel")
    return error("Use list, redirect, pause, resume or cancel.");
  auto tasks = conversation_background_tasks(s.queue->tasks(), conversation_id);
  if (action == "list") {
    if (!tasks) return error(tasks.error().message);
    OrderedJson list = OrderedJson::array();
    for (const auto& t : *tasks) list.push_back(task_summary_json(t));
    return OrderedJson{{"tasks", list}}.dump();
  }
  const std::string id = trim(text("task_id"));
  if (id.empty()) return error("Name the task with task_id.");
  const std::string message = trim(text("message"));
  if (action == "redirect" && message.empty()) return error("Say what the task should do now in message.");
  // The listing doubles as the permission check: a task of another conversation, or one that a
  // routine started, is refused even when its id is right. A failed read leaves `listed` false and
  // so refuses too.
  bool listed = false;
  if (tasks)
    for (const auto& t : *tasks) listed = listed || t.id == id;
  if (!listed) return error("That task is not active in this conversation.");
  Result<BackgroundTask> done = fail("");
  if (action == "pause") done = pause_background_task(s, id);
  else if (action == "resume") done = resume_background_task(s, id);
  else if (action == "cancel") done = cancel_background_task(s, id);
  else done = redirect_background_task(s, id, message);
  if (!done) return error(done.error().message);
  return OrderedJson{{"task", task_summary_json(*done)}}.dump();
}

}  // namespace qv::background
