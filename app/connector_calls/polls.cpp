/*
 * Finds a saved connection's operation, decides whether it may run unattended and, for an actual
 * poll, sends it and parses the answer. Checking and polling share the same lookup and the same
 * rules, but the check alone uses load_settings while a poll uses the settings in the services'
 * shared state.
 */
#include "app/connector_calls/polls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/connectors/connectors.h"

namespace qv::connector_calls {

// The enabled state is tested before the operations are listed, so a connection that is turned off
// gives that error even for an unknown operation name.
Result<connectors::OperationTool> connector_for_poll(std::string_view connector_id, std::string_view operation) {
  auto connection = connectors::find_connector(connector_id);
  if (!connection) return std::move(connection).error();
  if (!connection->enabled) return fail(fmt::format("{} is turned off.", connection->name));
  auto listed = connectors::list_connector_operations(*connection);
  if (!listed) return std::move(listed).error();
  for (auto& tool : *listed)
    if (tool.operation.id == operation) return std::move(tool);
  return fail(fmt::format("{} has no operation named {}.", connection->name, operation));
}

namespace {

Result<void> check_found(const companions::CompanionsStore& store, const settings::Settings& settings,
                         std::string_view companion_id, const connectors::OperationTool& tool) {
  const connectors::ApiOperation& op = tool.operation;
  if (op.method != "GET" && op.method != "HEAD" && op.method != "GRAPHQL_QUERY")
    return fail(fmt::format("{} changes data. A poll can only use a read operation.", op.id));
  // Only the exact policy "allow" passes; any other value counts as asking.
  if (connectors::operation_policy(tool.connection->policies, op) != "allow" ||
      connectors::requires_explicit_approval(op))
    return fail(fmt::format("{} asks before running, so it cannot be polled while nobody is there.", op.id));
  return authorize_connector_call(store, settings, companion_id, tool);
}

}  // namespace

Result<void> check_poll_operation(const companions::CompanionsStore& store, std::string_view companion_id,
                                  std::string_view connector_id, std::string_view operation) {
  auto tool = connector_for_poll(connector_id, operation);
  if (!tool) return std::move(tool).error();
  return check_found(store, settings::load_settings(), companion_id, *tool);
}

Result<OrderedJson> poll_trigger_runtime(const ConnectorCallServices& services, std::string_view companion_id,
                                         std::string_view connector_id, std::string_view operation,
                                         const OrderedJson& input) {
  if (services.companions == nullptr || services.runtime == nullptr) return fail("No connected app can be read here.");
  auto tool = connector_for_poll(connector_id, operation);
  if (!tool) return std::move(tool).error();
  // Lookup and check run again on each poll, so a connection turned off or a policy changed since
  // the last one takes effect.
  const settings::Settings settings = settings::current_settings(services.shared);
  if (auto r = check_found(*services.companions, settings, companion_id, *tool); !r) return std::move(r).error();
  // There is no turn behind a poll, hence no scope and no event sink. Waiting in get() also keeps
  // `services` and `input` alive while the coroutine runs, and rethrows an exception it ends with.
  auto answer = asio::co_spawn(services.runtime->executor(),
                               send_connector_request(services, std::string(companion_id), std::move(*tool), input,
                                                      std::nullopt, nullptr),
                               asio::use_future)
                    .get();
  if (!answer) return std::move(answer).error();
  // Parsing marks bad text as discarded instead of throwing. Whatever valid JSON comes back is
  // returned as it is, not only objects.
  OrderedJson parsed = parse_ordered_json_or_discarded(*answer);
  if (parsed.is_discarded()) return fail("The app did not answer with JSON.");
  return parsed;
}

}  // namespace qv::connector_calls
