#pragma once
// The recovery at start of the background tasks an earlier run left: how a closed task's
// note reaches its conversation, its check-in, its routine's run, and how a restarted task's
// run is prepared again through the chat path.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/extension/modules.h"
#include "app/shell/workers/task_recovery.h"

namespace qv::background {
struct BackgroundRegistries;
struct BackgroundTask;
class StartQueue;
}  // namespace qv::background
namespace qv::chat {
struct Chat;
struct ChatApp;
}  // namespace qv::chat
namespace qv::checkins {
struct CheckinServices;
}
namespace qv::companions {
class CompanionsStore;
}
namespace qv::settings {
class Shared;
}

namespace qv::background_runs {

// The check-in of a task that ended with a status; none without the check-in services, the
// live settings or the chat in the state.
class TaskCheckins {
 public:
  explicit TaskCheckins(ipc::StateRegistry& state);
  void raise(const background::BackgroundTask& task, std::string_view status) const;

 private:
  checkins::CheckinServices* services_;
  settings::Shared* shared_;
  chat::Chat* chat_;
};

// With the chat and the companions store in `program.state`: each note posted into its task's
// conversation followed by "chat-conversations-changed" and "chat-history-changed" (with an
// event sink), and the interrupted task's check-in (with the check-in services and the live
// settings). With the start queue, a routine's run ends as the start passes end it.
class ProgramRecoveryNotes final : public shell::workers::RecoveryNotes {
 public:
  explicit ProgramRecoveryNotes(const extension::StartContext& program);
  void post_note(const background::BackgroundTask& task, std::string_view note) const override;
  void raise_checkin(const background::BackgroundTask& task) const override;
  void finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                          const std::optional<std::string>& detail) const override;

 private:
  extension::StartContext program_;
  chat::Chat* chat_ = nullptr;  // null, or no store: no note and no check-in
  const companions::CompanionsStore* store_ = nullptr;
  background::StartQueue* queue_ = nullptr;
  std::optional<TaskCheckins> checkins_;
};

// The runs of this process: a task the queue knows was started by it; any other one is closed,
// and what its hand-off kept is let go. A task queued again gets its run from the chat path.
class ChatRecoveryRuns final : public shell::workers::RecoveryRuns {
 public:
  ChatRecoveryRuns(background::StartQueue& queue, background::BackgroundRegistries& registries, chat::ChatApp& app)
      : queue_(&queue), registries_(&registries), app_(&app) {}
  bool started_in_this_run(const background::BackgroundTask& task) const override;
  Result<std::function<void()>> prepare_run(const background::BackgroundTask& task,
                                            const std::string& child_key) const override;

 private:
  background::StartQueue* queue_;
  background::BackgroundRegistries* registries_;
  chat::ChatApp* app_;
};

}  // namespace qv::background_runs
