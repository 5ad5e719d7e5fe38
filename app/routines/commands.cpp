/*
 * Serves the routine requests of the front end. Each handler checks the caller's label before it
 * touches the store, then reads through the store or hands the change to set_routine_enabled. The
 * calendar merges two sources on one connection: rows already in routine_history, and future runs
 * worked out from the cron schedules of enabled routines. Both pass through calendar_row, so they
 * have the same shape, and are then sorted and cut to a fixed size. Nothing is cached between
 * calls.
 */
#include "app/routines/commands.h"

#include <algorithm>

#include "app/core/clock.h"
#include "app/ipc/commands.h"
#include "app/routines/manage.h"
#include "app/routines/schedule.h"
#include "app/routines/store.h"

namespace qv::routines {
namespace {

// Equals the LIMIT written in the history query, so raising one without the other changes nothing.
// The query sorts by start time, so in a fuller window the oldest 1,000 runs are the ones kept.
constexpr int kHistoryRowsRead = 1'000;
// Keeps one frequent schedule from filling the calendar. An hourly routine in a 45-day window has
// 1,080 runs, but only the first 200 are listed, a little over eight days.
constexpr int kPlannedPerRoutine = 200;
constexpr std::size_t kRowsAnswered = 1'500;

Result<OrderedJson> routine_list(const ipc::Caller& caller, RoutinesStore& store, std::string companion_id) {
  if (caller.label() != "workspace") return fail("Only the workspace can read routines.");
  auto routines = list_routines(store, companion_id);
  if (!routines) return std::move(routines).error();
  OrderedJson out = OrderedJson::array();
  for (const Routine& r : *routines) out.push_back(write_routine_json(r));
  return out;
}

Result<OrderedJson> routine_set_enabled_command(const ipc::Caller& caller, RoutinesStore& store, std::string id,
                                                bool enabled) {
  if (caller.label() != "workspace") return fail("Only the workspace can pause or resume routines.");
  RoutineServices services;
  // The program's store outlives every command; the services only borrow it.
  services.store = std::shared_ptr<const RoutinesStore>(std::shared_ptr<void>(), &store);
  // Only the store is set here; the clock keeps its default and the host stays empty, which is
  // enough because pausing and resuming consult no host.
  auto changed = set_routine_enabled(services, id, enabled);
  if (!changed) return std::move(changed).error();
  // Sent only after the change is stored, since set_routine_enabled emits nothing itself. The
  // companion id comes from the loaded routine, as the command receives only the routine's id.
  emit_routine_changed(caller.events(), changed->companion_id);
  return write_routine_json(*changed);
}

Result<OrderedJson> routine_calendar(const ipc::Caller& caller, RoutinesStore& store, std::int64_t from,
                                     std::int64_t to) {
  if (caller.label() != "workspace" && caller.label() != "settings")
    return fail("Only Settings or the Workspace can read routines.");
  return routine_calendar_rows(store, from, to, static_cast<std::int64_t>(now_unix_ms()));
}

OrderedJson calendar_row(const std::string& id, const std::string& name, const std::string& companion, std::int64_t at,
                         const std::string& status, const std::string& source, const OrderedJson& detail) {
  OrderedJson row = OrderedJson::object();
  row["routineId"] = id;
  row["name"] = name;
  row["companionId"] = companion;
  row["at"] = at;
  row["status"] = status;
  row["source"] = source;
  row["detail"] = detail;
  return row;
}

}  // namespace

Result<OrderedJson> routine_calendar_rows(const RoutinesStore& store, std::int64_t from, std::int64_t to,
                                          std::int64_t now_ms) {
  // The window must be at least one millisecond long. The limit is 45 × 86,400,000 = 3,888,000,000
  // ms, and a window of exactly that length still passes.
  if (to - from <= 0 || to - from > kCalendarWindowMaxMs) return fail("Ask for at most 45 days.");
  auto db = store.open();
  if (!db) return std::move(db).error();
  std::vector<OrderedJson> rows;
  {
    auto st = db->prepare(
        "SELECT r.id, r.name, r.companion_id, x.started_at, x.status, x.source, x.detail FROM routine_history x JOIN "
        "companion_routines r ON r.id=x.routine_id WHERE x.started_at>=?1 AND x.started_at<?2 ORDER BY x.started_at "
        "LIMIT 1000");
    if (!st) return std::move(st).error();
    st->bind_all(from, to);
    for (int n = 0; n < kHistoryRowsRead; ++n) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      // A missing detail is answered as JSON null, which keeps it distinct from an empty text.
      const auto detail = st->opt_text(6);
      rows.push_back(calendar_row(st->text(0), st->text(1), st->text(2), st->int64(3), st->text(4), st->text(5),
                                  detail ? OrderedJson(*detail) : OrderedJson(nullptr)));
    }
  }
  struct Planned {
    std::string id, name, companion, schedule;
  };
  std::vector<Planned> scheduled;
  {
    // Paused routines and those started only by a webhook or poll have no run that can be
    // foretold, so they add no planned rows.
    auto st = db->prepare("SELECT id, name, companion_id, schedule FROM companion_routines WHERE enabled=1 AND schedule<>''");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      scheduled.push_back(Planned{st->text(0), st->text(1), st->text(2), st->text(3)});
    }
  }
  for (const Planned& p : scheduled) {
    // Each run found becomes the starting point for the next search. The loop ends at the window's
    // end, at the row limit, or when the schedule gives no further run.
    std::int64_t t = std::max(from, now_ms);
    for (int n = 0; n < kPlannedPerRoutine; ++n) {
      auto next = next_run_after(p.schedule, t);
      if (!next || *next >= to) break;
      t = *next;
      rows.push_back(calendar_row(p.id, p.name, p.companion, t, "scheduled", "schedule", nullptr));
    }
  }
  // Stability matters: history rows were added first, so they stay ahead of planned rows with the
  // same time.
  std::stable_sort(rows.begin(), rows.end(), [](const OrderedJson& a, const OrderedJson& b) {
    return a["at"].get<std::int64_t>() < b["at"].get<std::int64_t>();
  });
  // Cut after sorting, so the latest rows are the ones dropped.
  if (rows.size() > kRowsAnswered) rows.resize(kRowsAnswered);
  OrderedJson out = OrderedJson::array();
  for (OrderedJson& row : rows) out.push_back(std::move(row));
  return out;
}

// The listed names supply the handler parameters that follow the caller and the store, in the same
// order, so a handler's parameters and its list must change together.
void register_commands(ipc::CommandRegistry& registry) {
  registry.sync<&routine_list>("routine_list", {"companionId"});
  registry.sync<&routine_calendar>("routine_calendar", {"from", "to"});
  registry.sync<&routine_set_enabled_command>("routine_set_enabled", {"id", "enabled"});
}

}  // namespace qv::routines
