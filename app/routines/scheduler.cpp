/*
 * Repeats a pass over routines.db on a thread of its own: due routines first, then trigger events,
 * polls and check-backs. The loop sleeps until its time is up or a pass is asked for, then calls
 * the pass, which takes the pass lock and goes through the steps in order. A due routine gets its
 * next time stored before its run starts, so a later pass does not start the same occurrence
 * again. An error that ends a pass is logged, and the loop goes on with the next one.
 */
#include "app/routines/scheduler.h"

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/routines/schedule.h"

namespace qv::routines {
namespace {

// A schedule that gives no next run any more: the routine is disabled with the sentence,
// so it leaves the due set instead of being met by every pass.
void disable_for_schedule(const RoutinesStore& store, const Routine& r, const std::string& sentence, std::int64_t now) {
  // When the store cannot be opened or the update fails, the row stays enabled and due, and the
  // next pass meets the routine again.
  if (auto db = store.open())
    log_write_failure(db->run("UPDATE companion_routines SET "
                              "enabled=0,next_run_at=NULL,last_status='failed',last_detail=?2,updated_at=?3 "
                              "WHERE id=?1",
                              r.id, cut_chars(sentence, 2'048), now),
                      fmt::format("the disabling of routine {}", r.id));
}

Result<void> due_routines_step(const RunServices& s, Db& db, std::int64_t now) {
  // The rows are collected first and the statement ends with the block, so no read of the table is
  // still open while the loop below updates it.
  std::vector<Routine> due;
  {
    auto st = db.prepare(fmt::format(
        "SELECT {} FROM companion_routines WHERE enabled=1 AND next_run_at IS NOT NULL AND next_run_at<=?1 ORDER BY "
        "next_run_at",
        kRoutineColumns));
    if (!st) return std::move(st).error();
    st->bind(1, now);
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      due.push_back(routine_from_row(*st));
    }
  }
  for (const Routine& r : due) {
    // `now` belongs to the whole pass and decides what is due. This clock is read again for each
    // routine, since starting the ones before it may have taken time, and it dates the history
    // row.
    const std::int64_t current = run_now_ms(s);
    // Exactly 12 hours late still runs; one millisecond more is skipped. The query leaves out NULL
    // times, so the dereference holds. The next time is counted from `now`, so several missed
    // occurrences become one skipped row.
    if (now - *r.next_run_at > kMissedAfterMs) {
      auto next = next_run_after(r.schedule, now);
      if (next) {
        // Stored before the history row is written: a failure here ends the pass, so a routine
        // that stays due does not gain another skipped row on every pass.
        if (auto stored = set_next_run_at(*s.store, r.id, *next); !stored) return stored;
      }
      log_write_failure(
          db.run("INSERT INTO routine_history(routine_id,source,started_at,finished_at,status,detail) VALUES "
                 "(?1,'schedule',?2,?2,'skipped',?3)",
                 r.id, current, kMissedDetail),
          fmt::format("the skipped run of routine {}", r.id));
      run_log(s, fmt::format("ui  routine skipped after a long delay: {}", r.id));
      if (!next) {
        disable_for_schedule(*s.store, r, next.error().message, current);
        run_log(s, fmt::format("ui  routine schedule invalid {}: {}", r.id, next.error().message));
        if (s.events != nullptr) emit_routine_changed(*s.events, r.companion_id);
      }
      continue;
    }
    auto next = next_run_after(r.schedule, now);
    if (!next) {
      disable_for_schedule(*s.store, r, next.error().message, current);
      finish_routine_run(s, r.id, "failed", next.error().message);
      run_log(s, fmt::format("ui  routine schedule invalid {}: {}", r.id, next.error().message));
      continue;
    }
    // A busy routine loses this occurrence; it is not held back for later. Its next time moves on,
    // and only the log tells of it.
    if (count_routine_tasks(r.id)) {
      if (auto stored = set_next_run_at(*s.store, r.id, *next); !stored) return stored;
      run_log(s, fmt::format("ui  routine skipped while a previous run is active: {}", r.id));
      continue;
    }
    auto claim_db = s.store->open();
    if (!claim_db) return std::move(claim_db).error();
    // The claim repeats the conditions of the query, so a routine that was paused, moved or
    // deleted since then changes no row and is not started. It also moves `next_run_at` before the
    // start: if the program stops in between, this occurrence is lost, not run twice.
    if (auto claimed = claim_db->run(
            "UPDATE companion_routines SET last_run_at=?2,next_run_at=?3,last_status='queued',last_detail=NULL,"
            "updated_at=?2 WHERE id=?1 AND enabled=1 AND next_run_at IS NOT NULL AND next_run_at<=?2",
            r.id, now, *next);
        !claimed)
      return claimed;
    if (claim_db->changes() == 0) continue;
    run_log(s, fmt::format("ui  routine queued {}: {}", r.id, r.name));
    // Recorded before the start, so that `finish_routine_run` has a pending run and a history row
    // to close even when the start fails at once. Such a failure does not stop the routines after
    // it.
    record_routine_run_start(s, *claim_db, r.id, "schedule", "", 0, current);
    if (auto started = start_routine_run(s, r); !started) {
      finish_routine_run(s, r.id, "failed", started.error().message);
      run_log(s, fmt::format("ui  routine could not start {}: {}", r.id, started.error().message));
    }
  }
  return ok();
}

}  // namespace

namespace {

Result<void> routine_steps(const SchedulerServices& services, std::int64_t now) {
  const SchedulerHost* host = services.host.get();
  if (host != nullptr && host->paused_all()) return ok();
  const RunServices& runs = services.runs;
  if (host != nullptr) {
    auto quiet = parse_quiet_hours(host->routine_quiet());
    // A setting that cannot be parsed or holds no window means no quiet hours. Routines that fall
    // due in the window stay due: one set for 02:00 in a window that ends at 07:00 starts on the
    // first pass after it, five hours late and so within the 12-hour limit.
    if (quiet && *quiet && in_quiet_hours(**quiet, now)) return ok();
  }
  auto db = runs.store->open();
  if (!db) return std::move(db).error();
  if (auto st = db->prepare("SELECT EXISTS(SELECT 1 FROM routine_triggers WHERE kind='webhook')")) {
    auto row = st->step();
    const bool any = row && *row && st->int64(0) != 0;
    st->reset();
    // Asked for on every pass while a webhook trigger exists, so the host must accept the call
    // when its listener already runs. A failed query only leaves the listener for a later pass.
    if (any && host != nullptr) host->start_webhook_listener();
  }
  auto pass_db = runs.store->open();
  if (!pass_db) return std::move(pass_db).error();
  // An error here ends the pass, and events, polls and check-backs wait for the next one.
  if (auto due = due_routines_step(runs, *pass_db, now); !due) return due;
  routine_events_step(runs, *pass_db, now);
  routine_poll_step(services.poll, *pass_db, now);
  if (host != nullptr) host->check_backs(*pass_db, now);
  return ok();
}

}  // namespace

Result<void> routine_scheduler_pass(const SchedulerServices& services) {
  std::unique_lock lock(*services.pass_lock, std::try_to_lock);
  if (!lock.owns_lock()) return ok();
  // Routines, triggers, their events and check-backs all live in routines.db: without it
  // nothing is due, and a pass would only create the file (until the first routine does).
  if (!services.runs.store->exists()) return ok();
  // While paused or in quiet hours the pass does nothing, the check-backs included.
  return routine_steps(services, run_now_ms(services.runs));
}

RoutineScheduler::RoutineScheduler(SchedulerServices services, Timing timing)
    : services_(std::move(services)), timing_(timing) {
  // Started in the body, once all members are initialised, because `loop` reads them from its
  // first line.
  thread_ = std::thread([this] { loop(); });
}

// The flag is set under the mutex so the loop cannot miss it between its test and its sleep. The
// lock is released before the join, since the loop needs it to see the flag. A pass under way is
// finished first, so destruction can take that long.
RoutineScheduler::~RoutineScheduler() {
  {
    qv::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A flag, not a count: several requests during one pass lead to a single further pass, and a
// request made while the thread is busy is kept until it looks again.
void RoutineScheduler::request_pass() {
  {
    qv::MutexLock lock(mu_);
    wanted_ = true;
  }
  wake_.notify_all();
}

void PassRequests::attach(RoutineScheduler* scheduler) {
  qv::MutexLock lock(mu_);
  scheduler_ = scheduler;
}

void PassRequests::request() {
  // The lock is held through the call, so once `attach(nullptr)` has returned no request still
  // uses the scheduler. Its owner must therefore detach it before destroying it.
  qv::MutexLock lock(mu_);
  if (scheduler_ != nullptr) scheduler_->request_pass();
}

void RoutineScheduler::loop() {
  auto wait = timing_.first;
  for (;;) {
    {
      qv::MutexLock lock(mu_);
      wake_.wait_for(mu_, wait, [this]() REQUIRES(mu_) { return stopping_ || wanted_; });
      if (stopping_) return;
      // Cleared before the pass and not after it; otherwise a request that arrives during the pass
      // would be wiped out with the one being served.
      wanted_ = false;
    }
    if (auto pass = routine_scheduler_pass(services_); !pass)
      run_log(services_.runs, fmt::format("ui  routine scheduler: {}", pass.error().message));
    wait = timing_.between;
  }
}

}  // namespace qv::routines
