/*
 * Plugs the connector calls into the program: a source that gathers a companion's connector tools
 * for a turn, and the command that App frames use to run a tool. Both rest on one set of call
 * services, created first at install and borrowed by reference or pointer from then on, so it has
 * to outlive them. Gathering yields the tools and names to offer, plus a turn object that owns the
 * opened sessions and answers the calls made with those tools. Frame calls take their sessions
 * from the shared interface cache instead.
 */
#include "app/connector_calls/module.h"

#include <memory>
#include <string>
#include <utility>

#include "app/approvals/ports.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connector_calls/app_tool_calls.h"
#include "app/connector_calls/polls.h"
#include "app/connector_calls/turn_tools.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/turn_connectors.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/extension/connectors.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"

namespace qv::connector_calls {
namespace {

// A scope is returned in every case; without a context only its companion id is left blank.
std::optional<approvals::TurnScope> scope_of(const tools::ToolCallInput& call) {
  approvals::TurnScope scope;
  scope.companion_id = call.context != nullptr ? call.context->companion_id : std::string();
  scope.conversation_id = call.conversation_id;
  scope.run_id = call.run_id;
  scope.tool_call_id = call.call_id;
  return scope;
}

// One turn's record: every call of its tools reads it, and its sessions end with it.
class TurnRecord final : public extension::ConnectorTurn {
 public:
  TurnRecord(const ConnectorCallServices& services, connectors::TurnConnectors record)
      : services_(services), record_(std::move(record)) {}

  Task<Result<tools::ConnectorAnswer>> call(const tools::ToolCallInput& call) const override {
    // The cards go to the turn's own events, as the tools' cards do.
    ipc::EventSink* events = call.context != nullptr ? call.context->events : nullptr;
    // The task reads `call` and this object while it waits, so the caller keeps both alive until
    // it is done.
    co_return co_await handle_connector_tool(services_, record_, call.name, call.arguments, scope_of(call), events);
  }

  // The span borrows from the record, so it is to be read while the turn is held. A record without
  // connections gives an empty span.
  std::span<const extension::McpConnectionNames> mcp_connections() const override {
    if (!record_.mcp_connections) return {};
    return *record_.mcp_connections;
  }

 private:
  const ConnectorCallServices& services_;
  const connectors::TurnConnectors record_;
};

extension::GatheredConnectors gathered_from(const ConnectorCallServices& services, connectors::TurnConnectors record) {
  extension::GatheredConnectors g;
  g.tools = record.tools;
  // Every status is listed for display, but only a connector whose state is exactly "connected"
  // gets its tools admitted.
  for (const auto& status : record.statuses) {
    g.connectors.push_back({status.name, status.state});
    if (status.state == "connected") g.admission.direct_tools[status.name] = status.tools;
  }
  g.admission.offered_tools = record.tools;
  for (const auto& operation : record.operations)
    g.admission.native_operations[operation.connection->name].push_back(operation.tool_name);
  g.mcp_connections = record.mcp_connections;
  // This has to stay the last use of `record`: the move hands its sessions to the turn, and
  // everything above copies from it. Without a companion id there is no turn, so the gathered
  // tools have nothing to run them.
  if (record.companion_id) g.turn = std::make_shared<const TurnRecord>(services, std::move(record));
  return g;
}

// Each gathering collects a fresh record, so one turn's sessions are not shared with the next
// through this class.
class Source final : public extension::ConnectorSource {
 public:
  Source(const ConnectorCallServices& calls, connectors::TurnConnectorServices turn)
      : calls_(calls), turn_(std::move(turn)) {}

  Task<Result<extension::GatheredConnectors>> gather(std::string companion_id) const override {
    auto record = co_await connectors::collect_connector_tools(turn_, std::move(companion_id));
    if (!record) co_return std::move(record).error();
    co_return gathered_from(calls_, std::move(*record));
  }

 private:
  const ConnectorCallServices& calls_;
  const connectors::TurnConnectorServices turn_;
};

// MCP App frames' tool calls, on the program's one interface session cache.
void register_app_tool_calls(extension::Modules& m, const ConnectorCallServices& services) {
  const ConnectorCallServices* calls = &services;
  // Held by shared pointer so that its address stays the same when the handler is copied or moved;
  // the opener keeps a reference to it.
  auto turn = std::make_shared<const connectors::TurnConnectorServices>(program_turn_connector_services(services));
  // The opener reads `turn`, which the command keeps beside it.
  auto opener = std::make_shared<const TurnSessionOpener>(*turn, services.runtime);
  m.commands().async("mcp_app_call_tool", {"request"},
                     [calls, turn, opener](const ipc::Caller& caller,
                                   ipc::UniqueKeyOrderedObject argument) -> Task<Result<OrderedJson>> {
                       // A malformed request is answered here, before any session is looked up or
                       // opened.
                       auto request = read_tool_call_request(argument.value);
                       if (!request)
                         co_return fail(ipc::invalid_argument_error("mcp_app_call_tool", "request",
                                                                    request.error().message));
                       // A fresh bundle of borrowed pointers for each call. It lives in this
                       // coroutine's frame, which lasts until the awaited call has finished.
                       AppToolCallServices services;
                       services.calls = calls;
                       services.cache = &interface_session_cache();
                       services.sessions = opener.get();
                       std::string window(caller.label());
                       ToolCallRequest read = std::move(request).value();
                       co_return co_await mcp_app_call_tool(services, std::move(window), std::move(read));
                     });
}

const ConnectorCallServices& manage_services(extension::Modules& m) {
  auto services = std::make_shared<ConnectorCallServices>();
  settings::Shared& shared = m.require<settings::Shared>();
  services->companions = &m.require<companions::CompanionsStore>();
  services->shared = &shared;
  services->credentials = m.require<settings::Credentials>();
  services->runtime = m.runtime();
  // The program's gate, served by the module that runs turns, installed later: its cards
  // reach the asking turn's window and a channel chat.
  m.need(services->gate);
  // Moving the pointer leaves the struct where it is, so the `gate` field registered above can
  // still be filled in later. Until then it is null and tool calls are refused.
  return m.manage(std::move(services));
}

}  // namespace

Result<void> check_connector_poll(const ipc::StateRegistry& state, std::string_view companion_id,
                                  std::string_view connector, std::string_view operation) {
  const auto* services = state.find<ConnectorCallServices>();
  // Looked up rather than required, so asking before the services are installed gives a plain
  // refusal.
  if (services == nullptr || services->companions == nullptr) return fail("No connected app can be read here.");
  return check_poll_operation(*services->companions, companion_id, connector, operation);
}

void install(extension::Modules& m) {
  // Has to run first: the source and the command both copy the stores, credentials and runtime out
  // of these services as they are set up. The gate, which arrives later, is not among the copied
  // values and is read through the reference at call time.
  const ConnectorCallServices& services = manage_services(m);
  m.manage<extension::ConnectorSource>(std::make_shared<Source>(services, program_turn_connector_services(services)));
  register_app_tool_calls(m, services);
}

}  // namespace qv::connector_calls
