/*
 * Gathers the services a chat command needs into one shared bundle of callbacks and hangs that
 * bundle on the channel state as its `chat_command` step. The callbacks read settings when a
 * command runs, so a change made after setup counts at the next command. They hold plain pointers
 * into the registry, whose entries must therefore outlive the channel services. Routine results
 * are cut down to the few fields a chat shows.
 */
#include "app/program/channel_commands_wiring.h"

#include <memory>

#include "app/approvals/commands.h"
#include "app/background/commands.h"
#include "app/background/task_control.h"
#include "app/channels/chat_commands.h"
#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/companions/commands.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/program/routines_wiring.h"
#include "app/routines/manage.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"

namespace qv::program {

namespace {

channels::ChatRoutine chat_routine(const routines::Routine& r) {
  return channels::ChatRoutine{
      .id = r.id, .companion_id = r.companion_id, .name = r.name, .schedule = r.schedule, .enabled = r.enabled};
}

// A failed result keeps its error unchanged; a good one is reduced by `chat_routine`, so running
// and switching a routine answer in the same form.
Result<channels::ChatRoutine> as_chat_routine(Result<routines::Routine> r) {
  if (!r) return std::move(r).error();
  return chat_routine(*r);
}

}  // namespace

void wire_channel_chat_commands(const AppHandle& app) {
  auto* channels = app.state->find<channels::ChannelsState>();
  auto* shared = app.state->find<settings::Shared>();
  auto* chat = app.state->find<chat::Chat>();
  // Without one of these the step stays as it was, since nothing has been assigned yet.
  if (!channels || !shared || !chat || !app.events) return;
  ipc::EventSink* events = app.events;
  auto services = std::make_shared<channels::ChatCommandServices>();
  // A failure comes back as text too, as "no model (reason)", because the caller gets a plain
  // string with no error path.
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
  // Tested once, at wiring: with no switch, or one whose `set` is still empty, `set_paused` stays
  // empty even if the switch is filled later.
  if (auto* pause = app.state->find<approvals::PauseSwitch>(); pause != nullptr && pause->set)
    services->set_paused = [pause, events](bool paused) { return pause->set(paused, *events); };
  services->save_companion = [shared, events](const companions::Companion& companion) -> Result<void> {
    auto saved =
        companions::save_companion_and_notify(*events, companion, companions::companion_settings(shared->settings()));
    if (!saved) return std::move(saved).error();
    return ok();
  };
  // The task services are built anew for every cancel; what is tested here is just that the
  // function building them exists.
  if (auto* controls = app.state->find<background::BackgroundControls>(); controls != nullptr && controls->services)
    services->cancel_task = [controls, events](std::string_view id) -> Result<void> {
      auto cancelled = background::cancel_background_task(controls->services(*events), id);
      if (!cancelled) return std::move(cancelled).error();
      return ok();
    };
  services->list_routines = [](std::string_view companion_id) -> Result<std::vector<channels::ChatRoutine>> {
    auto listed = routines::list_routines(companion_id);
    if (!listed) return std::move(listed).error();
    std::vector<channels::ChatRoutine> out;
    for (const auto& r : *listed) out.push_back(chat_routine(r));
    return out;
  };
  services->run_routine = [state = app.state](std::string_view id) {
    return as_chat_routine(run_routine_in_program(*state, id));
  };
  // The routine code gets a single service, a check that the routine's companion still loads under
  // the current settings. `check` lives on the stack and serves this one call.
  services->set_routine_enabled = [shared](std::string_view id, bool enabled) {
    routines::RoutineServices check;
    check.check_companion = [shared](std::string_view companion_id) -> Result<void> {
      auto companion = companions::load_companion(companion_id, companions::companion_settings(shared->settings()));
      if (!companion) return std::move(companion).error();
      return ok();
    };
    return as_chat_routine(routines::set_routine_enabled(check, id, enabled));
  };
  // The closure shares ownership of `services`, which keeps the bundle alive after this function
  // returns. `channels` stays a plain pointer because the closure is stored inside that same
  // object. Note that `owner` and `abilities` follow the message in the call, after the
  // connection.
  channels->services.chat_command = [channels, services](const channels::ChannelConnection& connection,
                                                         const channels::InboundMessage& message, bool owner,
                                                         const channels::Abilities& abilities) {
    return channels::answer_chat_command(*channels, *services, connection, message, owner, abilities);
  };
}

}  // namespace qv::program
