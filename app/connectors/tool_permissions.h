#pragma once
// Each companion's allow, ask and deny rules for the tools of an integration account, kept in
// connectors.db's `integration_tool_permissions` and tied to the account's fingerprint, so a
// changed account reads as needing review (every tool denied) until its rules are saved again.
// Saves are optimistic: the caller sends back the snapshot it was shown, and a save over a
// newer revision or another account configuration is refused.
//
// Thread safety: every function works on the connection it is given; two saves of one row are
// serialised by SQLite ("BEGIN IMMEDIATE"), so the second sees the first's revision.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/connectors.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::settings {
struct Settings;
}
namespace qv::companions {
class CompanionsStore;
}

namespace qv::connectors {

// The largest revision a front end reads exactly (2^53 - 1); a row there is never changed.
inline constexpr std::uint64_t kMaxPermissionRevision = 9'007'199'254'740'991;

// "companion:{id}": whose rules a row holds.
std::string companion_agent_id(std::string_view companion_id);

// {"revision", "binding", "policies", "needsReview"}.
OrderedJson permission_snapshot_json(const PermissionSnapshot& snapshot);

// The rules of a command's arguments, every value "allow", "ask" or "deny".
struct ToolRules {
  std::map<std::string, std::string> rules;
};
// Argument readers (they throw with the key or value at fault). `needsReview` of a snapshot
// is optional and false when missing.
void from_json(const Json& value, ToolRules& out);
void from_json(const Json& value, PermissionSnapshot& out);

// The companion's snapshot for an integration-app connection, with the companion (under
// `settings`, as the caller read them) and the connection loaded afresh: their load errors, or
// "Choose an account managed by the Integrations Hub." for any other connection.
Result<PermissionSnapshot> connector_call_permissions(const companions::CompanionsStore& store,
                                                      const settings::Settings& settings,
                                                      std::string_view connection_id, std::string_view companion_id);

// Creates the table when missing and adds the `binding` column to an older one.
Result<void> ensure_permissions_table(Db& db);

// The agent's snapshot for the connection, its binding the fingerprint now.
Result<PermissionSnapshot> read_companion_permissions(Db& db, const ApiConnection& connection,
                                                      std::string_view agent_id);

// "allow", "ask" or "deny" for one tool: a pending review or a connection-level "deny" denies;
// then the companion's rule, else the connection-level policy; an "allow" becomes "ask" for
// an operation that requires explicit approval.
std::string permission_for_operation(const PermissionSnapshot& snapshot, std::string_view tool,
                                     std::string_view connection_policy, bool explicit_approval);

// The names the account's rules may use: for "mcp" the tools of its last check (none when it
// was not checked since start), else its document's operation ids.
Result<std::vector<std::string>> account_tool_names(const ApiConnection& connection);

// Replaces the agent's rules in one transaction when `expected` still matches the row and
// `loaded` still matches the stored account; saving the same rules with no review pending
// writes nothing. Gives the snapshot after the save.
Result<PermissionSnapshot> save_companion_permissions(Db& db, const ApiConnection& loaded, std::string_view agent_id,
                                                      const PermissionSnapshot& expected,
                                                      const std::map<std::string, std::string>& rules);

}  // namespace qv::connectors
