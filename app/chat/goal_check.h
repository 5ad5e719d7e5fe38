#pragma once
// The independent goal check after a companion's reply in a conversation with an active
// goal: the companion's own engine judges, under a fixed instruction, whether the reply and
// the local evidence show the goal met. The check then completes the goal (after its
// verification command, when it has one), pauses it with a note that says why, leaves it
// active while the conversation's background work goes on, or runs one more turn of the
// conversation (a goal step) and checks that step's reply the same way.
//
//   auto latest = co_await qv::chat::goal_check_after_turn(app, std::move(check));
//   // latest: the reply of the last step, or the error of a store or a failed step
//
// Thread safety: runs inside the task of the chat turn that called it; every goal-store
// operation takes the chat store's lock for its one statement, so the goal commands can
// change the goal between passes (each pass reads it again).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/chat/answer.h"
#include "app/companions/companions.h"
#include "app/core/result.h"
#include "app/memory/goals.h"
#include "app/providers/providers.h"

namespace qv::chat {

inline constexpr std::uint32_t kGoalReasonChars = 400;

enum class GoalStatus { met, keep_going, needs_user };

struct GoalVerdict {
  GoalStatus status = GoalStatus::keep_going;
  std::string reason;  // trimmed, at most 400 characters, the status's default when empty
};

// The checker's answer read from its first "{" to its last "}"; none when that piece is
// missing, not JSON, or has no known "status".
std::optional<GoalVerdict> parse_goal_verdict(std::string_view answer);

// The system text a conversation's turns carry while its goal is active.
std::string goal_system_text(const memory::Goal& goal);

// What the chat path hands over after the reply of a turn that began with an active goal.
struct GoalCheck {
  memory::Goal goal;  // as read when the turn began
  ChatReply latest;
  std::string conversation_id;
  std::string thread_key;
  companions::Companion companion;
  providers::ResolvedEngine engine;
  // The companion part of a step's system text (persona and what goes with it).
  std::string companion_prompt;
  // The stop-all signal of the chat slot; a raised stop ends the check.
  std::shared_ptr<StopSignal> stop;
};

Task<Result<ChatReply>> goal_check_after_turn(ChatApp& app, GoalCheck check);

}  // namespace qv::chat
