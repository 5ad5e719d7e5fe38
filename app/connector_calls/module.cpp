#include "app/connector_calls/module.h"

#include <memory>
#include <string>
#include <utility>

#include "app/connector_calls/app_tool_calls.h"
#include "app/connector_calls/web_request.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"

namespace qv::connector_calls {
namespace {

// MCP App frames' tool calls, on the program's one interface session cache.
void register_app_tool_calls(extension::Modules& m, const ConnectorCallServices& services) {
  const ConnectorCallServices* calls = &services;
  auto turn = std::make_shared<const connectors::TurnConnectorServices>(program_turn_connector_services(services));
  m.commands().async("mcp_app_call_tool", {"request"},
                     [calls, turn](const ipc::Caller& caller,
                                   ipc::UniqueKeyOrderedObject argument) -> Task<Result<OrderedJson>> {
                       auto request = read_tool_call_request(argument.value);
                       if (!request)
                         co_return fail(ipc::invalid_argument_error("mcp_app_call_tool", "request",
                                                                    request.error().message));
                       AppToolCallServices services;
                       services.calls = calls;
                       services.cache = &interface_session_cache();
                       AsyncRuntime* runtime = calls->runtime;
                       services.open = [turn, runtime](std::string companion, std::string connector) {
                         return open_interface_session(*turn, runtime, std::move(companion), std::move(connector));
                       };
                       std::string window(caller.label());
                       ToolCallRequest read = std::move(request).value();
                       co_return co_await mcp_app_call_tool(services, std::move(window), std::move(read));
                     });
}

}  // namespace

void install(extension::Modules& m) {
  auto& services = m.require<ConnectorCallServices>();
  register_app_tool_calls(m, services);
}

}  // namespace qv::connector_calls
