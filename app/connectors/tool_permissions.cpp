/*
 * Stores an agent's allow, ask or deny rules for the tools of a connected account and turns them
 * into the decision for a call. Each row carries a revision and the fingerprint of the account it
 * was saved for; a read compares that with the present fingerprint and flags the snapshot when
 * they differ, which denies every call until rules are saved again. Saving is a compare-and-set:
 * the caller hands back the snapshot it read, and the write happens only if it still matches under
 * the database's write lock. ensure_permissions_table must have run before a read or save.
 */
#include "app/connectors/tool_permissions.h"


#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connectors/connector_google.h"
#include "app/connectors/mcp_check.h"
#include "app/settings/settings.h"

namespace qv::connectors {
namespace {

bool is_rule(const std::string& text) { return text == "allow" || text == "ask" || text == "deny"; }

// Reports errors by throwing, because the from_json functions that use it have no result to
// return; read_companion_permissions catches them. A single bad rule rejects the whole object.
std::map<std::string, std::string> read_rules(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("invalid type: expected an object of tool rules");
  std::map<std::string, std::string> out;
  for (const auto& [tool, rule] : value.items()) {
    if (!rule.is_string() || !is_rule(rule.get<std::string>()))
      throw std::invalid_argument(
          fmt::format("unknown variant {}, expected one of `allow`, `ask`, `deny`", rule.dump()));
    out[tool] = rule.get<std::string>();
  }
  return out;
}

// Rolls back unless committed, so every early return leaves no transaction behind.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can write between a
  // save's reads and its upsert; a plain BEGIN would wait until the first write. When it fails,
  // `open_` stays false and there is nothing to roll back.
  Result<void> begin() {
    if (!db_.exec("BEGIN IMMEDIATE")) return fail("Could not lock local tool permissions for saving.");
    open_ = true;
    return ok();
  }
  Result<void> commit() {
    if (!db_.exec("COMMIT")) return fail("Could not commit local tool permissions.");
    // Reached only after a successful COMMIT; after a failed one the flag is still set, so the
    // destructor rolls back.
    open_ = false;
    return ok();
  }

 private:
  Db& db_;
  bool open_ = false;
};

// Reads the account again inside the caller's transaction. A missing row and a config that is not
// text give the same answer; text that does not parse has its own message.
Result<ApiConnection> stored_account(Db& db, std::string_view id) {
  const auto gone = [] { return fail("This integration account no longer exists."); };
  auto st = db.prepare("SELECT config FROM connections WHERE id=?1");
  if (!st) return gone();
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row || st->type(0) != ColumnType::text) return gone();
  auto connection = read_api_connection(st->text(0));
  if (!connection) return fail("The saved account configuration is unreadable.");
  return connection;
}

}  // namespace

std::string companion_agent_id(std::string_view companion_id) { return fmt::format("companion:{}", companion_id); }

// The member names are those from_json below reads, so a client can hand the snapshot back as the
// expected state of a save.
OrderedJson permission_snapshot_json(const PermissionSnapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["revision"] = s.revision;
  out["binding"] = s.binding;
  OrderedJson policies = OrderedJson::object();
  for (const auto& [tool, rule] : s.policies) policies[tool] = rule;
  out["policies"] = std::move(policies);
  out["needsReview"] = s.needs_review;
  return out;
}

void from_json(const Json& value, ToolRules& out) { out.rules = read_rules(value); }

void from_json(const Json& value, PermissionSnapshot& out) {
  if (!value.is_object()) throw std::invalid_argument("invalid type: expected a permission snapshot");
  const auto member = [&](const char* key) -> const Json& {
    auto it = value.find(key);
    if (it == value.end()) throw std::invalid_argument(fmt::format("missing field `{}`", key));
    return *it;
  };
  const Json& revision = member("revision");
  // A negative number is refused before the conversion, which would turn -1 into
  // 18446744073709551615. A value written as 3.0 is a float to the parser and is refused too.
  if (!revision.is_number_integer() || (!revision.is_number_unsigned() && revision.get<std::int64_t>() < 0))
    throw std::invalid_argument("invalid type for `revision`: expected a whole number");
  out.revision = revision.get<std::uint64_t>();
  const Json& binding = member("binding");
  if (!binding.is_string()) throw std::invalid_argument("invalid type for `binding`: expected a string");
  out.binding = binding.get<std::string>();
  out.policies = read_rules(member("policies"));
  out.needs_review = false;
  // The one optional member: absent or null reads as false.
  if (auto review = value.find("needsReview"); review != value.end() && !review->is_null()) {
    if (!review->is_boolean()) throw std::invalid_argument("invalid type for `needsReview`: expected true or false");
    out.needs_review = review->get<bool>();
  }
}

