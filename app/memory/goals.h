#pragma once
// The goals of conversations: one row of `goals` in memory.db per conversation, the goal's
// JSON form and the writes the goal commands make. The functions run on a connection whose
// lock the caller holds (`ChatStore::use`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::memory {

inline constexpr std::uint32_t kGoalDefaultMaxSteps = 20;

struct Goal {
  std::string conversation_id;
  std::string objective;
  std::string verification;
  std::string status;  // "active", "paused" or "complete"
  std::string note;
  std::uint32_t steps = 0;
  std::uint32_t max_steps = kGoalDefaultMaxSteps;
};

// {"conversationId","objective","verification","status","note","steps","maxSteps"}.
OrderedJson goal_json(const Goal& goal);
// The goal, or JSON null without one.
OrderedJson goal_json(const std::optional<Goal>& goal);

// Creates the table when the file has none yet.
Result<void> ensure_goals_table(Db& db);
Result<std::optional<Goal>> read_goal(Db& db, std::string_view conversation_id);
// Inserts or replaces the goal as a fresh active one (steps 0, note empty, max steps 20).
Result<void> start_goal(Db& db, std::string_view conversation_id, std::string_view objective,
                        std::string_view verification);
Result<void> set_goal_verification(Db& db, std::string_view conversation_id, std::string_view verification);
// "active" also resets the steps, the budget and the note; other statuses keep them.
Result<void> set_goal_status(Db& db, std::string_view conversation_id, std::string_view status);
Result<void> clear_goal(Db& db, std::string_view conversation_id);

// The checker's writes; both change an active goal only.
Result<void> set_goal_note(Db& db, std::string_view conversation_id, std::string_view note);
// Counts one step with its note (cut to 800 characters), completing the goal when asked;
// gives the goal as it is afterwards.
Result<std::optional<Goal>> record_goal_step(Db& db, std::string_view conversation_id, std::string_view note,
                                             bool complete);

}  // namespace qv::memory
