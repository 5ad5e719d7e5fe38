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
#include "app/skills/module.h"
#include "app/routines/manage.h"
#include "app/routines/runs.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"
#include "app/skills/store.h"

namespace qv::channel_runs {

namespace {

channels::ChatRoutine chat_routine(const routines::Routine& r) {
  return channels::ChatRoutine{
      .id = r.id, .companion_id = r.companion_id, .name = r.name, .schedule = r.schedule, .enabled = r.enabled};
}

Result<channels::ChatRoutine> as_chat_routine(Result<routines::Routine> r) {
  if (!r) return std::move(r).error();
  return chat_routine(*r);
}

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
  if (providers_state == nullptr || keys == nullptr) co_return out;
  auto offered = model_list_providers(chat::chat_provider_list(s, keys->credentials()), s, companion.provider);
  providers::ModelListIo io;
  io.state = providers_state->state.get();
  io.transport = providers_state->transport.get();
  io.credentials = providers_state->credentials.get();
  io.runtime = runtime;
  io.account_models = providers::commands::account_model_lists(*providers_state);
  if (io.state == nullptr || io.transport == nullptr || io.credentials == nullptr) {
    for (auto& [id, label] : offered) out.push_back({std::move(id), std::move(label), {}});
    co_return out;
  }
  const providers::ProviderSettings provider_settings = providers::commands::provider_settings(s);
  co_return co_await fetch_model_lists(io, provider_settings, std::move(offered));
}

// The reply to a switch, saved on the blocking pool unless it changes nothing.
Task<std::string> switch_model(AsyncRuntime* runtime, const channels::ChatCommandServices& services,
                               companions::Companion companion, channels::ModelSwitch change) {
  if (channels::switch_changes_nothing(companion, change))
    co_return channels::model_switch_reply(companion, change, std::nullopt);
  companions::Companion changed = companion;
  changed.provider = change.provider_id;
  changed.model = change.model_id;
  std::optional<std::string> failure;
  if (!services.save_companion) {
    failure = "The companions cannot be saved in this version of Quonvelli.";
  } else {
    auto save = [&services, &changed] { return services.save_companion(changed); };
    if (auto saved = co_await run_blocking_on(runtime, std::move(save)); !saved) failure = saved.error().message;
  }
  co_return channels::model_switch_reply(companion, change, failure);
}

Task<std::string> model_reply(providers::commands::ProvidersCommandsState* providers_state,
                              const settings::StoredKeys* keys, AsyncRuntime* runtime, settings::Shared* shared,
                              std::shared_ptr<channels::ChatCommandServices> services,
                              companions::Companion companion, std::string argument) {
  const settings::Settings s = shared->settings();
  auto choices = co_await load_all_model_lists(providers_state, keys, runtime, s, companion);
  const std::string provider_name = engine_name(companion, s);
  channels::ModelCommandOutcome outcome = channels::model_command(companion, provider_name, choices, argument);
  if (!outcome.change) co_return std::move(outcome.reply);
  co_return co_await switch_model(runtime, *services, std::move(companion), std::move(*outcome.change));
}

// The button face: the provider menu (`data` none) or a press's answer.
// What /model's button face answers: the menu (no data), a press of `data`, or with
// `matches` the buttons of the models `data` matches (none: the text face answers).
Task<std::optional<channels::ButtonMenu>> model_menu_reply(
    providers::commands::ProvidersCommandsState* providers_state, const settings::StoredKeys* keys,
    AsyncRuntime* runtime, settings::Shared* shared, const companions::CompanionsStore* store,
    std::shared_ptr<channels::ChatCommandServices> services, std::string companion_id,
    std::optional<std::string> data, bool matches = false) {
  const settings::Settings s = shared->settings();
  auto read = [store, &companion_id, &s] {
    return companions::load_companion(*store, companion_id, companions::companion_settings(s));
  };
  auto companion = co_await run_blocking_on(runtime, std::move(read));
  if (!companion) {
    if (matches) co_return std::nullopt;
    co_return channels::ButtonMenu{"This chat's companion was removed in Quonvelli.", {}};
  }
  auto choices = co_await load_all_model_lists(providers_state, keys, runtime, s, *companion);
  const channels::MenuContext context{&*companion,
                                      companions::describe_companion_model(*companion, engine_name(*companion, s))};
  if (matches && data) co_return channels::model_matches_menu(context, choices, *data);
  if (!data) co_return channels::model_menu_text(context, choices);
  channels::ModelMenuPress press = channels::model_menu_press(context, choices, *data);
  if (!press.change) co_return std::move(press.menu);
  std::string reply = co_await switch_model(runtime, *services, *companion, std::move(*press.change));
  co_return channels::ButtonMenu{std::move(reply), {}};
}

// The menu or press answer, which is always there without `matches`.
Task<channels::ButtonMenu> always_menu(Task<std::optional<channels::ButtonMenu>> reply) {
  auto menu = co_await std::move(reply);
  co_return std::move(*menu);
}

}  // namespace

