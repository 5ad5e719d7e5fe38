#pragma once
// Connector and MCP operations before the approval gate: the card names the connection as
// its target and "{connection} · {operation}" as its detail.

#include <string_view>

#include "app/approvals/gate.h"

namespace qv::approvals {

// The action the gate decides for one operation of a saved connection or MCP server.
ApprovalAction external_call_action(std::string_view connection, std::string_view operation, const OrderedJson& input,
                                    bool ask_every_time);

// Go-ahead (any rule an "always" saved is dropped) or the gate's refusal.
Task<GateOutcome> approve_external_call(const GateServices& services, std::string_view connection,
                                        std::string_view operation, OrderedJson input, settings::Settings settings,
                                        std::optional<TurnScope> scope, bool ask_every_time);

}  // namespace qv::approvals
