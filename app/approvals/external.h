#pragma once
// Connector and MCP operations before the approval gate: the card names the connection as
// its target and "{connection} · {operation}" as its detail. Around the approval, the
// companion's tool permissions for the connection are read before and after and must not
// have changed, and the 1Password adapter must be the built-in one.

#include <string_view>

#include "app/approvals/gate.h"
#include "app/approvals/ports.h"
#include "app/companions/store.h"
#include "app/connectors/connectors.h"

namespace qv::approvals {

// The action the gate decides for one operation of a saved connection or MCP server.
ApprovalAction external_call_action(std::string_view connection, std::string_view operation, const OrderedJson& input,
                                    bool ask_every_time);

// Go-ahead (any rule an "always" saved is dropped) or the gate's refusal, asked of the
// program's gate with the calling turn's events (null: no card is shown).
Task<GateOutcome> approve_external_call(const ApprovalAsker& gate, std::string_view connection,
                                        std::string_view operation, OrderedJson input, settings::Settings settings,
                                        ipc::EventSink* events, std::optional<TurnScope> scope, bool ask_every_time);

// The companion's permission snapshot for an integration-app connection, read afresh. Fails
// with the companion's or the connection's load error, or "Choose an account managed by the
// Integrations Hub." for any other connection.
Result<connectors::PermissionSnapshot> load_connector_permissions(const companions::CompanionsStore& store,
                                                                  const settings::Settings& settings,
                                                                  std::string_view connection_id,
                                                                  std::string_view companion_id);

// Equal revision, byte-equal binding and equal review flag; the policies themselves are not compared
// (a change to them raises the revision).
Result<void> check_permissions_unchanged(const connectors::PermissionSnapshot& before,
                                         const connectors::PermissionSnapshot& after);

// Succeeds only for the unaltered adapter: the built-in description as a JSON value, the
// built-in endpoint exactly, kind "openapi" and auth "bearer".
Result<void> check_onepassword_adapter(const connectors::ApiConnection& connection);

}  // namespace qv::approvals