void wire_chat_commands(const extension::StartContext& start) {
  auto* channels = start.state->find<channels::ChannelsState>();
  auto* shared = start.state->find<settings::Shared>();
  auto* chat = start.state->find<chat::Chat>();
  const auto* store = start.state->find<companions::CompanionsStore>();
  if (!channels || !shared || !chat || !store || !start.events) return;
  ipc::EventSink* events = start.events;
  auto services = std::make_shared<channels::ChatCommandServices>();
  services->model_text = [shared](const companions::Companion& companion) {
    auto engine = providers::resolve_companion_engine(
        providers::CompanionEngineChoice{companion.provider, companion.model, companion.effort},
        providers::commands::provider_settings(shared->settings()));
    if (!engine) return "no model (" + engine.error().message + ")";
    return engine->label + " · " + engine->model;
  };
  services->new_conversation = [chat](std::string thread_key) -> Result<void> {
    auto started = chat::new_conversation_for_thread(*chat, thread_key);
    if (!started) return std::move(started).error();
    return ok();
  };
  if (auto* pause = start.state->find<approvals::PauseSwitch>(); pause != nullptr && pause->set)
    services->set_paused = [pause, events](bool paused) { return pause->set(paused, *events); };
  services->save_companion = [shared, store, events](const companions::Companion& companion) -> Result<void> {
    auto saved =
        companions::save_companion_and_notify(*store, *events, companion, companions::companion_settings(shared->settings()));
    if (!saved) return std::move(saved).error();
    return ok();
  };
  auto* registries = start.state->find<background::BackgroundRegistries>();
  auto* tasks = start.state->find<background::TasksStore>();
  if (registries != nullptr && tasks != nullptr) {
    services->chat_tasks = [registries, tasks](std::string_view connection_id, std::string_view chat_key) {
      std::vector<channels::ChatTask> out;
      for (const auto& id : active_channel_turns(registries->origins, connection_id, chat_key))
        if (auto task = background::load_background_task(*tasks, id)) out.push_back({task->id, task->title, task->status});
      return out;
    };
    // The reply turn reads the same tasks, to pass a message about them on.
    channels->services.chat_tasks = services->chat_tasks;
  }
  if (auto* controls = start.state->find<background::BackgroundControls>(); controls != nullptr && controls->services) {
    services->cancel_task = [controls, events](std::string_view id) -> Result<void> {
      auto cancelled = background::cancel_background_task(controls->services(*events), id);
      if (!cancelled) return std::move(cancelled).error();
      return ok();
    };
    channels->services.redirect_task = [controls, events](std::string_view id, std::string update) -> Result<void> {
      auto redirected = background::redirect_background_task(controls->services(*events), id, update);
      if (!redirected) return std::move(redirected).error();
      return ok();
    };
  }
  const auto* live_runs = start.state->find<routines::LiveRuns>();
  auto routine_store =
      live_runs != nullptr ? live_runs->store() : std::make_shared<const routines::RoutinesStore>();
  services->list_routines =
      [routine_store](std::string_view companion_id) -> Result<std::vector<channels::ChatRoutine>> {
    auto listed = routines::list_routines(*routine_store, companion_id);
    if (!listed) return std::move(listed).error();
    std::vector<channels::ChatRoutine> out;
    for (const auto& r : *listed) out.push_back(chat_routine(r));
    return out;
  };
  services->run_routine = [live_runs](std::string_view id) {
    return as_chat_routine(routines::run_routine_now(live_runs, id));
  };
  services->set_routine_enabled = [shared, store, routine_store](std::string_view id, bool enabled) {
    routines::RoutineServices check;
    check.store = routine_store;
    check.check_companion = [shared, store](std::string_view companion_id) -> Result<void> {
      auto companion = companions::load_companion(*store, companion_id, companions::companion_settings(shared->settings()));
      if (!companion) return std::move(companion).error();
      return ok();
    };
    return as_chat_routine(routines::set_routine_enabled(check, id, enabled));
  };
  services->model = [providers_state = start.state->find<providers::commands::ProvidersCommandsState>(),
                     keys = start.state->find<settings::StoredKeys>(), runtime = channels->runtime(), shared,
                     weak = std::weak_ptr<channels::ChatCommandServices>(services)](
                        channels::ChannelConnection, channels::InboundMessage, bool, companions::Companion companion,
                        std::string argument) -> Task<std::string> {
    auto held = weak.lock();
    if (!held) co_return std::string("/model cannot run in this version of Quonvelli. No change was made.");
    co_return co_await model_reply(providers_state, keys, runtime, shared, std::move(held), std::move(companion),
                                   std::move(argument));
  };
  auto menu_reply = [providers_state = start.state->find<providers::commands::ProvidersCommandsState>(),
                     keys = start.state->find<settings::StoredKeys>(), runtime = channels->runtime(), shared, store,
                     weak = std::weak_ptr<channels::ChatCommandServices>(services)](
                        std::string companion_id, std::optional<std::string> data,
                        bool matches) -> Task<std::optional<channels::ButtonMenu>> {
    auto held = weak.lock();
    if (!held) co_return matches ? std::nullopt : std::optional(channels::model_list_expired_text());
    co_return co_await model_menu_reply(providers_state, keys, runtime, shared, store, std::move(held),
                                        std::move(companion_id), std::move(data), matches);
  };
  channels->services.model_menu = [menu_reply](std::string companion_id) {
    return always_menu(menu_reply(std::move(companion_id), std::nullopt, false));
  };
  channels->services.model_button = [menu_reply](std::string companion_id, std::string data) {
    return always_menu(menu_reply(std::move(companion_id), std::move(data), false));
  };
  channels->services.model_matches = [menu_reply](std::string companion_id, std::string argument) {
    return menu_reply(std::move(companion_id), std::move(argument), true);
  };
  if (auto* library = start.state->find<skills::SkillLibrary>())
    services->skills = skills::channel_skills_command(*library, events, channels->runtime());
  channels->services.chat_command = [channels, services](const channels::ChannelConnection& connection,
                                                         const channels::InboundMessage& message, bool owner,
                                                         const channels::Abilities& abilities) {
    return channels::answer_chat_command(*channels, *services, connection, message, owner, abilities);
  };
}

}  // namespace qv::channel_runs
