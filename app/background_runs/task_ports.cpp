/*
 * Connects the background tasks' ports to window events, check-ins, origin reports and the chat.
 * Both classes are built before the program has started, so each keeps a pointer under a mutex
 * that start fills in, and holds the lock only while that pointer is copied or set. Before then
 * the hooks do nothing except answer the task limit, and the steering refuses to prepare a run.
 * The other steering methods work from the chat, settings and queue given at construction and do
 * not look at that pointer.
 */
#include "app/background_runs/task_ports.h"

#include <utility>

#include <fmt/format.h>

#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/background_runs/origin_reports.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/delegate.h"
#include "app/chat/goal_pause.h"
#include "app/chat/messages.h"
#include "app/chat/system_text.h"
#include "app/coding/processes.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::background_runs {

void forget_task_run(background::BackgroundRegistries& registries, const background::BackgroundTask& task) {
  // The hand-off and the origin are filed under the task's id, but the turn origin under its
  // child_key. The taken values are dropped on purpose.
  registries.handoffs.remove(task.id);
  (void)registries.origins.take(task.id);
  (void)registries.turn_origins.take(task.child_key);
}

void ProgramStartHooks::start(const extension::StartContext& program) {
  // The snapshot is built before locking, so the registry lookups in TaskCheckins do not run under
  // mu_. program.state must not be null.
  auto started = std::make_shared<const Started>(Started{program, TaskCheckins(*program.state)});
  qv::MutexLock lock(mu_);
  started_ = std::move(started);
}

// The returned shared_ptr keeps the snapshot alive for the caller after the lock is released.
std::shared_ptr<const ProgramStartHooks::Started> ProgramStartHooks::started() const {
  qv::MutexLock lock(mu_);
  return started_;
}

void ProgramStartHooks::task_changed(const background::BackgroundTask& task) const {
  if (auto on = started()) background::emit_background_task_changed(*on->program.events, task);
}

void ProgramStartHooks::progress(const OrderedJson& entry) const {
  if (auto on = started()) on->program.events->emit_all("chat-progress", entry);
}

void ProgramStartHooks::raise_failed_checkin(const background::BackgroundTask& task) const {
  if (auto on = started()) on->checkins.raise(task, "failed");
}

void ProgramStartHooks::ended_unrun(const background::BackgroundTask& task) const {
  if (started() != nullptr) forget_task_run(*registries_, task);
}

void ProgramStartHooks::report(const background::RunOrigin& origin, const background::BackgroundTask& final_copy,
                               const std::string& report, const std::vector<OrderedJson>& worker_steps) const {
  auto on = started();
  if (on == nullptr) return;
  deliver_origin_report(on->program, origin, final_copy, report, worker_steps);
  // The status raised is the one the task ended with, unlike raise_failed_checkin, which fixes it
  // to "failed".
  on->checkins.raise(final_copy, final_copy.status);
}

std::uint32_t ProgramStartHooks::tasks_max() const {
  // After the start each call reads the live value, so a changed limit counts from the next call.
  // Before it, the saved settings are loaded each time.
  return started() != nullptr ? shared_->load().background_tasks_max : settings::load_settings().background_tasks_max;
}

void ChatSteering::start(chat::ChatApp& app) {
  qv::MutexLock lock(mu_);
  app_ = &app;
}

void ChatSteering::put_waiting_text(std::string key, std::string text, std::uint64_t now_ms) const {
  chat_->threads.put_waiting_text(key, chat::WaitingText{"", std::move(text), now_ms});
}

Result<background::RunRequest> ChatSteering::prepare_run(const background::BackgroundTask& task) const {
  chat::ChatApp* app = nullptr;
  {
    // Only the pointer copy is locked; the request is built outside, so a slow build does not hold
    // up other callers.
    qv::MutexLock lock(mu_);
    app = app_;
  }
  if (app == nullptr) return fail("Background tasks cannot run in this version of Quonvelli.");
  return chat::background_run_request(*app, task.id);
}

void ChatSteering::pause_goal(ipc::EventSink* events, const background::BackgroundTask& stopped) const {
  chat::pause_goal_after_stop(*chat_, events, stopped.conversation_id, chat::background_work_alive(queue_->tasks()));
}

void ChatSteering::stop_processes(const background::BackgroundTask& task) const {
  auto conversation = chat::current_conversation_id(*chat_, task.child_key);
  // Covers both a failed lookup and a thread with no current conversation; either way there is
  // nothing to stop.
  if (!conversation || !*conversation) return;
  const std::size_t stopped = coding::coding_processes().stop_conversation(**conversation);
  if (stopped > 0) append_app_log(fmt::format("ui  background task {} stopped {} child process(es)", task.id, stopped));
}

bool ChatSteering::paused_all() const { return shared_->settings().paused_all; }

std::size_t ChatSteering::message_count(const std::string& child_key) const {
  return chat::provider_messages_for_thread(*chat_, child_key).size();
}

}  // namespace qv::background_runs
