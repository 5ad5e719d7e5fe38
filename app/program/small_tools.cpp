/*
 * Builds the tool families of the small tools, adds them to the managed ToolsState and then puts
 * the objects they share with other code under the state registry. ToolsState has to be managed
 * first; the pages store and the background registries are looked up once during setup, so they
 * too must be there by then to be used. The start queue, the channels and the approval gate are
 * instead reached through closures that look them up at call time. Closures that need the chat
 * share its ownership, but the registry is only pointed to and must outlive them.
 */
#include "app/program/small_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/async/blocking.h"
#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/task_control_tool.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/threads.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/gif_tool.h"
#include "app/chat/shown_tools.h"
#include "app/pages/page_tool.h"
#include "app/chat/goal_pause.h"
#include "app/chat/reaction_tool.h"
#include "app/chat/remember_tool.h"
#include "app/chat/wiki_tool.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connector_calls/module.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/channels/outreach_tool.h"
#include "app/routines/routine_tool.h"
#include "app/routines/runs.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"
#include "app/tools/cards/cards.h"
#include "app/tools/tools.h"

namespace qv::program {
namespace {

// An unset or empty variable leaves base as it was, so an empty value cannot blank out a default
// address.
void override_from_env(std::string& base, const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') base = v;
}

// The part of the current time below one second, in nanoseconds: 12.345678901 s after the epoch
// gives 345,678,901. A clock set before the epoch gives 0, since the remainder of a negative count
// could be negative and turn into a huge unsigned value.
std::uint64_t subsec_nanos_seed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

// The program's live settings; settings.json is read only before they exist.
settings::Settings live_settings(ipc::StateRegistry& state) {
  // Callers ask again each time instead of keeping a copy, so the card switches and the pause-all
  // check follow the settings as they change.
  auto* shared = state.find<settings::Shared>();
  return shared != nullptr ? shared->settings() : settings::load_settings();
}

// The task control: the start queue and the program's controls are managed after the tools,
// so they are looked up when a call comes.
background::TaskControlTool task_control_services(ipc::StateRegistry* state, std::shared_ptr<chat::Chat> chat,
                                                  std::shared_ptr<background::PauseRequests> pauses,
                                                  AsyncRuntime* runtime) {
  background::TaskControlTool tool;
  tool.runtime = runtime;
  tool.queue = [state] { return state->find<background::StartQueue>(); };
  tool.controls = [state] { return state->find<background::BackgroundControls>(); };
  tool.pauses = std::move(pauses);
  tool.put_waiting_text = [chat](std::string key, std::string text, std::uint64_t now) {
    chat->threads.put_waiting_text(key, chat::WaitingText{"", std::move(text), now});
  };
  tool.paused_all = [state] { return live_settings(*state).paused_all; };
  tool.pause_goal = [chat](ipc::EventSink* events, const background::BackgroundTask& stopped,
                           background::StartQueue& queue) {
    chat::pause_goal_after_stop(*chat, events, stopped.conversation_id, chat::background_work_alive(queue.tasks()));
  };
  tool.log = [](std::string_view line) { append_app_log(line); };
  return tool;
}

// `propose_page` and `propose_page_edit`, shown in the desktop chat and the rooms; a call
// writes the pages store and tells the windows, and never waits for a build.
std::unique_ptr<extension::ToolFamily> page_tool_family(std::shared_ptr<pages::PagesStore> store, AsyncRuntime* runtime) {
  auto define = [](tools::ToolList& list, const extension::ToolFamily* family) {
    extension::ToolTraits traits = extension::own_turn_traits();
    traits.visible_to_person = true;
    for (auto definition : {pages::propose_page_definition(), pages::propose_page_edit_definition()}) {
      // A definition already listed under the same name goes first, so defining twice replaces the
      // entry instead of doubling it.
      list.remove_named(definition["name"].get<std::string>());
      list.add(std::move(definition), traits, family);
    }
  };
  auto run = [store, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    pages::PageToolCall page_call{call.name, call.context->companion_id, call.conversation_id, call.arguments, now};
    // The work only borrows page_call, which sits in this coroutine's frame, so it must have ended
    // before the frame goes.
    auto work = [&store, &page_call] { return pages::run_page_tool(*store, page_call); };
    auto answer = co_await run_blocking_on(runtime, std::move(work));
    if (!answer) co_return tools::error_result(answer.error().message);
    // Reached only after the page tool succeeded: a failure has already become the tool's error
    // answer, and the windows are told nothing. A call without a sink still gets its result.
    if (call.context->events) call.context->events->emit_all("pages-changed", nullptr);
    co_return tools::ToolResult{dump_json(*answer), std::nullopt};
  };
  return chat::shown_tool_family("page", std::move(define), std::move(run));
}

// The approval gate is wired after the tools, so the asker reads it when a call asks.
std::function<Task<std::optional<std::string>>(const tools::ApprovalAsk&)> approval_asker(tools::ToolsState& tools_state) {
  // Captures the address of the approvals field, not its present value, so a gate put there later
  // is the one asked. tools_state must therefore outlive the returned function.
  return [approvals = &tools_state.approvals](const tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
    co_return co_await approvals->ask(ask);
  };
}

// The routine tool; the companion is read anew for each create.
Result<void> add_routine_tool(ipc::StateRegistry& state, tools::ToolsState& tools_state, AsyncRuntime* runtime) {
  routines::RoutineToolServices services;
  // Settings and store are fetched on every check, so a routine is held against the companions as
  // they are now. A missing store refuses the routine rather than letting it through unchecked.
  services.store.check_companion = [&state](std::string_view companion_id) -> Result<void> {
    auto* shared = state.find<settings::Shared>();
    const auto settings = companions::companion_settings(shared ? shared->settings() : settings::load_settings());
    const auto* store = state.find<companions::CompanionsStore>();
    if (store == nullptr) return fail("Companions are not available right now.");
    auto companion = companions::load_companion(*store, companion_id, settings);
    if (!companion) return std::move(companion).error();
    return ok();
  };
  services.store.run_now = [&state](std::string_view id) {
    return routines::run_routine_now(state.find<routines::LiveRuns>(), id);
  };
  services.store.check_poll_operation = [&state](std::string_view companion_id,
                                                 const routines::TriggerRequest& t) -> Result<void> {
    // Only poll triggers have their connector and operation checked; other kinds pass at once.
    if (t.kind != routines::TriggerRequest::Kind::poll) return ok();
    return connector_calls::check_connector_poll(state, companion_id, t.connector, t.operation);
  };
  services.ask_approval = approval_asker(tools_state);
  services.runtime = runtime;
  return tools_state.families->add(routines::routine_tool_family(std::move(services)));
}

}  // namespace

Result<void> manage_small_tools(ipc::StateRegistry& state, std::shared_ptr<chat::Chat> chat,
                                const settings::Credentials& credentials, AsyncRuntime* runtime) {
  auto* tools_state = state.find<tools::ToolsState>();
  if (tools_state == nullptr) return fail("The tools are not set up.");

  auto cards = std::make_shared<tools::cards::CardsState>();
  override_from_env(cards->services.geocoding, "QUONVELLI_GEOCODING_URL");
  override_from_env(cards->services.forecast, "QUONVELLI_FORECAST_URL");
  override_from_env(cards->services.photon, "QUONVELLI_PHOTON_URL");
  override_from_env(cards->services.routing, "QUONVELLI_ROUTING_URL");
  override_from_env(cards->services.tiles, "QUONVELLI_TILES_URL");
  cards->switches.weather = [at = &state] { return live_settings(*at).weather_cards; };
  cards->switches.places = [at = &state] { return live_settings(*at).places_cards; };

  auto gif = std::make_shared<chat::GifService>();
  override_from_env(gif->api_base, "QUONVELLI_GIPHY_URL");
  // Holds its own copy of credentials, as the parameter is only a reference, and asks for the key
  // at each call rather than once at the start.
  gif->key = [credentials] { return chat::stored_giphy_key(credentials); };

  auto rooms = std::make_shared<chat::RoomReactions>();
  auto plans = tools_state->plans;

  // A failed add returns at once: the families added before it stay, and none of the shared
  // objects below gets managed.
  auto& families = *tools_state->families;
  if (auto r = families.add(tools::plan_tool_family(plans)); !r) return r;
  if (auto r = families.add(chat::reaction_tool_family(chat, rooms, runtime)); !r) return r;
  if (auto r = families.add(chat::gif_tool_family(chat, gif, subsec_nanos_seed)); !r) return r;
  if (auto r = families.add(tools::cards::card_tool_family(cards)); !r) return r;
  // The page tools exist only when a store was managed before this call. The shared pointer is
  // made with an empty owner, so it points at the store without owning it and never deletes what
  // the registry keeps.
  if (auto* pages_store = state.find<pages::PagesStore>())
    if (auto r = families.add(page_tool_family(std::shared_ptr<pages::PagesStore>(std::shared_ptr<void>(), pages_store), runtime)); !r)
      return r;
  auto* registries = state.find<background::BackgroundRegistries>();
  // With the registries present this points into them without a share in their ownership;
  // otherwise a fresh object is made. Either way the task control and the entry managed at the end
  // use the same pause requests.
  auto pauses = registries != nullptr ? std::shared_ptr<background::PauseRequests>(std::shared_ptr<void>(), &registries->pauses)
                                      : std::make_shared<background::PauseRequests>();
  if (auto r = families.add(chat::remember_tool_family(chat, state.find<settings::Shared>(), runtime)); !r) return r;
  if (auto r = families.add(background::task_control_tool_family(task_control_services(&state, chat, pauses, runtime))); !r)
    return r;
  if (auto r = families.add(chat::wiki_tool_family(chat, runtime)); !r) return r;
  if (auto r = add_routine_tool(state, *tools_state, runtime); !r) return r;
  outreach::OutreachTool outreach;
  outreach.runtime = runtime;
  outreach.channels = [at = &state] { return at->find<channels::ChannelsState>(); };
  outreach.ask_approval = approval_asker(*tools_state);
  outreach.append_message = [chat](std::string thread_key, OrderedJson message) {
    (void)chat::append_message(*chat, thread_key, std::move(message));
  };
  outreach.outside_seen = [chat](std::string_view run_id) {
    // An empty run id answers false without a lookup.
    return !run_id.empty() && chat->threads.outside_content_seen(run_id);
  };
  outreach.chat_activity = [at = &state, chat](std::string_view companion_id) {
    std::vector<outreach::ChatActivity> out;
    auto* channels = at->find<channels::ChannelsState>();
    // Missing channels and a failed load both give an empty list, so the tool cannot tell either
    // from a companion without chats.
    if (channels == nullptr) return out;
    auto threads = channels::load_channel_threads(*channels, *chat, companion_id);
    if (!threads) return out;
    for (const auto& t : *threads) out.push_back({t.connection_id, t.chat_key, t.updated_at});
    return out;
  };
  if (auto r = families.add(outreach::outreach_tool_family(std::move(outreach))); !r) return r;

  // Managed last, once every family is in. The first failure here returns and leaves the entries
  // before it managed.
  if (auto r = state.manage(cards); !r) return r;
  if (auto r = state.manage(gif); !r) return r;
  if (auto r = state.manage(rooms); !r) return r;
  if (auto r = state.manage(pauses); !r) return r;
  return state.manage(plans);
}

}  // namespace qv::program
