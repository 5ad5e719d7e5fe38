/*
 * Adds the companions' tool families to the program's tool list and gives them one shared host
 * object. The host keeps the state registry and the runtime, and resolves the chat services and
 * the autonomy limit from them when asked. Installing therefore does not need the chat parts to be
 * present yet; a lookup that finds one missing yields null.
 */
#include "app/companion_runs/module.h"

#include "app/approvals/control.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/run_guard.h"
#include "app/companion_runs/message_tool.h"
#include "app/companion_runs/tool_families.h"
#include "app/core/log.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/providers/commands/commands.h"
#include "app/settings/settings.h"
#include "app/tools/tools.h"

namespace qv::companion_runs {

namespace {

// The program's chat services, once every part they are made of is managed.
chat::ChatApp* chat_services(ipc::StateRegistry& state, ipc::EventSink* events, AsyncRuntime* runtime) {
  auto* shared = state.find<settings::Shared>();
  auto* chat = state.find<chat::Chat>();
  auto* abort = state.find<chat::ChatAbort>();
  auto* commands = state.find<chat::ChatCommandsState>();
  auto* providers = state.find<providers::commands::ProvidersCommandsState>();
  // All seven are needed, and the next line dereferences them. A null return means the services
  // are not available, so callers must check it; the pointer is not theirs to delete.
  if (!shared || !chat || !abort || !commands || !providers || !runtime || !events) return nullptr;
  return &commands->app(state, *events, *runtime, *shared, *chat, *abort, *providers);
}

// Runs companions start on their own count against the autonomy limit.
ClaimRun autonomy_claim(ipc::StateRegistry& state, chat::ChatApp& app) {
  auto* control = state.find<approvals::ControlState>();
  // An empty function is how callers learn that no limit applies; `schedule_background_task` tests
  // for it before calling.
  if (control == nullptr) return {};
  // Holds plain pointers, so the control state, settings and event sink must outlive the function.
  // The limit is read on each claim, so a changed setting applies to the next run.
  return [control, shared = app.shared, events = app.events](std::string_view kind,
                                                            std::string_view label) -> std::optional<std::string> {
    auto claimed = control->autonomy.claim(kind, label, shared->settings().autonomy_limit, events);
    // The result is turned round: no value means the run may go ahead, a text is the reason it is
    // held back.
    if (claimed) return std::nullopt;
    return claimed.error().message;
  };
}

// Owns neither pointer. The tool families share this object through `services.host`, so the
// registry and the runtime must live as long as they can be called.
class ProgramCompanionTools final : public CompanionToolHost {
 public:
  ProgramCompanionTools(ipc::StateRegistry& state, AsyncRuntime* runtime) : state_(&state), runtime_(runtime) {}
  chat::ChatApp* app(ipc::EventSink* events) const override { return chat_services(*state_, events, runtime_); }
  ClaimRun claim(chat::ChatApp& app) const override { return autonomy_claim(*state_, app); }

 private:
  ipc::StateRegistry* state_;
  AsyncRuntime* runtime_;
};

}  // namespace

void install(extension::Modules& m) {
  auto* tools_state = m.find<tools::ToolsState>();
  if (tools_state == nullptr) return;
  auto& state = m.state();
  AsyncRuntime* runtime = m.runtime();
  const auto* store = m.find<companions::CompanionsStore>();
  CompanionToolServices services;
  services.host = std::make_shared<ProgramCompanionTools>(state, runtime);
  // The same list the modules install into; a refusal here is logged, not a failed start.
  auto& families = *tools_state->families;
  // The two families are added independently: if this one is refused, the message tool is still
  // tried.
  if (auto added = families.add(subagent_tool_family(services, tools_state->approvals)); !added)
    log_line("the subagent tool could not be offered: {}", added.error().message);
  if (store != nullptr)
    if (auto added = families.add(message_companion_tool_family(*store, services, m.find<settings::Shared>())); !added)
      log_line("the message tool between companions could not be offered: {}", added.error().message);
}

}  // namespace qv::companion_runs
