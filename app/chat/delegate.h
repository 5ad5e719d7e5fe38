#pragma once
// Background work a composed message is handed to: a task of its own that runs the message
// on a parallel thread of the conversation, the notices that say so in the conversation,
// the routing question asked while the companion is busy, and the split of a message that
// holds several independent requests.
//
// A task's run goes through the background start pass (its limit of tasks at once included):
// the run waits on the pass's own thread for the companion turn, which runs on the program's
// runtime with the task's stop signal; its result comes back into the task's conversation.
//
// Thread safety: every function may be called from any thread; `BackgroundRuns` keeps its
// map under its own lock, never held across another lock or a suspension.

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/extension/ability.h"
#include "app/async/runtime.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/submit.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/providers/providers.h"

namespace qv {
class StopSignal;
}

namespace qv::settings {
struct Settings;
}

namespace qv::chat {

struct Chat;
struct ChatApp;

// The stop signals of the tasks this program started, by task id.
class BackgroundRuns {
 public:
  std::shared_ptr<StopSignal> start(const std::string& task_id);
  // Raises the task's signal; false when the task is not running here.
  bool stop(std::string_view task_id);
  void forget(std::string_view task_id);

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<StopSignal>, std::less<>> runs_ GUARDED_BY(mu_);
};

inline constexpr std::string_view kStartedInParallel = "Started in parallel.";

// The note appended to the instructions of a request that arrived while the companion was
// busy with another one.
std::string parallel_task_note();
// The note of one part of a split message (the message cut to 16,000 characters).
std::string split_task_note(std::string_view message);

// A side task of the conversation (see `queue_parallel_conversation_task`) with `note` added
// to its system text and no child key or origin given.
Result<background::BackgroundTask> run_parallel_conversation_turn(ChatApp& app, std::string_view companion_id,
                                                                  std::string_view text, std::string_view note,
                                                                  std::string_view acknowledgment);

// What a side task's turn was given when the task was queued. Its companion part (persona and
// memory facts) is read when the run starts.
struct PreparedSideTurn {
  providers::ResolvedEngine engine;
  std::string system_addition;
  std::vector<extension::ToolAbility> withheld_abilities;
};

// The prepared run of a task: its companion turn on the task's child thread with the task's
// prompt, driven by the background runner, whose outcome comes back into the conversation.
// Without `prepared` (a run prepared again after a restart) the companion and its engine are
// read when the run starts.
background::RunRequest background_run_request(ChatApp& app, const std::string& task_id,
                                              std::optional<PreparedSideTurn> prepared = std::nullopt);

// A task's own turn, run on the program's runtime with the task's stop signal: its reply, or
// the error text.
using BackgroundTaskTurn =
    std::function<Task<Result<std::string>>(const background::BackgroundTask& running, std::shared_ptr<StopSignal> stop)>;
// The prepared run of a task whose turn is not a companion turn (a background subagent),
// driven and delivered like any other.
background::RunRequest background_run_request_with(ChatApp& app, const std::string& task_id, BackgroundTaskTurn turn);

// Stops the task's run and marks it "cancelled".
Result<void> cancel_background_task(ChatApp& app, std::string_view task_id);

// The task's stamp on a message that tells of it (`quonvelli_background_task`): `id`,
// `title`, `state` (its status) and `session` (its child thread key).
OrderedJson background_task_stamp(const background::BackgroundTask& task);

enum class NoticeKind { parallel, continued };

// The person's message, then the companion's notice with the task's marker, stored into the
// task's conversation (and its live history when that conversation is on screen).
void write_task_notice(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                       const background::BackgroundTask& task, std::string_view text, NoticeKind kind,
                       std::string_view interface_language);

// The person's message, then one companion message per started task (the first with the
// note, or the language's own notice, and each task's title).
void write_split_notice(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                        const std::vector<background::BackgroundTask>& tasks, std::string_view message,
                        const std::optional<std::string>& note, std::string_view interface_language);

// The model's split of the message, within its 12-second deadline; none (with the log line
// where one is due) when it is late, fails or is not usable.
Task<std::optional<SplitAnswer>> split_message(ChatApp& app, providers::ResolvedEngine engine, std::string text);

// Starts every task of the split in order; all or none: a task that does not start cancels
// the ones already started. Empty when the split did not start.
std::vector<background::BackgroundTask> start_split_tasks(ChatApp& app, std::string_view companion_id,
                                                          const SplitAnswer& split, std::string_view message);

}  // namespace qv::chat
