#pragma once
// The background tasks' ports as the running program fills them: every start pass's hooks
// (the windows' events, the failed task's check-in, what an unrun task kept, the live limit),
// the reports back to where work was handed over, and the steering of a task through the
// chat path. Each is managed from the install; what only the start has (the windows'
// events, the chat path) they are given by `start`, and until then they tell nothing, report
// nothing back and prepare no run.
//
// Thread safety: `start` runs once on the event loop before the recovery; every other method
// may be called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "app/background/ports.h"
#include "app/background_runs/recovery.h"
#include "app/core/mutex.h"
#include "app/extension/modules.h"

namespace qv::background {
struct BackgroundRegistries;
class StartQueue;
}  // namespace qv::background
namespace qv::chat {
struct Chat;
struct ChatApp;
}  // namespace qv::chat
namespace qv::settings {
class Shared;
}

namespace qv::background_runs {

// A task that ends without its run reporting: where the report would have gone and the
// answer it would have replied to are let go.
void forget_task_run(background::BackgroundRegistries& registries, const background::BackgroundTask& task);

// The reports back go to the room, group or channel whose turn handed the work over, and the
// task's check-in follows each of them.
class ProgramStartHooks final : public background::StartHooks, public background::OriginReports {
 public:
  ProgramStartHooks(background::BackgroundRegistries& registries, const settings::Shared& shared)
      : registries_(&registries), shared_(&shared) {}
  // `program` has the state and the windows' events.
  void start(const extension::StartContext& program);

  void task_changed(const background::BackgroundTask& task) const override;
  void progress(const OrderedJson& entry) const override;
  void raise_failed_checkin(const background::BackgroundTask& task) const override;
  void ended_unrun(const background::BackgroundTask& task) const override;
  std::uint32_t tasks_max() const override;
  void report(const background::RunOrigin& origin, const background::BackgroundTask& final_copy,
              const std::string& report, const std::vector<OrderedJson>& worker_steps) const override;

 private:
  struct Started {
    extension::StartContext program;
    TaskCheckins checkins;
  };
  std::shared_ptr<const Started> started() const;

  background::BackgroundRegistries* registries_;
  const settings::Shared* shared_;
  mutable qv::Mutex mu_;
  std::shared_ptr<const Started> started_ GUARDED_BY(mu_);
};

// The steering through the chat path, and what the watchdog reads of a task's thread there.
class ChatSteering final : public background::TaskSteering, public background::ThreadActivity {
 public:
  ChatSteering(chat::Chat& chat, const settings::Shared& shared, background::StartQueue& queue)
      : chat_(&chat), shared_(&shared), queue_(&queue) {}
  void start(chat::ChatApp& app);

  void put_waiting_text(std::string key, std::string text, std::uint64_t now_ms) const override;
  // Before the start: "Background tasks cannot run in this version of Quonvelli."
  Result<background::RunRequest> prepare_run(const background::BackgroundTask& task) const override;
  void pause_goal(ipc::EventSink* events, const background::BackgroundTask& stopped) const override;
  void stop_processes(const background::BackgroundTask& task) const override;
  bool paused_all() const override;
  std::size_t message_count(const std::string& child_key) const override;

 private:
  chat::Chat* chat_;
  const settings::Shared* shared_;
  background::StartQueue* queue_;
  mutable qv::Mutex mu_;
  chat::ChatApp* app_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace qv::background_runs
