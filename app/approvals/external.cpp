/*
 * Builds the approval action for a connector or MCP operation, asks the gate about it and offers
 * checks for the time around that question. external_call_action reuses describe_tool_call and
 * then overwrites most of its result, and approve_external_call passes that action to the gate.
 * The permission functions work as a pair: a snapshot loaded before the approval is compared with
 * one loaded after it.
 */
#include "app/approvals/external.h"

#include <fmt/format.h>

#include "app/approvals/redaction.h"
#include "app/connectors/tool_permissions.h"
#include "app/settings/settings.h"

namespace qv::approvals {

ApprovalAction external_call_action(std::string_view connection, std::string_view operation, const OrderedJson& input,
                                    bool ask_every_time) {
  const std::string name = fmt::format("MCP {} / {}", connection, operation);
  // Supplies mainly the tool key, "mcp" or "vault", since most other fields are replaced below.
  // Neither branch sets can_remember, so it stays false.
  ApprovalAction a = describe_tool_call(name, input);
  a.display = name;
  a.action_class = Class::network_write;
  a.target_kind = TargetKind::connection;
  a.consequences = {Consequence::shares_data};
  a.detail = redact_command_secrets(fmt::format("{} · {}", connection, operation));
  // The bare connection replaces the prefixed target: "Mail" instead of "MCP Mail".
  a.target = std::string(connection);
  a.always_ask = ask_every_time;
  return a;
}

Task<GateOutcome> approve_external_call(const ApprovalAsker& gate, std::string_view connection,
                                        std::string_view operation, OrderedJson input, settings::Settings settings,
                                        ipc::EventSink* events, std::optional<TurnScope> scope, bool ask_every_time) {
  // Built before input is moved into the gate call. The two string views are not read after the
  // co_await, but gate and events are not owned here and must outlive the wait.
  ApprovalAction action = external_call_action(connection, operation, input, ask_every_time);
  GateOutcome outcome = co_await gate.ask_with(std::move(action), std::move(input), std::move(settings), events,
                                               std::move(scope));
  // Clears any saved rule from the outcome, so the caller sees the decision without one.
  outcome.rule.reset();
  co_return outcome;
}

Result<connectors::PermissionSnapshot> load_connector_permissions(const companions::CompanionsStore& store,
                                                                  const settings::Settings& settings,
                                                                  std::string_view connection_id,
                                                                  std::string_view companion_id) {
  return connectors::connector_call_permissions(store, settings, connection_id, companion_id);
}

Result<void> check_permissions_unchanged(const connectors::PermissionSnapshot& before,
                                         const connectors::PermissionSnapshot& after) {
  // One difference among the three is enough to refuse, even if the approval was granted
  // meanwhile.
  if (before.revision == after.revision && before.binding == after.binding &&
      before.needs_review == after.needs_review)
    return ok();
  return fail("This companion's tool permissions changed while the operation was pending. Start a new turn.");
}

Result<void> check_onepassword_adapter(const connectors::ApiConnection& connection) {
  if (connectors::is_unchanged_onepassword_adapter(connection)) return ok();
  return fail("The 1Password adapter configuration cannot be changed. Reconnect the app.");
}

}  // namespace qv::approvals
