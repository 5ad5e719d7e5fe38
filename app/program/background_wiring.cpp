/*
 * Joins the background task queue to the chat, the approvals, the companions' rooms and groups,
 * and the channels, by filling their service tables with closures. A turn's acknowledgement
 * schedules its tasks, a finished run's report goes back to the place recorded as its origin, and
 * a task that ends without a run has its records dropped. The closures hold plain pointers into
 * the managed state, so that state must outlive them. The registries have to be managed before the
 * wiring, which does nothing without them; the watchdog is started separately and looks up the
 * same queue and registries.
 */
#include "app/program/background_wiring.h"

#include <chrono>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/async/runtime.h"
#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/runner.h"
#include "app/background/scheduling.h"
#include "app/background/start_queue.h"
#include "app/background/watchdog.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/delegate.h"
#include "app/chat/goal_pause.h"
#include "app/program/checkins_wiring.h"
#include "app/chat/turn/handoff.h"
#include "app/chat/run_guard.h"
#include "app/chat/system_text.h"
#include "app/chat/messages.h"
#include "app/coding/processes.h"
#include "app/channels/dispatcher.h"
#include "app/channels/registries.h"
#include "app/companions/companions.h"
#include "app/companions/rooms.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/providers/commands/commands.h"
#include "app/providers/providers.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/chat.h"
#include "app/rooms/records.h"
#include "app/rooms/reports.h"
#include "app/rooms/run_state.h"
#include "app/settings/settings.h"

