/*
 * Puts routine runs and check-backs together in two steps. The install builds one routines store
 * and hands it to the live runs, the look record, the check-back tool and the deletion hooks, then
 * registers the tools and ports. The start callback it leaves behind gathers the chat path, the
 * windows' events and the providers, and gives the run services to the records that have waited
 * since the install. What that callback returns owns the running scheduler, so the routines run
 * for as long as it is held.
 */
#include "app/scheduled_runs/module.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/background/start_queue.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/conversation_commands.h"
#include "app/chat/run_guard.h"
#include "app/checkbacks/record.h"
#include "app/checkbacks/tool.h"
#include "app/checkins/island.h"
#include "app/checkins/store.h"
#include "app/companions/commands.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connector_calls/module.h"
#include "app/connector_calls/polls.h"
#include "app/connector_calls/web_request.h"
#include "app/extension/modules.h"
#include "app/providers/commands/commands.h"
#include "app/routines/routine_tool.h"
#include "app/routines/runs.h"
#include "app/routines/scheduler.h"
#include "app/routines/store.h"
#include "app/scheduled_runs/check_back_runs.h"
#include "app/scheduled_runs/routine_runs.h"
#include "app/settings/settings.h"
#include "app/tools/tools.h"

namespace qv::scheduled_runs {
namespace {

// A connected app's operation may be polled when the companion's connections offer it.
class ConnectorSources final : public checkbacks::SourceCheck {
 public:
  explicit ConnectorSources(const connector_calls::ConnectorCallServices& calls) : calls_(&calls) {}
  Result<void> check(std::string_view companion_id, std::string_view connector, std::string_view operation,
                     const OrderedJson&) const override {
    // Tested first because the next line dereferences the pointer; without a companions store the
    // watch is refused with a message.
    if (calls_->companions == nullptr) return fail("No connected app can be read here.");
    return connector_calls::check_poll_operation(*calls_->companions, companion_id, connector, operation);
  }

 private:
  const connector_calls::ConnectorCallServices* calls_;
};

// The last argument is a function, not a value: each call reads the live settings, so switching
// check-backs on or off needs no new tool family. It captures a pointer, so the settings must
// outlive the family.
std::unique_ptr<extension::ToolFamily> check_back_tool(std::shared_ptr<const routines::RoutinesStore> store,
                                                       settings::Shared& shared,
                                                       const connector_calls::ConnectorCallServices& calls,
                                                       AsyncRuntime* runtime) {
  checkbacks::ToolServices services;
  services.runtime = runtime;
  services.store = std::move(store);
  services.sources = std::make_shared<ConnectorSources>(calls);
  return checkbacks::check_back_tool_family(std::move(services),
                                            [shared = &shared] { return shared->settings().check_backs; });
}

// Each hook keeps what it needs by capture: the settings and the check-ins store as raw pointers
// that must outlive the hooks, the routines store as a share of its ownership.
std::shared_ptr<chat::ConversationHooks> conversation_hooks(std::shared_ptr<const routines::RoutinesStore> store,
                                                            settings::Shared& shared,
                                                            const checkins::CheckinsStore* checkin_store) {
  auto hooks = std::make_shared<chat::ConversationHooks>();
  hooks->selected = [shared = &shared, checkin_store](ipc::EventSink&, std::string_view companion_id,
                                                      std::string_view conversation_id) {
    // The check-ins store is optional; without one, selecting a conversation changes nothing here.
    if (checkin_store != nullptr)
      checkins::expire_conversation_checkins(*checkin_store, *shared, companion_id, conversation_id);
  };
  hooks->deleted = [store = std::move(store)](ipc::EventSink& events, std::string_view companion_id,
                                              std::string_view conversation_id) {
    // The windows hear of a change only after the cancel went through. When it fails, the watches
    // still stand as they were, so there is nothing new to show.
    if (!cancel_check_backs(*store, companion_id, conversation_id)) return;
    checkbacks::emit_check_backs_changed(events, companion_id);
  };
  return hooks;
}

// The checks and the manual run of the routine tool's changes; the companion, the live runs
// and the connector polls are read anew for each call.
class ToolRoutineHost final : public routines::RoutineHost {
 public:
  explicit ToolRoutineHost(ipc::StateRegistry& state) : state_(state) {}

  // Succeeds only if the companion loads; the loaded value itself is dropped. Returning the load's
  // own error lets the tool's caller see why it failed.
  Result<void> check_companion(std::string_view companion_id) const override {
    auto* shared = state_.find<settings::Shared>();
    // Falls back to settings loaded on the spot when no live ones are registered, so the check
    // works in either case.
    const auto settings = companions::companion_settings(shared ? shared->settings() : settings::load_settings());
    const auto* store = state_.find<companions::CompanionsStore>();
    if (store == nullptr) return fail("Companions are not available right now.");
    auto companion = companions::load_companion(*store, companion_id, settings);
    if (!companion) return std::move(companion).error();
    return ok();
  }
  Result<void> check_poll_operation(std::string_view companion_id, const routines::TriggerRequest& t) const override {
    // Only a poll trigger names a connector and an operation; the other kinds pass without a
    // lookup.
    if (t.kind != routines::TriggerRequest::Kind::poll) return ok();
    return connector_calls::check_connector_poll(state_, companion_id, t.connector, t.operation);
  }
  Result<routines::Routine> run_now(std::string_view id) const override {
    return routines::run_routine_now(state_.find<routines::LiveRuns>(), id);
  }