// Both ids are resolved before any rule is read, so an unknown companion or account gives an error
// rather than a snapshot without rules, which could still lead to "ask" or "allow".
Result<PermissionSnapshot> connector_call_permissions(const companions::CompanionsStore& store,
                                                      const settings::Settings& settings,
                                                      std::string_view connection_id, std::string_view companion_id) {
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(settings));
  if (!companion) return std::move(companion).error();
  auto connection = find_connector(connection_id);
  if (!connection) return std::move(connection).error();
  if (!is_integration_app_connector(*connection)) return fail("Choose an account managed by the Integrations Hub.");
  return companion_tool_permissions(companion_id, *connection);
}

Result<void> ensure_permissions_table(Db& db) {
  if (!db.exec("CREATE TABLE IF NOT EXISTS integration_tool_permissions (\n"
               "        connection_id TEXT NOT NULL, agent_id TEXT NOT NULL, revision INTEGER NOT NULL CHECK(revision > 0),\n"
               "        policies TEXT NOT NULL, binding TEXT NOT NULL, PRIMARY KEY(connection_id, agent_id));"))
    return fail("Could not initialize local tool permissions.");
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, even one without `binding`, so
  // that column is looked for and added separately. Running the function again changes nothing.
  auto binding = db.has_column("integration_tool_permissions", "binding");
  if (!binding) return fail("Could not inspect local tool permissions.");
  if (!*binding &&
      !db.exec("ALTER TABLE integration_tool_permissions ADD COLUMN binding TEXT NOT NULL DEFAULT '';"))
    return fail("Could not migrate local tool permissions.");
  return ok();
}

Result<PermissionSnapshot> read_companion_permissions(Db& db, const ApiConnection& connection,
                                                      std::string_view agent_id) {
  auto fingerprint = account_fingerprint(connection);
  if (!fingerprint) return std::move(fingerprint).error();
  const auto unreadable = [] { return fail("Could not read local tool permissions."); };
  auto st = db.prepare(
      "SELECT revision,policies,binding FROM integration_tool_permissions WHERE connection_id=?1 AND agent_id=?2");
  if (!st) return unreadable();
  st->bind(1, connection.id).bind(2, agent_id);
  auto row = st->step();
  if (!row) return unreadable();
  PermissionSnapshot out;
  out.binding = *fingerprint;
  // No row is a normal state: the snapshot goes out without rules but with the present
  // fingerprint, giving a first save something to be compared with.
  if (!*row) return out;
  // SQLite may hold a value of another type than the column declares, so types are tested before
  // the values are used.
  if (st->type(0) != ColumnType::integer || st->type(1) != ColumnType::text || st->type(2) != ColumnType::text ||
      st->int64(0) < 0)
    return unreadable();
  out.revision = static_cast<std::uint64_t>(st->int64(0));
  // A name written twice keeps its last value, as the plain JSON reader does.
  try {
    // Unreadable rules fail the read instead of counting as none; otherwise a stored "deny" would
    // vanish and the connection's policy would decide.
    auto rules = parse_json(st->text(1), "tool permissions");
    if (!rules) return fail("Saved tool permissions are unreadable. No operation was authorized.");
    out.policies = read_rules(*rules);
  } catch (const std::exception&) {
    return fail("Saved tool permissions are unreadable. No operation was authorized.");
  }
  // `out.binding` holds the present fingerprint, not the stored one, so a save made after a review
  // binds the rules to the account as it is now.
  out.needs_review = st->text(2) != *fingerprint;
  return out;
}

