/*
 * Connects the commands of a channel chat to the program's task, settings, companion, routine and
 * provider services. wire_chat_commands looks the services up, starts the port objects and hands
 * their pointers on; before that, the ports answer with empty results, errors or fixed texts.
 * Command text enters through ChannelCommands::answer. The text and button forms of /model both
 * load the model lists, leave the decision to the channels code, and save a switch through
 * ChannelCommandActions::save_companion.
 */
#include "app/channel_runs/chat_commands.h"

#include <memory>

#include "app/approvals/commands.h"
#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/tasks.h"
#include "app/background/task_control.h"
#include "app/channel_runs/background_chats.h"
#include "app/channel_runs/model_lists.h"
#include "app/channels/chat_commands.h"
#include "app/channels/model_command.h"
#include "app/channels/model_menu.h"
#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/surface_commands.h"
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/core/utf8.h"
#include "app/companions/commands.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/models.h"
#include "app/providers/providers.h"
#include "app/routines/manage.h"
#include "app/routines/runs.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"

namespace qv::channel_runs {

namespace {

channels::ChatRoutine chat_routine(const routines::Routine& r) {
  return channels::ChatRoutine{
      .id = r.id, .companion_id = r.companion_id, .name = r.name, .schedule = r.schedule, .enabled = r.enabled};
}

// Gives run and set_enabled their chat form of a routine; an error passes through with its message
// unchanged.
Result<channels::ChatRoutine> as_chat_routine(Result<routines::Routine> r) {
  if (!r) return std::move(r).error();
  return chat_routine(*r);
}

// Falls back to the companion's own provider value when no engine resolves, so the reply can still
// name something: provider "p" with a failed resolve gives "p".
std::string engine_name(const companions::Companion& companion, const settings::Settings& s) {
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion.provider, companion.model, companion.effort},
      providers::commands::provider_settings(s));
  return engine ? engine->label : companion.provider;
}

// The providers usable now with their model lists, the companion's provider first.
Task<std::vector<channels::ProviderModelList>> load_all_model_lists(
    providers::commands::ProvidersCommandsState* providers_state, const settings::StoredKeys* keys,
    AsyncRuntime* runtime, settings::Settings s, companions::Companion companion) {
  std::vector<channels::ProviderModelList> out;
  // wire_chat_commands binds both pointers even when the lookup found nothing, so the null check
  // belongs here. The callers go on with an empty list.
  if (providers_state == nullptr || keys == nullptr) co_return out;
  auto offered = model_list_providers(chat::chat_provider_list(s, keys->credentials()), s, companion.provider);
  providers::ModelListIo io;
  io.state = providers_state->state.get();
  io.transport = providers_state->transport.get();
  io.credentials = providers_state->credentials.get();
  io.runtime = runtime;
  io.accounts = providers::commands::account_model_lists(*providers_state);
  // fetch_model_lists requires these three. Without one of them the offered providers are still
  // listed, each by id and label with no models, so two offered providers give two entries with
  // empty model lists.
  if (io.state == nullptr || io.transport == nullptr || io.credentials == nullptr) {
    for (auto& [id, label] : offered) out.push_back({std::move(id), std::move(label), {}});
    co_return out;
  }
  const providers::ProviderSettings provider_settings = providers::commands::provider_settings(s);
  // The fetches hold pointers to `io` and `provider_settings`, which live in this coroutine's
  // frame. Awaiting here keeps the frame alive until they finish; handing the inner task out
  // unawaited would leave the pointers dangling.
  co_return co_await fetch_model_lists(io, provider_settings, std::move(offered));
}
}  // namespace

// What the /model coroutines reach, shared by them as a const object. `providers_state` and `keys`
// may be null, while wire_chat_commands has checked `shared` and `store`. The struct owns nothing
// it points to, so the targets must outlive every task that uses it.
struct ChannelModelMenus::Bound {
  providers::commands::ProvidersCommandsState* providers_state;
  const settings::StoredKeys* keys;
  AsyncRuntime* runtime;
  settings::Shared* shared;
  const companions::CompanionsStore* store;
  channels::ChatCommandActions* actions;
};