namespace qv::program {

// Loads the companion, picks its engine from its own provider, model and effort, checks the
// credentials, and only then builds the prompt; the first failure is returned and nothing is
// prepared. The companion store and the chat are dereferenced unchecked, so both must be set in
// `chat_app`.
Result<chat::PreparedSideTurn> prepare_side_turn(chat::ChatApp& chat_app, const settings::Settings& settings,
                                                 std::string_view companion_id, std::string_view prompt,
                                                 std::string_view system_note) {
  ASSIGN_OR_RETURN(auto companion, companions::load_companion(*chat_app.companion_store, companion_id, companions::companion_settings(settings)));
  ASSIGN_OR_RETURN(auto engine, providers::resolve_companion_engine(
                                    providers::CompanionEngineChoice{companion.provider, companion.model,
                                                                     companion.effort},
                                    providers::commands::provider_settings(settings)));
  // The key is not kept in the prepared turn. It is looked up so that a failure to get it ends the
  // preparation here; without an io or a credentials store the check is skipped.
  if (chat_app.io != nullptr && chat_app.io->credentials != nullptr) {
    auto key = providers::provider_api_key(engine, *chat_app.io->credentials);
    if (!key) return std::move(key).error();
  }
  chat::PreparedSideTurn prepared;
  prepared.engine = std::move(engine);
  prepared.companion_prompt = chat::companion_prompt_with_memory(*chat_app.chat, companion, prompt);
  prepared.system_addition = std::string(system_note);
  return prepared;
}

// Null when a managed state, the runtime or the event sink is missing, so callers test the result
// before using it. The pointer is to the object the commands state hands out by reference, not to
// a copy.
chat::ChatApp* chat_app_of(const AppHandle& app) {
  auto* shared = app.state->find<settings::Shared>();
  auto* chat = app.state->find<chat::Chat>();
  auto* abort = app.state->find<chat::ChatAbort>();
  auto* commands = app.state->find<chat::ChatCommandsState>();
  auto* providers = app.state->find<providers::commands::ProvidersCommandsState>();
  if (!shared || !chat || !abort || !commands || !providers || !app.runtime || !app.events) return nullptr;
  return &commands->app(*app.state, *app.events, *app.runtime, *shared, *chat, *abort, *providers);
}

namespace {

// A task that ends without its run reporting: where the report would have gone and the
// answer it would have replied to are let go.
void forget_task_run(background::BackgroundRegistries& registries, const background::BackgroundTask& task) {
  // Two keys are in use: the handoff and the run origin are filed under the task's id, the turn
  // origin under its child thread key. The taken values are discarded on purpose.
  registries.handoffs.remove(task.id);
  (void)registries.origins.take(task.id);
  (void)registries.turn_origins.take(task.child_key);
}

// Sets just the two callbacks that send events; a caller that wants a task limit, a check-in or a
// clean-up adds it to the result. The sink is captured as a pointer and must outlive the services.
background::StartServices start_events(ipc::EventSink* events) {
  background::StartServices s;
  s.task_changed = [events](const background::BackgroundTask& t) { background::emit_background_task_changed(*events, t); };
  s.progress = [events](const OrderedJson& entry) { events->emit_all("chat-progress", entry); };
  return s;
}

// Never finishes by itself. The services are taken by value so that they live in the coroutine's
// own frame for as long as it loops; a reference would dangle once the starter returned. The sleep
// comes first, so the first check is one period after the start.
Task<void> watchdog_loop(background::WatchdogServices services) {
  for (;;) {
    co_await sleep_for(std::chrono::milliseconds(background::kWatchdogPeriodMs));
    background::watchdog_check(services, static_cast<std::int64_t>(now_unix_ms()));
  }
}

// The report reads rooms and groups, every companion's newest tasks and the runs the autonomy
// limit holds now.
background::OversightSources oversight_sources(const AppHandle& app, background::StartQueue* queue) {
  background::OversightSources s;
  const auto* store = app.state != nullptr ? app.state->find<companions::CompanionsStore>() : nullptr;
  const auto* runs = app.state != nullptr ? app.state->find<rooms::RunState>() : nullptr;
  // Without the store or the run state all sources stay unset, including the tasks and held runs
  // that need neither.
  if (store == nullptr || runs == nullptr) return s;
  const auto* shared = app.state->find<settings::Shared>();
  // The settings are asked for inside the call, not captured at wiring, so each report works from
  // those current at that moment. The group and companion sources do the same.
  s.rooms = [store, runs, shared]() -> Result<std::vector<companions::Room>> {
    ASSIGN_OR_RETURN(auto listed,
                     rooms::list_rooms(*store, companions::companion_settings(settings::current_settings(shared)), *runs));
    std::vector<companions::Room> out;
    for (const auto& r : listed) out.push_back(companions::Room{r.id, r.name});
    return out;
  };
  s.room_messages = [store](const std::string& room) -> Result<std::vector<companions::RoomMessage>> {
    ASSIGN_OR_RETURN(auto listed, rooms::list_room_messages(*store, room, std::nullopt));
    std::vector<companions::RoomMessage> out;
    // A message without an author id gets an empty one.
    for (const auto& m : listed)
      out.push_back(companions::RoomMessage{m.run_id, m.author_kind, m.author_id.value_or(""), m.text, m.created_at});
    return out;
  };
  s.groups = [store, shared]() -> Result<std::vector<companions::CompanionGroup>> {
    ASSIGN_OR_RETURN(auto listed,
                     rooms::list_companion_groups(*store, companions::companion_settings(settings::current_settings(shared))));
    std::vector<companions::CompanionGroup> out;
    for (const auto& g : listed) out.push_back(companions::CompanionGroup{g.id, g.name});
    return out;
  };
  s.group_messages = [store](const std::string& group,
                        std::size_t limit) -> Result<std::vector<companions::GroupMessage>> {
    ASSIGN_OR_RETURN(auto listed, rooms::list_group_messages(*store, group, limit));
    std::vector<companions::GroupMessage> out;
    for (const auto& m : listed) out.push_back(companions::GroupMessage{m.speaker_kind, m.text, m.created_at});
    return out;
  };
  s.companion_ids = [store, shared]() -> Result<std::vector<std::string>> {
    ASSIGN_OR_RETURN(auto listed, companions::list_companions(*store, companions::companion_settings(settings::current_settings(shared))));
    std::vector<std::string> ids;
    for (const auto& c : listed) ids.push_back(c.id);
    return ids;
  };
  s.companion_tasks = [queue](const std::string& companion) {
    return background::companion_background_tasks(queue->tasks(), companion);
  };
  // The control state is looked up once, when the sources are built. If it is not managed by then,
  // this source gives an empty list for the rest of the run, even if one is managed later.
  s.held_runs = [control = app.state->find<approvals::ControlState>()] {
    std::vector<background::HeldRunSeen> held;
    if (control == nullptr) return held;
    // Kept in a variable: a range over a member of the temporary would outlive it.
    const auto status = control->autonomy.status(0);
    for (const auto& run : status["held"])
      held.push_back(background::HeldRunSeen{run["kind"].get<std::string>(), run["label"].get<std::string>(),
                                             run["at"].get<std::int64_t>()});
    return held;
  };
  return s;
}

// A report goes back to the room, group or channel whose turn handed the work over; the
// task's check-in follows each of them.
background::RunOrigins::Report origin_reports(const AppHandle& app) {
  // Found once, here, and possibly empty, which is why it is tested before each call.
  auto raise = task_checkin_raiser(*app.state);
  // The handle is captured by value: it is only four pointers, and the caller's reference may be
  // gone when a report arrives.
  return [app, raise](const background::RunOrigin& origin, const background::BackgroundTask& task,
                      const std::string& report, const std::vector<OrderedJson>& steps) {
    // Delivery returns nothing, so the check-in is raised after it even when the report could not
    // be delivered and was only logged.
    deliver_origin_report(app, origin, task, report, steps);
    if (raise) raise(task, task.status);
  };
}

}  // namespace

// Chooses the way by the kind of origin. A channel report is spawned on the runtime and may still
// be under way when this returns; any other kind is passed to the rooms code within this call. A
// missing service costs the report, with a line in the log, and the caller is not told.
void deliver_origin_report(const AppHandle& app, const background::RunOrigin& origin,
                           const background::BackgroundTask& task, const std::string& report,
                           const std::vector<OrderedJson>& steps) {
  using Kind = background::RunOrigin::Kind;
  auto* shared = app.state != nullptr ? app.state->find<settings::Shared>() : nullptr;
  // Without managed settings they are loaded for this one delivery.
  const auto known = companions::companion_settings(shared != nullptr ? shared->settings() : settings::load_settings());
  const auto* store = app.state != nullptr ? app.state->find<companions::CompanionsStore>() : nullptr;
  // Handled before the store is tested, because a channel report does not need the companions
  // store.
  if (origin.kind == Kind::channel) {
    auto* channels = app.state != nullptr ? app.state->find<channels::ChannelsState>() : nullptr;
    if (channels == nullptr || app.runtime == nullptr) {
      append_app_log("ui  a channel's background report could not be delivered: the channels are not running");
      return;
    }
    app.runtime->spawn(channels::channel_report_task(*channels, origin.place, origin.extra.value_or(""), report),
                          "a channel's background report");
    return;
  }
  if (store == nullptr) {
    append_app_log("ui  a background report could not be delivered: companions.db is not open");
    return;
  }
  // May stay null; the report is still passed on.
  const background::BackgroundRegistries* registries =
      app.state != nullptr ? app.state->find<background::BackgroundRegistries>() : nullptr;
  rooms::deliver_background_report(*store, known, app.events, registries, origin, task, report, steps);
}

// Must come before wire_background_tasks and start_background_watchdog: both look the registries
// up and return without doing anything when they are not there.
Result<void> manage_background_registries(ipc::StateRegistry& state) {
  return state.manage(std::make_shared<background::BackgroundRegistries>());
}

namespace {

// Stops the coding processes a background task's turn started: those of its thread's current
// conversation.
std::function<void(const background::BackgroundTask&)> stop_background_task_processes(chat::Chat* chat) {
  return [chat](const background::BackgroundTask& task) {
    auto conversation = chat::current_conversation_id(*chat, task.child_key);
    // Two cases end here: the lookup failed, or the thread has no conversation. Either way there
    // is nothing to stop.
    if (!conversation || !*conversation) return;
    // Two processes stopped give one log line with the task's id and 2; none stopped gives no
    // line.
    const std::size_t stopped = coding::coding_processes().stop_conversation(**conversation);
    if (stopped > 0) append_app_log(fmt::format("ui  background task {} stopped {} child process(es)", task.id, stopped));
  };
}

}  // namespace

void wire_background_tasks(const AppHandle& app, shell::workers::RecoveryServices& recovery) {
  auto* queue = app.state->find<background::StartQueue>();
  auto* registries = app.state->find<background::BackgroundRegistries>();
  auto* controls_state = app.state->find<background::BackgroundControls>();
  chat::ChatApp* chat_app = chat_app_of(app);
  // The controls state is not part of this test: without it only the controls are left out, while
  // scheduling, reports and recovery are still wired.
  if (!queue || !registries || !chat_app) return;
  background::StartServices defaults = start_events(app.events);
  if (auto raise = task_checkin_raiser(*app.state))
    defaults.raise_failed_checkin = [raise](const background::BackgroundTask& task) { raise(task, "failed"); };
  // A task that never ran will not report, so its origin and handoff records would otherwise stay
  // behind.
  defaults.ended_unrun = [registries](const background::BackgroundTask& task) { forget_task_run(*registries, task); };
  if (auto* shared = app.state->find<settings::Shared>())
    defaults.tasks_max = [shared] { return shared->load().background_tasks_max; };
  // The defaults are moved into the queue, so every callback has to be set above this line.
  queue->set_default_services(std::move(defaults));
  registries->origins.set_report(origin_reports(app));
  // Builds its services anew for each run from the two event callbacks alone; the limit, the
  // check-in and the clean-up are set only on the queue's defaults.
  chat_app->turn.acknowledge_background = [queue, events = app.events](const std::string& run_id) {
    background::ScheduleServices s;
    s.start = start_events(events);
    s.scheduled = [events](const OrderedJson& payload) { events->emit_all("background-scheduled", payload); };
    s.log = [](std::string_view line) { append_app_log(line); };
    background::schedule_background_tasks(*queue, run_id, s);
  };
  chat_app->turn.abandon_background = [queue](const std::string& run_id) {
    background::abandon_unacknowledged_tasks(*queue, run_id, {}, [](std::string_view line) { append_app_log(line); });
  };
  chat_app->turn.hand_off = [chat_app](const chat::HandOff& h) { return chat::hand_off_to_background(*chat_app, h); };
  // Something the person does resets the autonomy state, with the sink passed along; without a
  // control state the call does nothing.
  chat_app->person_acted = [control = app.state->find<approvals::ControlState>(), events = app.events] {
    if (control != nullptr) control->autonomy.reset(events);
  };

  auto prepare = [chat_app](const background::BackgroundTask& task) -> Result<background::RunRequest> {
    return chat::background_run_request(*chat_app, task.id);
  };
  if (controls_state != nullptr) {
    controls_state->oversight = oversight_sources(app, queue);
    // A factory, called with a sink each time. Several closures in the result keep a reference or
    // pointer to that sink, so the services must not be used after it is gone.
    controls_state->services = [queue, registries, chat_app, prepare](ipc::EventSink& events) {
      background::TaskControlServices s;
      s.queue = queue;
      s.pauses = &registries->pauses;
      s.start = start_events(&events);
      // Copies the callback from `start`, so it has to follow the line that fills `start`.
      s.task_changed = s.start.task_changed;
      s.record_status = [&events](const background::BackgroundTask& t, std::string_view phase, std::string_view text) {
        events.emit_all("chat-progress", background::background_progress_entry(
                                             t, phase, text, static_cast<std::int64_t>(now_unix_ms())));
      };
      s.put_waiting_text = [chat = chat_app->chat](std::string key, std::string text, std::uint64_t now) {
        chat->threads.put_waiting_text(key, chat::WaitingText{"", std::move(text), now});
      };
      s.prepare_run = prepare;
      // Whether background work is still alive is worked out from the queue's tasks when the goal
      // is paused, not when the services are built.
      s.pause_goal = [chat = chat_app->chat, queue, &events](const background::BackgroundTask& stopped) {
        chat::pause_goal_after_stop(*chat, &events, stopped.conversation_id, chat::background_work_alive(queue->tasks()));
      };
      s.paused_all = [shared = chat_app->shared] { return shared->settings().paused_all; };
      s.stop_processes = stop_background_task_processes(chat_app->chat);
      s.log = [](std::string_view line) { append_app_log(line); };
      return s;
    };
  }
  // More than a question: for a task the queue does not know, it also drops the task's handoff and
  // origins before answering false.
  recovery.started_in_this_run = [queue, registries](const background::BackgroundTask& task) {
    if (queue->knows(task.id)) return true;
    // The recovery closes it: any run that follows is a new one with nothing handed to it.
    forget_task_run(*registries, task);
    return false;
  };
  // Preparing does no work yet; it returns a closure, and the run request is built only when the
  // recovery calls that.
  recovery.prepare_run = [chat_app, queue](const background::BackgroundTask& task,
                                           const std::string&) -> Result<std::function<void()>> {
    // The id is copied because `task` is a reference that may no longer be valid when the closure
    // runs.
    return std::function<void()>([chat_app, queue, id = task.id] {
      // The request is stored before the queue is started, so that it is already in place when the
      // start looks for tasks to run.
      queue->store_run_request(id, chat::background_run_request(*chat_app, id));
      background::start_queued_background_tasks(*queue, {});
    });
  };
}

// Does nothing when the queue, the registries, the chat or the runtime is missing. Each call
// spawns another loop, so it is meant to be called once.
void start_background_watchdog(const AppHandle& app) {
  auto* queue = app.state->find<background::StartQueue>();
  auto* registries = app.state->find<background::BackgroundRegistries>();
  auto* chat = app.state->find<chat::Chat>();
  if (!queue || !registries || !chat || !app.runtime) return;
  background::WatchdogServices s;
  s.queue = queue;
  s.registries = registries;
  // Counts the thread's messages afresh at every call, so the watchdog can compare a task's thread
  // between checks.
  s.message_count = [chat](const std::string& key) { return chat::provider_messages_for_thread(*chat, key).size(); };
  s.stop_processes = stop_background_task_processes(chat);
  s.log = [](std::string_view line) { append_app_log(line); };
  app.runtime->spawn(watchdog_loop(std::move(s)), "the background watchdog");
}

}  // namespace qv::program
