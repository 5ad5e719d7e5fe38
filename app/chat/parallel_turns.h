#pragma once
// Side tasks of a companion's conversation: work that runs beside the conversation's own
// turn (a second independent request, one part of a split message, work a turn hands off,
// a message from another companion). Each becomes a queued background task on a child thread
// of the conversation, with its companion, engine and key settled when it is queued, so the
// task can run without the turn that started it. Its result comes back into the conversation
// through the background runner.
//
// Thread safety: may be called from any thread; the run table and the origin registry are
// taken one after the other, never together.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/background/run_origins.h"
#include "app/background/tasks.h"
#include "app/core/result.h"

namespace qv::chat {

struct ChatApp;

inline constexpr std::string_view kPausedEverything = "Quonvelli is paused. Resume it to let companions work again.";
inline constexpr std::size_t kSideTaskPromptChars = 16'000;
inline constexpr std::size_t kSideTaskTitleChars = 80;

struct SideTaskRequest {
  std::string companion_id;
  std::string prompt;
  std::string system_addition;  // why the work runs apart; appended to the task's system text
  std::string acknowledgment;   // what the person was already told, possibly empty
  std::optional<background::RunOrigin> origin;
  std::optional<std::string> ack_run_id;  // the acknowledging run
  std::optional<std::string> child_key;   // none: "{companion}:conversation#parallel:{id}"
  // Called with the recorded task before the start pass may start it.
  std::function<void(const background::BackgroundTask&)> before_start;
};

// Records the task ("queued"), prepares its run and lets the start pass take it; the task as
// recorded, or the failing step's sentence (nothing recorded then).
Result<background::BackgroundTask> queue_parallel_conversation_task(ChatApp& app, SideTaskRequest request);

}  // namespace qv::chat
