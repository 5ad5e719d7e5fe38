/*
 * Converts saved connections to and from the JSON text of their database rows, and derives
 * credential entry names, account fingerprints and integration checks from them. A load parses
 * rows one by one through the record reader, and a lookup by id searches the result of that load,
 * so it shares the load's filter and its failures. Writing runs the other way, through the JSON
 * form. Credential texts are fetched from a separate store by connection id.
 */
#include "app/connectors/connectors.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "app/connectors/connectors_db.h"
#include "app/connectors/credential_parts.h"
#include "app/connectors/record_json.h"
#include "app/connectors/tool_permissions.h"

namespace qv::connectors {
namespace {

const char* const kUnreadableRow = "A saved connector is unreadable. Its configuration was not replaced.";

// Only the boolean true counts; the string "true" or the number 1 does not. The type test comes
// before get, which would throw on another type.
bool marks_executor(const OrderedJson& document) {
  if (!document.is_object()) return false;
  auto marker = document.find("x-quonvelli-executor");
  return marker != document.end() && marker->is_boolean() && marker->get<bool>();
}

}  // namespace

// The object keeps insertion order, so the order of these assignments is the key order of the
// stored text.
OrderedJson api_connection_json(const ApiConnection& c) {
  OrderedJson out = OrderedJson::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["kind"] = c.kind;
  out["endpoint"] = c.endpoint;
  out["enabled"] = c.enabled;
  out["document"] = c.document;
  out["auth"] = c.auth;
  out["authName"] = c.auth_name;
  out["oauth"] = c.oauth ? oauth::config_json(*c.oauth) : OrderedJson(nullptr);
  OrderedJson policies = OrderedJson::object();
  for (const auto& [operation, policy] : c.policies) policies[operation] = policy;  // std::map: byte order
  out["policies"] = std::move(policies);
  return out;
}

Result<ApiConnection> read_api_connection(std::string_view text) {
  const auto unreadable = [] { return fail(kUnreadableRow); };
  auto parsed = parse_record_json(text, {"oauth"});
  if (!parsed || !parsed->is_object()) return unreadable();
  const OrderedJson& v = *parsed;
  ApiConnection c;
  if (!read_text(v, "id", c.id, true) || !read_text(v, "name", c.name, true) || !read_text(v, "kind", c.kind, true) ||
      !read_text(v, "endpoint", c.endpoint, true) || !read_text(v, "auth", c.auth, true) ||
      !read_text(v, "authName", c.auth_name, false))
    return unreadable();
  // There is no default here: a record without the flag is refused, not read as disabled.
  auto enabled = v.find("enabled");
  if (enabled == v.end() || !enabled->is_boolean()) return unreadable();
  c.enabled = enabled->get<bool>();
  // Any JSON type is accepted, null included, so code that looks for members in the document tests
  // for an object first.
  auto document = v.find("document");
  if (document == v.end()) return unreadable();
  c.document = *document;
  // A missing key and the null that api_connection_json writes both leave c.oauth empty; settings
  // that cannot be read refuse the whole record.
  if (auto settings = v.find("oauth"); settings != v.end() && !settings->is_null()) {
    auto config = oauth::read_config(*settings);
    if (!config) return unreadable();
    c.oauth = std::move(config).value();
  }
  // A missing key means no policies, but an explicit null is not an object and fails. The values
  // are checked only for being strings, not for being one of the known rules.
  if (auto policies = v.find("policies"); policies != v.end()) {
    if (!policies->is_object()) return unreadable();
    for (const auto& [operation, policy] : policies->items()) {
      if (!policy.is_string()) return unreadable();
      c.policies[operation] = policy.get<std::string>();
    }
  }
  return c;
}

Result<std::vector<ApiConnection>> load_connectors() {
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  auto st = db->prepare("SELECT config FROM connections ORDER BY id");
  if (!st) return std::move(st).error();
  std::vector<ApiConnection> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    // SQLite types each value, not the column, so a TEXT column can still hold a blob.
    if (st->type(0) != ColumnType::text) return fail(kUnreadableRow);
    auto connection = read_api_connection(st->text(0));
    if (!connection) return std::move(connection).error();
    // The filter runs after parsing, so an unreadable row fails the load whatever its document
    // marks.
    if (!marks_executor(connection->document)) out.push_back(std::move(connection).value());
  }
  return out;
}

// Searches a full load: an unreadable row of another connection fails this lookup too, and the id
// of an executor-marked connection is reported as no longer existing.
Result<ApiConnection> find_connector(std::string_view id) {
  if (!is_connection_id(id)) return fail("Invalid connector identifier.");
  auto all = load_connectors();
  if (!all) return std::move(all).error();
  for (auto& connection : *all)
    if (connection.id == id) return std::move(connection);
  return fail("This connection no longer exists.");
}

// Nothing is merged with the old row, so the caller must pass a complete record; a field left at
// its default overwrites the saved value.
Result<void> write_connection_row(const ApiConnection& connection) {
  if (!is_connection_id(connection.id)) return fail("Invalid connector identifier.");
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  return db->run("INSERT OR REPLACE INTO connections (id, config) VALUES (?1, ?2)", connection.id,
                 dump_json(api_connection_json(connection)));
}

