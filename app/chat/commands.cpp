/*
 * Carries the chat commands from the front end to the chat engine: sending, submitting, the turn
 * queue and the run state. The first command that needs the shared `ChatApp` has it put together
 * from the registered states; later ones get the same object. Sending and submitting check the
 * context, fill a `ChatMessage` and hand it on with the caller's window label. The queue commands
 * change the queue, announce the change and answer with the whole list, so a window can redraw
 * from either.
 */
#include "app/companions/store.h"
#include "app/chat/commands.h"

#include "app/approvals/pending.h"
#include "app/async/blocking.h"
#include "app/decision/engine.h"
#include "app/async/runtime.h"
#include "app/bots/device_uses.h"
#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/chat/chat.h"
#include "app/chat/chat_context.h"
#include "app/chat/ports.h"
#include "app/chat/submit.h"
#include "app/chat/run_guard.h"
#include "app/chat/tool_dispatch.h"
#include "app/chat/tool_chain.h"
#include "app/chat/turn_queue.h"
#include "app/core/log.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/settings/settings.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/tools/tools.h"
#include "app/vault/service.h"

namespace qv::chat {

// Runs one message as a turn and answers with its reply. Both refusals come before anything is
// changed: a window other than the two named, then any turn already running.
Task<Result<OrderedJson>> chat_send_from(std::string_view window, ChatApp& app, ChatMessage message) {
  if (window != "island" && window != "workspace") co_return fail(std::string(kOnlyIslandAndWorkspace));
  if (any_turn_running(*app.abort)) co_return fail(std::string(kCompanionBusy));
  // Reported only once the message is accepted, so a refused one does not count as the person
  // acting. The pointer may be null.
  if (app.person_acts) app.person_acts->acted();
  // These two fields are not the caller's to choose here: the turn goes to the thread's active
  // conversation and is never marked as written by the goal machinery.
  message.conversation_id.reset();
  message.goal_internal = false;
  auto reply = co_await answer_chat_message(app, std::move(message), *app.abort);
  // The worker is started after the turn has ended and before its error is looked at, so queued
  // turns go on even when this one failed.
  start_turn_queue_worker_once(app);
  if (!reply) co_return std::move(reply).error();
  co_return chat_reply_json(*reply);
}

ChatApp& ChatCommandsState::app(const ipc::Caller& caller, settings::Shared& shared, Chat& chat, ChatAbort& abort,
                               providers::commands::ProvidersCommandsState& providers) {
  return app(caller.state(), caller.events(), caller.runtime(), shared, chat, abort, providers);
}

// Only the first call's arguments count; later calls return the app built from them. It keeps
// pointers to what was passed, so the runtime, shared settings, chat and abort state must live as
// long as this object is used.
ChatApp& ChatCommandsState::app(ipc::StateRegistry& state, ipc::EventSink& events, AsyncRuntime& runtime,
                               settings::Shared& shared, Chat& chat, ChatAbort& abort,
                               providers::commands::ProvidersCommandsState& providers) {
  // Commands that arrive together wait here until one of them has finished the setup, so none sees
  // a half-filled app. States are looked up only now, so one registered later is not picked up.
  std::call_once(once_, [&] {
    // The event sink has to exist first: the provider io and the tool executors below take its
    // address.
    events_.emplace(events, app_);
    io_ = providers::commands::provider_io(providers, *events_, &runtime);
    app_.runtime = &runtime;
    app_.events = &*events_;
    app_.shared = &shared;
    app_.companion_store = state.find<companions::CompanionsStore>();
    app_.chat = &chat;
    app_.abort = &abort;
    app_.io = &io_;
    // The turn's own tools.
    tools_.by_name["send_message"] = message_tool_executor(chat, &*events_, &runtime);
    // With a tools state, the chain executor is set and the definitions, routes and plans come
    // from that state. Without one, `tool_output_read` is registered by name and those pointers
    // are not set here.
    if (auto* tools_state = state.find<tools::ToolsState>()) {
      tools_.chain = tool_chain_executor(&chat, &*events_, state.find<tools::ToolPaths>());
      app_.tool_sources = &tools_state->definitions;
      app_.tool_routes = &tools_state->executors;
      app_.turn.plans = tools_state->plans.get();
    } else {
      tools_.by_name["tool_output_read"] = tool_output_read_executor(chat);
    }
    app_.turn.tools = &tools_;
    app_.turn.image_refusals = &image_refusals_;
    app_.turn.device_uses = state.find<bots::DeviceUses>();
    // The plain members from here on are copied once, so they must be set before the first call; a
    // later change does not reach the app. `observers` and `engines` are passed by address
    // instead, so later changes to them are seen.
    app_.shared_memory = shared_memory;
    app_.turn.shared_memory = shared_memory;
    app_.busy_router = busy_router;
    app_.app_connections = app_connections;
    app_.connectors = connectors;
    app_.skills = skills;
    app_.task_ends = task_ends;
    app_.person_acts = person_acts;
    app_.turn.background_acks = background_acks;
    app_.turn.hand_off = hand_off;
    app_.turn.speakers = speakers;
    app_.turn.follow_ups = follow_ups;
    app_.turn.approvals = state.find<approvals::Pending>();
    app_.turn.channel_lines = channel_lines;
    app_.turn.room_first_lines = room_first_lines;
    app_.turn.observers = &observers;
    app_.turn.engines = &engines;
    app_.starts = state.find<background::StartQueue>();
    // The task list belongs to the start queue, so without a queue there is none, and readers must
    // allow for null.
    app_.turn.tasks = app_.starts != nullptr ? &app_.starts->tasks() : nullptr;
    app_.background_runs = &background_runs_;
    app_.background_registries = state.find<background::BackgroundRegistries>();
    app_.task_controls = state.find<background::BackgroundControls>();
    app_.decisions = state.find<decision::DecisionEngine>();
  });
  return app_;
}

namespace {

// Reads the `context` argument as a `ChatContext`; a record that breaks its rules fails the
// command with the bad-argument sentence before any work.
Result<std::optional<ChatContext>> context_argument(std::string_view command, const std::optional<Json>& context) {
  auto read = read_context_argument(context);
  if (!read) return fail(ipc::invalid_argument_error(command, "context", read.error().message));
  return std::optional<ChatContext>(std::move(*read));
}

// The context is checked first, so a bad record fails before the app is built or a turn starts.
// The values are moved into the message, and the window label goes along because `chat_send_from`
// decides by it who may send.
Task<Result<OrderedJson>> chat_send(const ipc::Caller& caller, ChatCommandsState& commands, settings::Shared& shared,
                                    Chat& chat, ChatAbort& abort,
                                    providers::commands::ProvidersCommandsState& providers, std::string query,
                                    std::optional<Json> context,
                                    std::string companion_id, std::optional<std::string> vault_grant,
                                    std::optional<std::string> reply_to, std::optional<std::string> voice_language) {
  auto record = context_argument("chat_send", context);
  if (!record) co_return std::move(record).error();
  ChatMessage message;
  // The turn reads the record as it was read here, not the keys beside it.
  if (*record) message.context = Json(chat_context_to_json(**record));
  message.companion_id = std::move(companion_id);
  message.text = std::move(query);
  message.vault_grant = std::move(vault_grant);
  message.reply_to = std::move(reply_to);
  message.voice_language = std::move(voice_language);
  ChatApp& app = commands.app(caller, shared, chat, abort, providers);
  co_return co_await chat_send_from(caller.label(), app, std::move(message));
}

// Fills the same message as `chat_send` but hands it to `chat_submit_from`, and answers with the
// JSON of a submit result instead of a reply. A field added to one of the two commands is likely
// needed in the other.
Task<Result<OrderedJson>> chat_submit(const ipc::Caller& caller, ChatCommandsState& commands, settings::Shared& shared,
                                      Chat& chat, ChatAbort& abort, providers::commands::ProvidersCommandsState& providers,
                                      std::string query, std::optional<Json> context, std::string companion_id,
                                      std::optional<std::string> vault_grant, std::optional<std::string> reply_to,
                                      std::optional<std::string> voice_language) {
  // The command's own name goes in, so that the bad-argument sentence names the command that was
  // called.
  auto record = context_argument("chat_submit", context);
  if (!record) co_return std::move(record).error();
  ChatMessage message;
  if (*record) message.context = Json(chat_context_to_json(**record));
  message.companion_id = std::move(companion_id);
  message.text = std::move(query);
  message.vault_grant = std::move(vault_grant);
  message.reply_to = std::move(reply_to);
  message.voice_language = std::move(voice_language);
  ChatApp& app = commands.app(caller, shared, chat, abort, providers);
  auto result = co_await chat_submit_from(caller.label(), app, std::move(message));
  if (!result) co_return std::move(result).error();
  co_return chat_submit_result_json(*result);
}

Result<OrderedJson> chat_queue_list(Chat& chat) { return queued_turn_list_json(chat.queue); }

// An entry that cannot be cancelled is only logged: the event and the current list still go out,
// which corrects a window showing an outdated entry.
Result<OrderedJson> chat_queue_cancel(const ipc::Caller& caller, Chat& chat, std::string id) {
  bool found = false;
  auto removed = chat.queue.cancel(id, found);
  if (!removed) log_line("ui  a queued turn could not be cancelled: {}", id);
  // A steered entry's text also waits for the companion's running turn.
  if (removed && removed->state == QueuedTurnState::steered) chat.threads.drop_waiting_item(removed->companion_id, id);
  emit_chat_queue_changed(chat.queue, caller.events());
  return queued_turn_list_json(chat.queue);
}

// Puts a failed turn back in the queue. The app is fetched only on success, and this may be the
// call that builds it when no message was sent since the start.
Result<OrderedJson> chat_queue_retry(const ipc::Caller& caller, ChatCommandsState& commands, settings::Shared& shared,
                                     Chat& chat, ChatAbort& abort, providers::commands::ProvidersCommandsState& providers,
                                     std::string id) {
  auto entry = chat.queue.retry(id);
  // An entry can come back in another state than queued; the worker is started only for one that
  // is really waiting again.
  if (entry && entry->state == QueuedTurnState::queued) {
    log_line("ui  a failed turn was retried ({})", entry->id);
    start_turn_queue_worker_once(commands.app(caller, shared, chat, abort, providers));
  } else {
    log_line("ui  a turn that cannot be retried was kept: {}", id);
  }
  emit_chat_queue_changed(chat.queue, caller.events());
  return queued_turn_list_json(chat.queue);
}

// The first running state (the main slot's run, then the parallel slots'), or null.
Result<OrderedJson> chat_run_state(ChatAbort& abort) {
  // The list is a local value, so its first state can be moved out. With a main run and two
  // parallel ones, only the main run's state is returned.
  auto states = list_running_turns(abort);
  if (states.empty()) return OrderedJson(nullptr);
  return std::move(states.front());
}

}  // namespace

// Binds each command name to its function. The listed keys match the function's last parameters in
// order: for `chat_send` the six keys fill `query` to `voice_language`, and the parameters before
// them are not front-end arguments. Several neighbours share a type, so swapping "vaultGrant" and
// "replyTo" would still compile but mix up their values.
void register_commands(ipc::CommandRegistry& registry) {
  registry.async<&chat_send>("chat_send",
                             {"query", "context", "companionId", "vaultGrant", "replyTo", "voiceLanguage"});
  registry.async<&chat_submit>("chat_submit",
                               {"query", "context", "companionId", "vaultGrant", "replyTo", "voiceLanguage"});
  // The front end's name is "chat_queue", not the function's name. The commands registered as sync
  // return their result directly, while the two async ones are coroutines that may wait for a
  // whole turn.
  registry.sync<&chat_queue_list>("chat_queue", {});
  registry.sync<&chat_queue_cancel>("chat_queue_cancel", {"entryId"});
  registry.sync<&chat_queue_retry>("chat_queue_retry", {"entryId"});
  registry.sync<&chat_run_state>("chat_run_state", {});
}

}  // namespace qv::chat