 private:
  // A reference to the registry, not to the things found in it, which is what lets each call find
  // what is registered at that moment. The registry must outlive the host.
  ipc::StateRegistry& state_;
};

// Takes the registry where the check-back tool takes the store: the host looks up its companions,
// settings and live runs when a call needs them.
std::unique_ptr<extension::ToolFamily> routine_tool(ipc::StateRegistry& state, tools::ToolsState& tools_state,
                                                    AsyncRuntime* runtime) {
  routines::RoutineToolServices services;
  services.store.host = std::make_shared<ToolRoutineHost>(state);
  // The approval gate is installed after the tools; the asker reads it when a call asks.
  services.approvals = &tools_state.approvals;
  services.runtime = runtime;
  return routines::routine_tool_family(std::move(services));
}

}  // namespace

void install(extension::Modules& m) {
  auto& shared = m.require<settings::Shared>();
  auto& chat = m.require<chat::Chat>();
  auto& abort = m.require<chat::ChatAbort>();
  auto& commands = m.require<chat::ChatCommandsState>();
  auto& queue = m.require<background::StartQueue>();
  const auto& calls = m.require<connector_calls::ConnectorCallServices>();
  auto& companions = m.require<companions::CompanionsState>();
  // These two are looked up, not required, and may be null: without the control state no autonomy
  // limit is claimed or reset, and without the check-ins store none expire on selection.
  auto* control = m.find<approvals::ControlState>();
  const auto* checkin_store = m.find<checkins::CheckinsStore>();

  auto store = std::make_shared<routines::RoutinesStore>();
  m.manage(store);
  auto& requests = m.manage(std::make_shared<routines::PassRequests>());
  auto& live = m.manage(std::make_shared<routines::LiveRuns>(store));
  // The record gets the store by reference and keeps a plain pointer, so the shared store has to
  // live as long as the record does.
  auto record = std::make_shared<CheckBackLookRecord>(*store, shared, requests);
  // Registered under its port type, while the local pointer keeps the concrete type: the start
  // callback needs that to hand the record its services. The run ends below follow the same
  // pattern.
  m.manage<background::CheckBackLooks>(record);
  auto run_ends = std::make_shared<RoutineRunRecord>();
  m.manage<background::RoutineRunEnds>(run_ends);
  m.add_family(routine_tool(m.state(), m.require<tools::ToolsState>(), m.runtime()));
  m.add_family(check_back_tool(store, shared, calls, m.runtime()));
  m.manage(conversation_hooks(store, shared, checkin_store));
  // A deleted companion's open check-backs go with it; a failure is only logged.
  companions.after_delete.emplace_back([store](std::string_view id, ipc::EventSink&) {
    (void)cancel_check_backs(*store, id, std::nullopt);
  });

  // Runs later than the install, so it captures addresses of managed state and shares of the store
  // and both records, never references to the locals. It is registered for the phase before
  // recovery, so that runs ended by then find the run ends already started; an earlier end would
  // be dropped.
  m.at_start([shared = &shared, chat = &chat, abort = &abort, commands = &commands, queue = &queue, calls = &calls,
              companions = &companions.store, requests = &requests, live = &live, control, checkin_store, store,
              record, run_ends](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    // A start that serves no windows runs no routines.
    if (start.state == nullptr || start.events == nullptr || start.runtime == nullptr) return std::shared_ptr<void>();
    // Looked up here and not in the install, since only the start needs it. A missing one fails
    // the start with a message naming the type.
    auto* providers = start.state->find<providers::commands::ProvidersCommandsState>();
    if (providers == nullptr)
      return fail(fmt::format("it needs {}, which the start does not manage",
                              extension::type_name(typeid(providers::commands::ProvidersCommandsState))));
    // Dereferences the state, the events and the runtime, which is why a start lacking one of them
    // has already returned.
    chat::ChatApp& app = commands->app(*start.state, *start.events, *start.runtime, *shared, *chat, *abort, *providers);
    const SideTasks side{.chat_app = &app, .events = start.events, .control = control};
    // Plain pointers throughout; the store behind `store.get()` is kept alive by the share this
    // callback captured.
    CheckBackPieces looks{.side = side,
                          .store = store.get(),
                          .checkins = checkin_store,
                          .companions = companions,
                          .calls = calls,
                          .passes = requests};
    // Braced initializers are evaluated in order and before the call, so the look record is
    // started before the scheduler exists and can run its first pass.
    return start_routines({.side = side,
                           .store = store,
                           .live = live,
                           .requests = requests,
                           .queue = queue,
                           .run_ends = run_ends.get(),
                           .calls = calls,
                           .check_backs = start_check_backs(looks, *record)});
  }, extension::StartPhase::before_recovery);
}

}  // namespace qv::scheduled_runs