namespace {

using Bound = ChannelModelMenus::Bound;

// The reply to a switch, saved on the blocking pool unless it changes nothing.
Task<std::string> switch_model(const Bound& bound, companions::Companion companion, channels::ModelSwitch change) {
  // Choosing what the companion already has is answered without a save, so no write and no
  // notification follow.
  if (channels::switch_changes_nothing(companion, change))
    co_return channels::model_switch_reply(companion, change, std::nullopt);
  // The switch goes into a copy because the reply is built from the companion as it was before.
  // Only provider and model differ in the copy; the effort, for one, is saved as it stood.
  companions::Companion changed = companion;
  changed.provider = change.provider_id;
  changed.model = change.model_id;
  std::optional<std::string> failure;
  // The lambda refers to `changed` in this coroutine's frame. That holds because the save is
  // awaited before the frame can end.
  auto save = [actions = bound.actions, &changed] { return actions->save_companion(changed); };
  // A failed save does not fail the task: its message becomes part of the reply, and an empty
  // `failure` stands for a switch that was saved.
  if (auto saved = co_await run_blocking_on(bound.runtime, std::move(save)); !saved) failure = saved.error().message;
  co_return channels::model_switch_reply(companion, change, failure);
}

// Answers /model as text. It takes the shared pointer by value, so Bound lives until the coroutine
// ends; switch_model gets only a reference and depends on that. model_command decides from the
// lists and the argument, and only an outcome with a `change` leads to a save.
Task<std::string> model_reply(std::shared_ptr<const Bound> bound, companions::Companion companion,
                              std::string argument) {
  if (!bound) co_return std::string("/model cannot run in this version of Quonvelli. No change was made.");
  // One copy of the settings serves both the lists and the engine name, so the two agree even if
  // the settings change during the fetch.
  const settings::Settings s = bound->shared->settings();
  auto choices = co_await load_all_model_lists(bound->providers_state, bound->keys, bound->runtime, s, companion);
  const std::string provider_name = engine_name(companion, s);
  channels::ModelCommandOutcome outcome = channels::model_command(companion, provider_name, choices, argument);
  if (!outcome.change) co_return std::move(outcome.reply);
  co_return co_await switch_model(*bound, std::move(companion), std::move(*outcome.change));
}

// What /model's button face answers: the menu (no data), a press of `data`, or with
// `matches` the buttons of the models `data` matches (none: the text face answers).
Task<std::optional<channels::ButtonMenu>> model_menu_reply(std::shared_ptr<const Bound> bound,
                                                           std::string companion_id, std::optional<std::string> data,
                                                           bool matches) {
  // Unbound, `matches` gets nullopt, but a menu or press must get a text, because always_menu
  // unwraps the result without a check.
  if (!bound) co_return matches ? std::nullopt : std::optional(channels::model_list_expired_text());
  const settings::Settings s = bound->shared->settings();
  // Only the companion's id is passed in, so the companion is read anew for each menu and press;
  // it may be gone since the menu was sent. The lambda borrows `companion_id` and `s` from this
  // frame, which the await below keeps alive.
  auto read = [store = bound->store, &companion_id, &s] {
    return companions::load_companion(*store, companion_id, companions::companion_settings(s));
  };
  auto companion = co_await run_blocking_on(bound->runtime, std::move(read));
  if (!companion) {
    if (matches) co_return std::nullopt;
    co_return channels::ButtonMenu{"This chat's companion was removed in Quonvelli.", {}};
  }
  auto choices = co_await load_all_model_lists(bound->providers_state, bound->keys, bound->runtime, s, *companion);
  const channels::MenuContext context{&*companion,
                                      companions::describe_companion_model(*companion, engine_name(*companion, s))};
  // The order of the cases matters: a `matches` call is answered first and cannot switch the
  // model, missing data means the opening menu, and what is left is a press.
  if (matches && data) co_return channels::model_matches_menu(context, choices, *data);
  if (!data) co_return channels::model_menu_text(context, choices);
  channels::ModelMenuPress press = channels::model_menu_press(context, choices, *data);
  // A press without a `change` only leads to another menu. With one, the model is switched and the
  // answer is a text with no buttons.
  if (!press.change) co_return std::move(press.menu);
  std::string reply = co_await switch_model(*bound, *companion, std::move(*press.change));
  co_return channels::ButtonMenu{std::move(reply), {}};
}

// The menu or press answer, which is always there without `matches`.
Task<channels::ButtonMenu> always_menu(Task<std::optional<channels::ButtonMenu>> reply) {
  auto menu = co_await std::move(reply);
  // The value is there because menu and press pass `matches` as false, and each nullopt in
  // model_menu_reply is tied to `matches` being true. A new nullopt path without that condition
  // would break this line.
  co_return std::move(*menu);
}

}  // namespace

