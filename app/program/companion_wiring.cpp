/*
 * Adds two tool executors to the tools state, one for messages between companions and one for
 * subagents. Both look up the chat services when a call arrives, answer with an error result while
 * a part is absent, and build a claim function that counts the new run against the autonomy limit.
 * The tools state has to be managed before the wiring runs, or nothing is offered.
 */
#include "app/program/companion_wiring.h"

#include "app/approvals/control.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/run_guard.h"
#include "app/companion_runs/message_tool.h"
#include "app/companion_runs/subagent_tool.h"
#include "app/core/log.h"
#include "app/ipc/state.h"
#include "app/providers/commands/commands.h"
#include "app/settings/settings.h"
#include "app/tools/tools.h"

namespace qv::program {

namespace {

// The program's chat services, once every part they are made of is managed.
chat::ChatApp* chat_services(ipc::StateRegistry& state, ipc::EventSink* events, AsyncRuntime* runtime) {
  auto* shared = state.find<settings::Shared>();
  auto* chat = state.find<chat::Chat>();
  auto* abort = state.find<chat::ChatAbort>();
  auto* commands = state.find<chat::ChatCommandsState>();
  auto* providers = state.find<providers::commands::ProvidersCommandsState>();
  // The app is built from references to all of these, so a single absent part gives null instead
  // of a partly filled app.
  if (!shared || !chat || !abort || !commands || !providers || !runtime || !events) return nullptr;
  return &commands->app(state, *events, *runtime, *shared, *chat, *abort, *providers);
}

// Runs companions start on their own count against the autonomy limit.
companion_runs::ClaimRun autonomy_claim(ipc::StateRegistry& state, chat::ChatApp& app) {
  auto* control = state.find<approvals::ControlState>();
  // Without the approvals control state the caller gets an empty function, not one that refuses.
  if (control == nullptr) return {};
  return [control, shared = app.shared, events = app.events](std::string_view kind,
                                                            std::string_view label) -> std::optional<std::string> {
    // The limit is read from the settings at each claim, so a changed limit counts from the next
    // run on. The result is inverted for the caller: nullopt means the run was claimed, a text is
    // the reason it was not.
    auto claimed = control->autonomy.claim(kind, label, shared->settings().autonomy_limit, events);
    if (claimed) return std::nullopt;
    return claimed.error().message;
  };
}

}  // namespace

void wire_companion_messages(ipc::StateRegistry& state, AsyncRuntime* runtime) {
  auto* tools_state = state.find<tools::ToolsState>();
  if (tools_state == nullptr) return;
  const auto* store = state.find<companions::CompanionsStore>();
  const auto* shared = state.find<settings::Shared>();
  tools_state->definitions.message_companion = [store, shared](tools::ToolList& list, std::string_view companion_id) {
    companion_runs::message_companion_definition(*store, list, companion_id, shared);
  };
  auto added = tools_state->executors.add(
      "message_companion", [state = &state, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        chat::ChatApp* app = chat_services(*state, call.context != nullptr ? call.context->events : nullptr, runtime);
        if (app == nullptr) co_return tools::error_result("Companions cannot write to each other right now.");
        // The context cannot be null here: without one no event sink is passed above, and
        // chat_services then returns null.
        const std::string sender = call.context->companion_id;
        companion_runs::ClaimRun claim = autonomy_claim(*state, *app);
        co_return tools::ToolResult{
            companion_runs::message_companion_tool(*app, sender, call.run_id, Json::parse(call.arguments.dump()), claim),
            std::nullopt};
      });
  // A failed registration is only logged, so the subagent tool below is still offered.
  if (!added) log_line("the message tool between companions could not be offered: {}", added.error().message);

  // The subagent executor gets a pointer to the registry it is itself stored in, so that the
  // subagent can be given the tools registered there.
  const tools::ToolExecutorRegistry* registry = &tools_state->executors;
  auto subagent = tools_state->executors.add(
      "subagent", [state = &state, runtime, registry](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        chat::ChatApp* app = chat_services(*state, call.context != nullptr ? call.context->events : nullptr, runtime);
        if (app == nullptr) co_return tools::error_result("Subagents cannot start right now.");
        companion_runs::ClaimRun claim = autonomy_claim(*state, *app);
        std::string text = co_await companion_runs::subagent_tool(*app, *registry, call, std::move(claim));
        co_return tools::ToolResult{std::move(text), std::nullopt};
      });
  if (!subagent) log_line("the subagent tool could not be offered: {}", subagent.error().message);
}

}  // namespace qv::program