std::string permission_for_operation(const PermissionSnapshot& snapshot, std::string_view tool,
                                     std::string_view connection_policy, bool explicit_approval) {
  // A pending review or a connection-wide "deny" beats any tool rule. After that the tool's own
  // rule decides, so "allow" on a tool wins over "ask" on the connection. Without a rule, only a
  // connection policy of "allow" allows, and any other text gives "ask". `explicit_approval` can
  // only tighten: it turns "allow" into "ask" and leaves the rest alone.
  if (snapshot.needs_review || connection_policy == "deny") return "deny";
  const auto allow = [&] { return std::string(explicit_approval ? "ask" : "allow"); };
  if (auto rule = snapshot.policies.find(std::string(tool)); rule != snapshot.policies.end()) {
    if (rule->second == "deny") return "deny";
    if (rule->second == "ask") return "ask";
    return allow();
  }
  return connection_policy == "allow" ? allow() : "ask";
}

Result<std::vector<std::string>> account_tool_names(const ApiConnection& connection) {
  std::vector<std::string> names;
  if (connection.kind == "mcp") {
    for (const auto& tool : describe_mcp_tools(connection)) names.push_back(tool["operation"].get<std::string>());
    return names;
  }
  // A document that cannot be read is an error, not an empty list of names.
  auto operations = read_api_operations(connection);
  if (!operations) return std::move(operations).error();
  for (auto& operation : *operations) names.push_back(std::move(operation.id));
  return names;
}

Result<PermissionSnapshot> save_companion_permissions(Db& db, const ApiConnection& loaded, std::string_view agent_id,
                                                      const PermissionSnapshot& expected,
                                                      const std::map<std::string, std::string>& rules) {
  Transaction tx(db);
  if (auto r = tx.begin(); !r) return std::move(r).error();
  auto stored = stored_account(db, loaded.id);
  if (!stored) return std::move(stored).error();
  auto stored_print = account_fingerprint(*stored);
  if (!stored_print) return std::move(stored_print).error();
  auto loaded_print = account_fingerprint(loaded);
  if (!loaded_print) return std::move(loaded_print).error();
  // The caller chose its rules against `loaded`; if the stored configuration now has another
  // fingerprint, they may not fit its tools, so nothing is saved.
  if (*stored_print != *loaded_print) return fail("The account configuration changed before its tool permissions were saved.");

  auto current = read_companion_permissions(db, loaded, agent_id);
  if (!current) return std::move(current).error();
  // Two editors may both open revision 4. The first save makes it 5, and the second, still
  // expecting 4, is refused instead of overwriting the first.
  if (current->revision != expected.revision || current->binding != expected.binding ||
      current->needs_review != expected.needs_review)
    return fail("Tool permissions changed since you opened this account. Reopen it before saving.");
  // A flagged snapshot is written even when the rules are the same, because only a write renews
  // the stored fingerprint and clears the flag.
  if (!current->needs_review && current->policies == rules) return current;  // nothing to write; rolled back
  if (current->revision >= kMaxPermissionRevision) return fail("The tool permission revision cannot be advanced.");

  PermissionSnapshot next;
  next.revision = current->revision + 1;
  next.binding = *loaded_print;
  next.policies = rules;
  std::string text;
  try {
    text = dump_json(Json(rules));  // std::map: names in byte order
  } catch (const std::exception&) {
    return fail("Could not encode local tool permissions.");
  }
  // The upsert replaces the whole set of rules, so a tool left out of `rules` loses the one it
  // had.
  if (!db.run("INSERT INTO integration_tool_permissions(connection_id,agent_id,revision,policies,binding) VALUES "
              "(?1,?2,?3,?4,?5)\n        ON CONFLICT(connection_id,agent_id) DO UPDATE SET revision=excluded.revision, "
              "policies=excluded.policies,binding=excluded.binding",
              loaded.id, agent_id, next.revision, text, next.binding))
    return fail("Could not save local tool permissions.");
  if (auto r = tx.commit(); !r) return std::move(r).error();
  return next;
}

}  // namespace qv::connectors