// `controls_` is kept only when the controls are ready and there is an event sink. redirect and
// cancel rely on this: they test `controls_` alone and then dereference `events_`.
void ChannelTasks::start(const extension::StartContext& start) {
  registries_ = start.state->find<background::BackgroundRegistries>();
  tasks_ = start.state->find<background::TasksStore>();
  events_ = start.events;
  auto* controls = start.state->find<background::BackgroundControls>();
  if (controls != nullptr && controls->ready() && events_ != nullptr) controls_ = controls;
}

// An active turn whose task record does not load is left out. With the ids a, b and c and no
// record for b, this returns two tasks where live_ids returns three ids.
std::vector<channels::ChatTask> ChannelTasks::live(std::string_view connection_id, std::string_view chat_key) {
  std::vector<channels::ChatTask> out;
  if (registries_ == nullptr || tasks_ == nullptr) return out;
  for (const auto& id : active_channel_turns(registries_->origins, connection_id, chat_key))
    if (auto task = background::load_background_task(*tasks_, id)) out.push_back({task->id, task->title, task->status, task->created_at});
  return out;
}

// Needs only the registries, so it still answers when there is no tasks store and live returns
// nothing.
std::vector<std::string> ChannelTasks::live_ids(std::string_view connection_id, std::string_view chat_key) {
  if (registries_ == nullptr) return {};
  return active_channel_turns(registries_->origins, connection_id, chat_key);
}

Result<void> ChannelTasks::redirect(std::string_view task_id, std::string update) {
  if (controls_ == nullptr) return fail("The background tasks cannot be redirected in this version of Quonvelli.");
  auto redirected = background::redirect_background_task(controls_->services(*events_), task_id, update);
  if (!redirected) return std::move(redirected).error();
  return ok();
}

Result<void> ChannelTasks::cancel(std::string_view task_id) {
  if (controls_ == nullptr) return fail("The background tasks cannot be cancelled in this version of Quonvelli.");
  const background::TaskControlServices services = controls_->services(*events_);
  auto cancelled = background::cancel_background_task(services, task_id);
  // The run is stopped only if the cancel did not succeed, and either success counts as cancelled.
  // When both fail, the caller gets the error of the cancel, not of the stop.
  if (cancelled || background::stop_task_run(services, task_id)) return ok();
  return std::move(cancelled).error();
}

// Nothing is refused here when a service is absent. Each method checks the pointers it uses, so a
// missing pause switch, for example, leaves new_conversation working.
void ChannelCommandActions::start(const extension::StartContext& start) {
  shared_ = start.state->find<settings::Shared>();
  chat_ = start.state->find<chat::Chat>();
  store_ = start.state->find<companions::CompanionsStore>();
  events_ = start.events;
  if (auto* pause = start.state->find<approvals::PauseSwitch>()) pause_ = pause;
}

// Gives a text in every case, so the caller has no error to handle. Label "L" with model "m" reads
// "L · m"; an engine that does not resolve gives "no model" with the reason in brackets.
std::string ChannelCommandActions::model_text(const companions::Companion& companion) {
  if (shared_ == nullptr) return "no model (not available)";
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion.provider, companion.model, companion.effort},
      providers::commands::provider_settings(shared_->settings()));
  if (!engine) return "no model (" + engine.error().message + ")";
  return engine->label + " · " + engine->model;
}

Result<void> ChannelCommandActions::new_conversation(std::string thread_key) {
  if (chat_ == nullptr) return fail("The chat store is not available.");
  auto started = chat::new_conversation_for_thread(*chat_, thread_key);
  if (!started) return std::move(started).error();
  return ok();
}

Result<bool> ChannelCommandActions::set_paused(bool paused) {
  if (pause_ == nullptr || events_ == nullptr) return fail("The pause is not available.");
  return pause_->set(paused, *events_);
}

// switch_model calls this on the blocking pool, not on the coroutine's own path. The settings are
// read at the time of the save, so they can be newer than those the menu was built from.
Result<void> ChannelCommandActions::save_companion(const companions::Companion& companion) {
  if (shared_ == nullptr || store_ == nullptr || events_ == nullptr)
    return fail("The companions cannot be saved in this version of Quonvelli.");
  auto saved =
      companions::save_companion_and_notify(*store_, *events_, companion, companions::companion_settings(shared_->settings()));
  if (!saved) return std::move(saved).error();
  return ok();
}

