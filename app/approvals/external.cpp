#include "app/approvals/external.h"

#include <fmt/format.h>

#include "app/approvals/redaction.h"

namespace qv::approvals {

ApprovalAction external_call_action(std::string_view connection, std::string_view operation, const OrderedJson& input,
                                    bool ask_every_time) {
  const std::string name = fmt::format("MCP {} / {}", connection, operation);
  ApprovalAction a = describe_tool_call(name, input);
  a.display = name;
  a.action_class = Class::network_write;
  a.target_kind = TargetKind::connection;
  a.consequences = {Consequence::shares_data};
  a.detail = redact_command_secrets(fmt::format("{} · {}", connection, operation));
  a.target = std::string(connection);
  a.always_ask = ask_every_time;
  return a;
}

Task<GateOutcome> approve_external_call(const GateServices& services, std::string_view connection,
                                        std::string_view operation, OrderedJson input, settings::Settings settings,
                                        std::optional<TurnScope> scope, bool ask_every_time) {
  ApprovalAction action = external_call_action(connection, operation, input, ask_every_time);
  GateOutcome outcome = co_await approval_gate(services, std::move(action), std::move(input), std::move(settings),
                                               std::move(scope));
  outcome.rule.reset();
  co_return outcome;
}

}  // namespace qv::approvals