Result<settings::CredentialEntry> connector_credential_entry(const settings::Credentials& store,
                                                            std::string_view id) {
  // Without this check an id such as "mcp-7" would give "connector-mcp-7", which has the form of
  // the MCP entry names.
  if (!is_connection_id(id)) return fail("Invalid connector credential identifier.");
  return store.entry(fmt::format("connector-{}", id));
}

Result<settings::CredentialEntry> mcp_credential_entry(const settings::Credentials& store, std::string_view id) {
  if (!is_connection_id(id)) return fail("Invalid MCP credential identifier.");
  return store.entry(fmt::format("connector-mcp-{}", id));
}

std::optional<std::string> read_connector_credential(const settings::Credentials& store, std::string_view id) {
  auto text = read_entry(connector_credential_entry(store, id));
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_mcp_credential(const settings::Credentials& store, std::string_view id) {
  return read_entry(mcp_credential_entry(store, id));
}

bool oauth_token_fresh(const settings::Credentials& store, const ApiConnection& connection,
                       std::uint64_t now_unix_secs) {
  if (!connection.oauth) return false;
  auto stored = oauth::load_stored_credential(store, connection.id, *connection.oauth);
  if (!stored || stored->access.empty()) return false;
  // The expiry second itself counts as expired: with expires_at 1000, a token is fresh at 999 but
  // at 1000 only if there is a refresh token.
  return stored->expires_at > now_unix_secs || !stored->refresh.empty();
}

// The parts sit in a JSON array so their borders count: "ab", "c" and "a", "bc" hash differently.
// The document is dumped in member order, so reordering its members also changes the fingerprint,
// as would reordering the parts here.
Result<std::string> account_fingerprint(const ApiConnection& c) {
  OrderedJson parts = OrderedJson::array();
  parts.push_back(c.kind);
  parts.push_back(c.endpoint);
  parts.push_back(c.auth);
  parts.push_back(c.auth_name);
  parts.push_back(c.oauth ? oauth::config_json(*c.oauth) : OrderedJson(nullptr));
  parts.push_back(c.document);
  std::string text;
  // The JSON library throws when a string to be dumped is not valid UTF-8; that becomes an
  // ordinary failure here.
  try {
    text = parts.dump();
  } catch (const OrderedJson::exception&) {
    return fail("Could not fingerprint the account configuration.");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Padding to two digits keeps the text at 64 characters: byte 10 gives "0a".
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

bool marks_onepassword(const OrderedJson& document) {
  if (!document.is_object()) return false;
  auto marker = document.find("x-quonvelli-1password");
  return marker != document.end() && marker->is_boolean() && marker->get<bool>();
}

bool is_unchanged_onepassword_adapter(const ApiConnection& connection) {
  // Converting to Json sorts the members by key; two OrderedJson values would compare in member
  // order.
  return Json(connection.document) == Json(onepassword_api_document()) &&
         connection.endpoint == kOnePasswordEndpoint && connection.kind == "openapi" && connection.auth == "bearer";
}

// The Notion case needs an exact endpoint match, while the 1Password case looks at the marker
// alone, whatever the kind, endpoint or other document content.
bool is_integration_app_connector(const ApiConnection& connection) {
  if (connection.kind == "mcp" && connection.endpoint == kNotionMcpEndpoint) return true;
  return marks_onepassword(connection.document);
}

Result<PermissionSnapshot> companion_tool_permissions(std::string_view companion_id, const ApiConnection& connection) {
  if (!is_integration_app_connector(connection)) return PermissionSnapshot{};
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  // Opening the database creates only the connections table, so the permissions table is ensured
  // before it is read.
  if (auto r = ensure_permissions_table(*db); !r) return std::move(r).error();
  return read_companion_permissions(*db, connection, companion_agent_id(companion_id));
}

// Changing any text or member here makes is_unchanged_onepassword_adapter false for connections
// saved with the earlier document.
OrderedJson onepassword_api_document() {
  auto response = [](std::string_view text) {
    OrderedJson r = OrderedJson::object();
    // A brace list holding one pair that starts with a string becomes an object, here
    // {"description": text}.
    r["200"] = OrderedJson{{"description", std::string(text)}};
    return r;
  };
  OrderedJson vaults = OrderedJson::object();
  vaults["operationId"] = "listVaults";
  vaults["description"] = "List vault IDs and names shared with the service account.";
  vaults["responses"] = response("Vault metadata");
  OrderedJson vault_parameter = OrderedJson::object();
  vault_parameter["name"] = "vault";
  vault_parameter["in"] = "query";
  vault_parameter["required"] = true;
  vault_parameter["schema"] = OrderedJson{{"type", "string"}};
  OrderedJson items = OrderedJson::object();
  items["operationId"] = "listItems";
  items["description"] = "List item IDs, titles and categories in one shared vault; no secret fields.";
  items["parameters"] = OrderedJson::array({vault_parameter});
  items["responses"] = response("Item metadata");

  OrderedJson doc = OrderedJson::object();
  doc["openapi"] = "3.0.3";
  OrderedJson info = OrderedJson::object();
  info["title"] = "1Password metadata";
  info["version"] = "1";
  doc["info"] = std::move(info);
  doc["x-quonvelli-1password"] = true;
  OrderedJson paths = OrderedJson::object();
  paths["/vaults"] = OrderedJson{{"get", std::move(vaults)}};
  paths["/items"] = OrderedJson{{"get", std::move(items)}};
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace qv::connectors