void ChannelRoutines::start(const extension::StartContext& start) {
  shared_ = start.state->find<settings::Shared>();
  store_ = start.state->find<companions::CompanionsStore>();
  live_runs_ = start.state->find<routines::LiveRuns>();
  // Without LiveRuns a default store is made, so listing and enabling routines do not depend on
  // live runs being there.
  routines_ = live_runs_ != nullptr ? live_runs_->store() : std::make_shared<const routines::RoutinesStore>();
}

Result<std::vector<channels::ChatRoutine>> ChannelRoutines::list(std::string_view companion_id) {
  if (!routines_) return fail("The routines are not available.");
  auto listed = routines::list_routines(*routines_, companion_id);
  if (!listed) return std::move(listed).error();
  std::vector<channels::ChatRoutine> out;
  for (const auto& r : *listed) out.push_back(chat_routine(r));
  return out;
}

Result<channels::ChatRoutine> ChannelRoutines::run(std::string_view routine_id) {
  if (!routines_) return fail("Routine runs are not available.");
  return as_chat_routine(routines::run_routine_now(live_runs_, routine_id));
}

Result<channels::ChatRoutine> ChannelRoutines::set_enabled(std::string_view routine_id, bool enabled) {
  if (!routines_ || shared_ == nullptr || store_ == nullptr) return fail("The routines are not available.");
  routines::RoutineServices check;
  check.store = routines_;
  return as_chat_routine(routines::set_routine_enabled(check, routine_id, enabled));
}

// `bound_` is copied into the coroutine, so a task already running keeps its Bound even if bind is
// called again.
Task<std::string> ChannelModelMenus::command(companions::Companion companion, std::string argument) {
  return model_reply(bound_, std::move(companion), std::move(argument));
}

// No data together with a false `matches` selects the opening menu in model_menu_reply.
Task<channels::ButtonMenu> ChannelModelMenus::menu(std::string companion_id) {
  return always_menu(model_menu_reply(bound_, std::move(companion_id), std::nullopt, false));
}

Task<channels::ButtonMenu> ChannelModelMenus::press(std::string companion_id, std::string data) {
  return always_menu(model_menu_reply(bound_, std::move(companion_id), std::move(data), false));
}

// Unlike menu and press, this may return nullopt, so it is not wrapped in always_menu.
Task<std::optional<channels::ButtonMenu>> ChannelModelMenus::matches(std::string companion_id, std::string argument) {
  return model_menu_reply(bound_, std::move(companion_id), std::move(argument), true);
}

std::optional<Task<std::string>> ChannelCommands::answer(const channels::ChannelConnection& connection,
                                                         const channels::InboundMessage& message, bool owner,
                                                         const channels::Abilities& abilities) {
  // bind sets `channels_` and `services_` together, so this one check covers both.
  if (channels_ == nullptr) return std::nullopt;
  return channels::answer_chat_command(*channels_, services_, connection, message, owner, abilities);
}

void wire_chat_commands(const extension::StartContext& start, const CommandPorts& ports) {
  // The tasks start ahead of the check below, so a chat's background tasks work even when a
  // service for the commands is missing. In that case the other ports stay unbound: answer returns
  // nullopt and /model replies that it cannot run.
  ports.tasks->start(start);
  auto* channels = start.state->find<channels::ChannelsState>();
  auto* shared = start.state->find<settings::Shared>();
  auto* chat = start.state->find<chat::Chat>();
  const auto* store = start.state->find<companions::CompanionsStore>();
  if (!channels || !shared || !chat || !store || !start.events) return;
  // Actions and routines get their services before the menus and commands are bound to them, so a
  // command cannot reach them half started.
  ports.actions->start(start);
  ports.routines->start(start);
  // Bound and the command services hold plain pointers to the port objects, so whoever owns
  // `ports` must keep those objects alive as long as the menus and commands are in use.
  ports.menus->bind(std::make_shared<const Bound>(Bound{start.state->find<providers::commands::ProvidersCommandsState>(),
                                                        start.state->find<settings::StoredKeys>(), channels->runtime(),
                                                        shared, store, ports.actions.get()}));
  ports.commands->bind(*channels, channels::ChatCommandServices{.actions = ports.actions.get(),
                                                                 .tasks = ports.tasks.get(),
                                                                 .routines = ports.routines.get(),
                                                                 .models = ports.menus.get(),
                                                                 .skills = ports.skills});
}

}  // namespace qv::channel_runs
