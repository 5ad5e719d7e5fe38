/*
 * Connects routines to the running program. `manage_routines` first puts the store, the pass
 * requests and a runtime holder into managed state; `wire_routines` later fills the holder with
 * the run services and builds the scheduler and webhook listener. A run becomes a background task:
 * its prepared request is stored, its row inserted and the start queue set going, and a finishing
 * hook reports the outcome back to the routine. Manual runs use the same services, taken from the
 * holder.
 */
#include "app/program/routines_wiring.h"

#include "app/program/background_wiring.h"
#include "app/program/checkbacks_wiring.h"
#include "app/program/connector_calls_wiring.h"

#include <mutex>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/companion_runs/commands.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/routines/manage.h"
#include "app/routines/runs.h"
#include "app/routines/scheduler.h"
#include "app/routines/webhook.h"
#include "app/settings/settings.h"

namespace qv::program {

// routines.db's store, and the run services, set once at setup; the routine tool reads them
// for its manual run.
struct RoutinesRuntime {
  // Made together with the runtime, so the store can be used before the run services exist.
  std::shared_ptr<routines::RoutinesStore> store = std::make_shared<routines::RoutinesStore>();
  qv::Mutex mu;
  // Empty until `wire_routines` fills it; readers copy the value out under the lock.
  std::optional<routines::RunServices> runs GUARDED_BY(mu);
};

namespace {

// A routine run as a background task of its companion, on a thread of its own under the
// companion's conversation.
Result<std::string> start_routine_task(const AppHandle& app, chat::ChatApp& chat_app, const routines::Routine& r) {
  if (chat_app.starts == nullptr || chat_app.background_runs == nullptr)
    return fail("Background tasks cannot start in this part of the program.");
  // The pause is checked before the autonomy claim, so a paused program refuses the run without
  // claiming anything.
  if (auto running = companion_runs::ensure_not_paused(*chat_app.shared); !running) return std::move(running).error();
  const settings::Settings settings = chat_app.shared->settings();
  // The claim is made under the routine's name; without a ControlState the run goes ahead with no
  // claim.
  if (auto* control = app.state->find<approvals::ControlState>())
    if (auto claimed = control->autonomy.claim("routine", r.name, settings.autonomy_limit, app.events); !claimed)
      return std::move(claimed).error();
  // Done before the request is stored or a row written, so a failure here leaves neither to
  // remove.
  ASSIGN_OR_RETURN(auto prepared, prepare_side_turn(chat_app, settings, r.companion_id, r.prompt, routines::kRoutineRunParagraph));

  const std::string parent_key = r.companion_id + ":conversation";
  ASSIGN_OR_RETURN(auto conversation_id, chat::ensure_thread_conversation(*chat_app.chat, parent_key));
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  background::BackgroundTask task;
  task.id = random_hex(16);
  task.companion_id = r.companion_id;
  task.parent_key = parent_key;
  task.conversation_id = conversation_id;
  // For companion c1 and routine r1 this gives "c1:conversation#routine:r1:" and a random part, so
  // each run has its own thread under the companion's conversation.
  task.child_key = fmt::format("{}#routine:{}:{}", parent_key, r.id, random_hex(16));
  // The cuts to 80 and 16,000 characters concern the task row; the turn prepared above was given
  // the full prompt.
  task.title = cut_chars(r.name, 80);
  task.prompt = cut_chars(r.prompt, 16'000);
  task.acknowledgment = std::string(routines::kRoutineAcknowledgment);
  task.agent = "general";
  task.status = "queued";
  task.created_at = now;
  task.updated_at = now;
  task.routine_id = r.id;
  // The prepared run is in place before the row can be seen as queued.
  chat_app.starts->store_run_request(task.id, chat::background_run_request(chat_app, task.id, std::move(prepared)));
  auto inserted = chat_app.starts->tasks().use([&](Db& db) { return background::insert_background_task(db, task); });
  // With no row, nothing would come to collect the stored request, so it is taken out again and
  // the background runs drop what they hold for this id.
  if (!inserted) {
    (void)chat_app.starts->take_run_request(task.id);
    chat_app.background_runs->forget(task.id);
    return std::move(inserted).error();
  }
  // Announced before the queue is set going, so listeners hear of the task as queued first.
  background::emit_background_task_changed(*app.events, task);
  background::start_queued_background_tasks(*chat_app.starts, chat_app.starts->with_defaults({}));
  return task.id;
}

// Owns the scheduler and the listener for as long as the holder of the pointer returned by
// `wire_routines` keeps it.
struct RunningRoutines {
  routines::PassRequests* requests = nullptr;  // managed state, which outlives this
  std::unique_ptr<routines::WebhookListener> listener;
  std::unique_ptr<routines::RoutineScheduler> scheduler;
  // The order matters. Detaching first keeps new pass requests away from a scheduler that is
  // going, and the scheduler goes before the listener because its start hook holds a raw pointer
  // to it. `requests` is used unchecked, so it must be set right after construction.
  ~RunningRoutines() {
    requests->attach(nullptr);
    scheduler.reset();
    listener.reset();
  }
};

}  // namespace

Result<void> manage_routines(ipc::StateRegistry& state) {
  auto runtime = std::make_shared<RoutinesRuntime>();
  // The same store object is managed under its own type and shared by the runtime, so both ways of
  // finding it reach one store.
  if (auto r = state.manage(runtime->store); !r) return r;
  if (auto r = state.manage(std::make_shared<routines::PassRequests>()); !r) return r;
  return state.manage(std::move(runtime));
}

std::shared_ptr<const routines::RoutinesStore> routines_store(ipc::StateRegistry& state) {
  const auto* runtime = state.find<RoutinesRuntime>();
  if (runtime == nullptr) return nullptr;
  return runtime->store;
}

Result<routines::Routine> run_routine_in_program(ipc::StateRegistry& state, std::string_view id) {
  auto* runtime = state.find<RoutinesRuntime>();
  std::optional<routines::RunServices> runs;
  if (runtime != nullptr) {
    // The lock covers the copy alone; the run itself works on the copy without holding the mutex.
    qv::MutexLock lock(runtime->mu);
    runs = runtime->runs;
  }
  // Before the wiring, the services hold the store at most and have no start_task, so no task can
  // be started through them.
  if (!runs) {
    runs.emplace();
    if (runtime != nullptr) runs->store = runtime->store;
  }
  return routines::run_routine_now(*runs, id);
}

// Missing chat app, queue or store ends the wiring before anything is set. Missing pass requests
// show only later: manual runs and the finishing hook then work, but there is no scheduler or
// listener.
std::shared_ptr<void> wire_routines(const AppHandle& app, shell::workers::RecoveryServices& recovery) {
  chat::ChatApp* chat_app = chat_app_of(app);
  auto* queue = app.state->find<background::StartQueue>();
  if (chat_app == nullptr || queue == nullptr) return nullptr;
  auto store = routines_store(*app.state);
  if (store == nullptr) return nullptr;
  routines::RunServices runs;
  runs.store = store;
  runs.events = app.events;
  // `app` is copied into the closure, while the chat app is borrowed and must outlive the
  // services.
  runs.start_task = [app, chat_app](const routines::Routine& r) { return start_routine_task(app, *chat_app, r); };
  // Looked up once here; without a ControlState the reset does nothing.
  runs.reset_autonomy = [control = app.state->find<approvals::ControlState>(), events = app.events] {
    if (control != nullptr) control->autonomy.reset(events);
  };
  runs.mark_outside_content = [chat = chat_app->chat](std::string_view task_id) {
    // The mark goes on the key of this one task's run, not on the companion's conversation.
    chat->threads.mark_outside_content(background::background_run_key(task_id), now_unix_ms());
  };
  if (auto* runtime = app.state->find<RoutinesRuntime>()) {
    qv::MutexLock lock(runtime->mu);
    // Stored as a copy, so a service set on `runs` below this point would not reach manual runs.
    runtime->runs = runs;
  }

  // One hook serves both the queue and the recovery; a task that belongs to no routine passes
  // through without effect.
  auto finish = [runs](const std::optional<std::string>& routine, std::string_view status,
                       const std::optional<std::string>& detail) {
    if (routine) routines::finish_routine_run(runs, *routine, status, detail);
  };
  // Starts from the queue's defaults instead of an empty value, so the services set there earlier
  // are kept and the finishing hook is added.
  background::StartServices defaults = queue->with_defaults({});
  defaults.finish_routine_run = finish;
  queue->set_default_services(std::move(defaults));
  recovery.finish_routine_run = finish;

  auto* requests = app.state->find<routines::PassRequests>();
  if (requests == nullptr) return nullptr;
  auto running = std::make_shared<RunningRoutines>();
  running->requests = requests;
  routines::WebhookServices hooks;
  hooks.store = store;
  hooks.events = app.events;
  // Goes through the managed requests because the scheduler does not exist yet at this point.
  hooks.request_pass = [requests] { requests->request(); };
  running->listener = std::make_unique<routines::WebhookListener>(std::move(hooks));
  routines::SchedulerServices scheduler;
  scheduler.runs = runs;
  // This and the quiet setting are read whenever the scheduler asks, so a change takes effect
  // without wiring again.
  scheduler.paused_all = [shared = chat_app->shared] { return shared->settings().paused_all; };
  scheduler.routine_quiet = [shared = chat_app->shared] { return shared->load().routine_quiet; };
  scheduler.start_webhook_listener = [listener = running->listener.get()] { listener->start(); };
  scheduler.check_backs = wire_check_backs(app, [requests] { requests->request(); });
  scheduler.poll.poll = [state = app.state](std::string_view companion_id, std::string_view connector,
                                            std::string_view operation, const OrderedJson& input) {
    return poll_connector(*state, companion_id, connector, operation, input);
  };
  running->scheduler = std::make_unique<routines::RoutineScheduler>(std::move(scheduler));
  // Attached last, once the scheduler is fully built; the destructor undoes this first.
  requests->attach(running->scheduler.get());
  return running;
}

}  // namespace qv::program
