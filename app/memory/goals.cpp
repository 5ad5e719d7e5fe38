/*
 * Stores one goal per conversation and converts it to a Goal or to JSON. start_goal writes a fresh
 * row, the note and step functions change it while it is active, set_goal_status moves it between
 * statuses and clear_goal deletes it. The writers create the table first when it is missing,
 * whereas read_goal expects it to exist. Steps are counted here but not compared with max_steps,
 * so stopping at the budget is left to the callers.
 */
#include "app/memory/goals.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::memory {

OrderedJson goal_json(const Goal& goal) {
  // The ordered JSON type keeps keys as inserted, so the order of these assignments is the order
  // in the output.
  OrderedJson out;
  out["conversationId"] = goal.conversation_id;
  out["objective"] = goal.objective;
  out["verification"] = goal.verification;
  out["status"] = goal.status;
  out["note"] = goal.note;
  out["steps"] = goal.steps;
  out["maxSteps"] = goal.max_steps;
  return out;
}

OrderedJson goal_json(const std::optional<Goal>& goal) { return goal ? goal_json(*goal) : OrderedJson(nullptr); }

// Cheap to repeat, which is why each writer calls it. It does not alter an existing table, so a
// new column added here would not reach files that already have one.
Result<void> ensure_goals_table(Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS goals (\n        conversation_id TEXT PRIMARY KEY, objective TEXT NOT NULL, "
      "verification TEXT NOT NULL,\n        status TEXT NOT NULL, note TEXT NOT NULL, steps INTEGER NOT NULL,\n        "
      "max_steps INTEGER NOT NULL\n    )");
}

// Three outcomes: an error when the query fails or a count is out of range, an empty optional
// without a row, or the goal. The column numbers below follow the SELECT list, so change both
// together.
Result<std::optional<Goal>> read_goal(Db& db, std::string_view conversation_id) {
  // Every turn reads this; the chat store makes the table when it opens, so the read is one
  // cached statement.
  auto st = db.cached(
      "SELECT conversation_id,objective,verification,status,note,steps,max_steps FROM goals WHERE "
      "conversation_id=?1");
  if (!st) return std::move(st).error();
  (*st)->bind(1, conversation_id);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Goal>();
  Goal goal;
  goal.conversation_id = (*st)->text(0);
  goal.objective = (*st)->text(1);
  goal.verification = (*st)->text(2);
  goal.status = (*st)->text(3);
  goal.note = (*st)->text(4);
  // A count that does not fit is a damaged row, not a number to wrap.
  for (int column : {5, 6}) {
    // Checked as 64 bits before narrowing: a stored -1 would otherwise turn into 4,294,967,295
    // steps.
    const std::int64_t v = (*st)->int64(column);
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("Integral value out of range at index {}: {}", column, v));
  }
  goal.steps = static_cast<std::uint32_t>((*st)->int64(5));
  goal.max_steps = static_cast<std::uint32_t>((*st)->int64(6));
  return std::optional<Goal>(std::move(goal));
}

Result<void> start_goal(Db& db, std::string_view conversation_id, std::string_view objective,
                        std::string_view verification) {
  if (auto r = ensure_goals_table(db); !r) return r;
  // The conversation id is the primary key, so a second goal overwrites the first along with its
  // progress instead of adding a row.
  return db.run(
      "INSERT INTO goals(conversation_id,objective,verification,status,note,steps,max_steps)\n"
      "                VALUES (?1,?2,?3,'active','',0,?4) ON CONFLICT(conversation_id) DO UPDATE SET\n"
      "                objective=excluded.objective,verification=excluded.verification,status='active',note='',"
      "steps=0,max_steps=excluded.max_steps",
      conversation_id, objective, verification, static_cast<std::int64_t>(kGoalDefaultMaxSteps));
}

// Steps, note and status stay as they are. Without a goal the UPDATE matches nothing and still
// succeeds, as in the other setters.
Result<void> set_goal_verification(Db& db, std::string_view conversation_id, std::string_view verification) {
  if (auto r = ensure_goals_table(db); !r) return r;
  return db.run("UPDATE goals SET verification=?2 WHERE conversation_id=?1", conversation_id, verification);
}

Result<void> set_goal_status(Db& db, std::string_view conversation_id, std::string_view status) {
  if (auto r = ensure_goals_table(db); !r) return r;
  // One statement makes the status and its resets land together. A goal at 20 of 20 steps set to
  // 'active' returns to 0 of 20 with an empty note; set to 'paused' it stays at 20 of 20. Setting
  // 'active' on a goal that is already active resets it too.
  return db.run(
      "UPDATE goals SET status=?2,steps=CASE WHEN ?2='active' THEN 0 ELSE steps END,\n"
      "max_steps=CASE WHEN ?2='active' THEN ?3 ELSE max_steps END,note=CASE WHEN ?2='active' THEN '' ELSE note END\n"
      "WHERE conversation_id=?1",
      conversation_id, status, static_cast<std::int64_t>(kGoalDefaultMaxSteps));
}

Result<void> clear_goal(Db& db, std::string_view conversation_id) {
  if (auto r = ensure_goals_table(db); !r) return r;
  return db.run("DELETE FROM goals WHERE conversation_id=?1", conversation_id);
}

Result<void> set_goal_note(Db& db, std::string_view conversation_id, std::string_view note) {
  if (auto r = ensure_goals_table(db); !r) return r;
  // The status condition keeps a late note from overwriting that of a goal paused or completed in
  // the meantime. Unlike record_goal_step, this counts no step and does not shorten the note.
  return db.run("UPDATE goals SET note=?2 WHERE conversation_id=?1 AND status='active'", conversation_id, note);
}

Result<std::optional<Goal>> record_goal_step(Db& db, std::string_view conversation_id, std::string_view note,
                                             bool complete) {
  if (auto r = ensure_goals_table(db); !r) return std::move(r).error();
  const std::string cut = cut_chars(note, 800);
  // Count, note and status change in one UPDATE, so the completing step is counted too: an active
  // goal at 4 steps becomes complete at 5. A further call no longer matches the row.
  if (auto r = db.run("UPDATE goals SET steps=steps+1,note=?2,status=CASE WHEN ?3 THEN 'complete' ELSE status END "
                      "WHERE conversation_id=?1 AND status='active'",
                      conversation_id, cut, complete);
      !r)
    return std::move(r).error();
  // Read even when the UPDATE matched nothing: a paused goal comes back unchanged, and a
  // conversation without a goal gives none.
  return read_goal(db, conversation_id);
}

}  // namespace qv::memory
