#include "app/background_runs/module.h"

#include <chrono>
#include <memory>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/async/runtime.h"
#include "app/async/time_source.h"
#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/runner.h"
#include "app/background/scheduling.h"
#include "app/background/start_queue.h"
#include "app/background/watchdog.h"
#include "app/background_runs/origin_reports.h"
#include "app/background_runs/recovery.h"
#include "app/background_runs/task_ports.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/goal_pause.h"
#include "app/chat/messages.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/ports.h"
#include "app/chat/run_guard.h"
#include "app/chat/turn_queue.h"
#include "app/coding/processes.h"
#include "app/core/clock.h"
#include "app/companions/companions.h"
#include "app/extension/modules.h"
#include "app/ipc/events.h"
#include "app/providers/commands/commands.h"
#include "app/rooms/run_state.h"
#include "app/settings/settings.h"

namespace qv::background_runs {
namespace {

Task<void> watchdog_loop(background::WatchdogServices services, const TimeSource& time) {
  for (;;) {
    co_await time.sleep(std::chrono::milliseconds(background::kWatchdogPeriodMs));
    background::watchdog_check(services, static_cast<std::int64_t>(time.unix_ms()));
  }
}

// What the module holds on to from its install for its start.
struct Pieces {
  background::StartQueue* queue;
  background::BackgroundRegistries* registries;
  background::BackgroundControls* controls;
  settings::Shared* shared;
  chat::Chat* chat;
  chat::ChatAbort* abort;
  chat::ChatCommandsState* commands;
  const companions::CompanionsStore* companions;
  const rooms::RunState* room_runs;
  approvals::ControlState* control;
  shell::workers::RecoveryServices* recovery;
  ProgramStartHooks* hooks;
  ChatSteering* steering;
};

// The chat turns' background: the tasks a turn handed over go ahead or are abandoned, a long
// turn's work moves to a task, and the person's message resets the companions' own runs.
// Each does nothing (a hand-off fails) until the start step has given it the chat path and
// the windows' sink, which it writes once before any turn runs.
class TurnBackground final : public chat::BackgroundAcknowledgment,
                             public chat::BackgroundHandOff,
                             public chat::PersonActs {
 public:
  TurnBackground(background::StartQueue* queue, approvals::ControlState* control) : queue_(queue), control_(control) {}
  void started(chat::ChatApp* chat_app, ipc::EventSink* events) {
    chat_app_ = chat_app;
    events_ = events;
  }

  void acknowledge(const std::string& run_id) const override {
    if (events_ == nullptr) return;
    background::schedule_background_tasks(*queue_, run_id, {.events = events_});
  }
  void abandon(const std::string& run_id) const override {
    if (events_ == nullptr) return;
    background::abandon_unacknowledged_tasks(*queue_, run_id);
  }
  void intent(const std::string& task_id, const std::string& intent) const override {
    if (events_ == nullptr) return;
    auto task = background::load_background_task(queue_->tasks(), task_id);
    if (!task || task->status != "running") return;
    events_->emit_all("chat-progress", background::background_progress_entry(
                                           *task, "started", intent, static_cast<std::int64_t>(now_unix_ms()),
                                           background::background_task_surface(queue_->ports.registries, *task)));
  }
  Result<background::BackgroundTask> start(std::string_view thread_key, const chat::SideTaskRequest& side) const override {
    if (chat_app_ == nullptr) return fail("Background tasks are not available in this conversation.");
    auto task = chat::queue_parallel_conversation_task(*chat_app_, side);
    // Its report answers the handing turn's stored answer.
    if (task && chat_app_->background_registries != nullptr)
      chat_app_->background_registries->handoffs.put(task->id,
                                                    background::HandoffRun{std::string(thread_key), true, std::nullopt});
    return task;
  }
  void run_queue() const override {
    if (chat_app_ != nullptr) chat::start_turn_queue_worker_once(*chat_app_);
  }
  void acted() const override {
    if (events_ != nullptr && control_ != nullptr) control_->autonomy.reset(events_);
  }

 private:
  background::StartQueue* queue_;
  approvals::ControlState* control_;
  chat::ChatApp* chat_app_ = nullptr;
  ipc::EventSink* events_ = nullptr;
};

void wire_controls(const Pieces& p, chat::ChatApp* chat_app) {
  p.steering->start(*chat_app);
  p.controls->pauses = &p.registries->pauses;
  p.controls->steering = p.steering;
  p.controls->queue = p.queue;
}

// The recovery closes or restarts what an earlier run left; routine runs finish as the start
// passes finish them, once the routines are wired. What it holds is kept until exit.
struct StartedRecovery {
  ProgramRecoveryNotes notes;
  ChatRecoveryRuns runs;
};

std::shared_ptr<StartedRecovery> wire_recovery(const Pieces& p, chat::ChatApp* chat_app,
                                               const extension::StartContext& start) {
  auto recovery = std::make_shared<StartedRecovery>(
      StartedRecovery{ProgramRecoveryNotes(start), ChatRecoveryRuns(*p.queue, *p.registries, *chat_app)});
  *p.recovery = {.events = start.events, .notes = &recovery->notes, .runs = &recovery->runs};
  return recovery;
}

void start_watchdog(const Pieces& p, AsyncRuntime& runtime) {
  background::WatchdogServices s;
  s.queue = p.queue;
  s.registries = p.registries;
  s.threads = p.steering;
  s.steering = p.steering;
  runtime.spawn(watchdog_loop(std::move(s), system_time()), "the background watchdog");
}

}  // namespace

void install(extension::Modules& m) {
  auto& queue = m.require<background::StartQueue>();
  auto& registries = m.require<background::BackgroundRegistries>();
  auto& shared = m.require<settings::Shared>();
  auto& chat = m.require<chat::Chat>();
  auto hooks = std::make_shared<ProgramStartHooks>(registries, shared);
  m.manage<background::StartHooks>(hooks);
  m.manage<background::OriginReports>(hooks);
  auto steering = std::make_shared<ChatSteering>(chat, shared, queue);
  m.manage<background::TaskSteering>(steering);
  const Pieces pieces{.queue = &queue,
                      .registries = &registries,
                      .controls = &m.require<background::BackgroundControls>(),
                      .shared = &shared,
                      .chat = &chat,
                      .abort = &m.require<chat::ChatAbort>(),
                      .commands = &m.require<chat::ChatCommandsState>(),
                      .companions = &m.require<companions::CompanionsStore>(),
                      .room_runs = &m.require<rooms::RunState>(),
                      .control = m.find<approvals::ControlState>(),
                      .recovery = &m.manage(std::make_shared<shell::workers::RecoveryServices>()),
                      .hooks = hooks.get(),
                      .steering = steering.get()};
  m.manage(oversight_source(*pieces.companions, *pieces.room_runs, pieces.shared, *pieces.queue, pieces.control));
  auto turns = std::make_shared<TurnBackground>(pieces.queue, pieces.control);
  m.manage<chat::BackgroundAcknowledgment>(turns);
  m.manage<chat::BackgroundHandOff>(turns);
  m.manage<chat::PersonActs>(turns);
  m.at_start([pieces, turns](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    // A start that serves no windows has no tasks to run.
    if (start.state == nullptr || start.events == nullptr || start.runtime == nullptr) return std::shared_ptr<void>();
    auto* providers = start.state->find<providers::commands::ProvidersCommandsState>();
    if (providers == nullptr)
      return fail(fmt::format("it needs {}, which the start does not manage",
                              extension::type_name(typeid(providers::commands::ProvidersCommandsState))));
    chat::ChatApp* chat_app = &pieces.commands->app(*start.state, *start.events, *start.runtime, *pieces.shared,
                                                    *pieces.chat, *pieces.abort, *providers);
    // The start passes' events, the failed tasks' check-ins, the limit on running tasks and
    // the reports back.
    pieces.hooks->start(start);
    turns->started(chat_app, start.events);
    wire_controls(pieces, chat_app);
    auto recovery = wire_recovery(pieces, chat_app, start);
    start_watchdog(pieces, *start.runtime);
    return std::shared_ptr<void>(std::move(recovery));
  }, extension::StartPhase::before_recovery);
}

}  // namespace qv::background_runs
