/*
 * Validates a connection record, prepares and writes its secrets, then upserts its row, in that
 * order, so a record that fails a check changes neither store. save_connection drives the
 * sequence: check_record yields the transport settings of an "mcp" record, merge_named_credentials
 * uses them to build the text to store, and write_secrets applies the changes while the
 * credential-change guard is held. Whether the endpoint moved to another origin is decided once,
 * against the stored record, and then turns "keep what is stored" into "remove it". The delete
 * functions at the end also clean up when the row of a new connection cannot be written.
 */
#include "app/connectors/save_connection.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/connectors/connector_google.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/credential_parts.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::connectors {
namespace {

const char* const kGoogleKeepDelegation =
    "Google Keep requires domain-wide delegation. Use an enterprise access token rather than ordinary user OAuth.";
const char* const kGoogleSignIn =
    "Google bundles use Google's native-app authorization/token endpoints and authorization-code sign-in.";

// Explicit ASCII ranges keep the result independent of the C locale and refuse the bytes of
// multi-byte UTF-8 characters.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A line break in a value placed in an HTTP header would end that header early, so CR and LF are
// refused. The limit counts bytes, and empty text passes.
bool single_line_within(std::string_view text, std::size_t limit) {
  return text.size() <= limit && text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos;
}

// Strips all trailing slashes, so an endpoint typed with one or more of them still equals
// kGoogleApiRoot.
std::string without_trailing_slash(std::string_view text) {
  std::string out(text);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A missing key and a value of another type both give false; the type test has to come before
// get_ref, which throws on a mismatch.
bool is_text_member(const OrderedJson& document, const char* key, std::string_view value) {
  if (!document.is_object()) return false;
  auto it = document.find(key);
  return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The service selection must resolve for every sign-in method. Only OAuth goes on to the
// delegation and endpoint tests, because no sign-in, a bearer token and an API key return early.
Result<void> check_google_bundle(const ApiConnection& c) {
  if (without_trailing_slash(c.endpoint) != kGoogleApiRoot)
    return fail("Google bundles use the fixed Google API root; each service destination is bound by its description.");
  auto ids = read_google_services(c.document);
  if (!ids) return std::move(ids).error();
  auto services = select_google_services(*ids);
  if (!services) return std::move(services).error();
  // An API key passes only under the exact parameter name "key"; "query" with the name "api_key"
  // falls through to the refusal below.
  if (c.auth == "none" || c.auth == "bearer" || (c.auth == "query" && c.auth_name == "key")) return ok();
  if (c.auth != "oauth") return fail("Use Google OAuth, an enterprise Bearer token, or a Google API key in the key query field.");
  // One service with the "delegation" audience refuses the whole bundle under OAuth; a bearer
  // token has already been accepted above.
  for (const auto& service : *services)
    if (service.audience == "delegation") return fail(kGoogleKeepDelegation);
  if (!c.oauth) return fail("Configure Google OAuth first.");
  auto authorization = http::parse_web_url(c.oauth->authorization_url);
  if (!authorization) return fail("Invalid Google authorization endpoint.");
  auto origin = http::parse_web_url(kGoogleSignInOrigin);
  // Ports are compared with defaults filled in, so an explicit 443 on https still matches, while a
  // user or password part is refused even on the right host.
  const bool same_origin = origin && authorization->scheme == origin->scheme && authorization->host == origin->host &&
                           authorization->port_or_default() == origin->port_or_default() &&
                           authorization->user.empty() && authorization->password.empty();
  // Unlike the authorization URL, the token URL is compared as exact text: an added slash or
  // explicit port is refused.
  if (!same_origin || authorization->path != "/o/oauth2/v2/auth" || c.oauth->token_url != kGoogleTokenUrl ||
      c.oauth->grant != "authorization_code")
    return fail(kGoogleSignIn);
  return ok();
}

// Checks 3 to 11: everything the record itself must satisfy. `mcp` receives the transport
// settings of an "mcp" record.
Result<void> check_record(const ApiConnection& c, std::optional<mcp::ServerConfig>& mcp) {
  if (marks_onepassword(c.document) && !is_unchanged_onepassword_adapter(c))
    return fail("The 1Password adapter configuration cannot be changed. Reconnect the app.");
  // The limit is in characters, not bytes: 80 two-byte letters take 160 bytes and still fit.
  // save_connection trims the name before this test.
  const std::size_t name_chars = utf8_length(c.name);
  if (name_chars < 1 || name_chars > kMaxConnectionNameChars)
    return fail("Give the connection a name with 1–80 characters.");
  // The endpoint of an "mcp" record may be empty for a stdio transport, so check_mcp_settings
  // judges it instead of check_endpoint_url.
  if (c.kind == "mcp") {
    auto settings = check_mcp_settings(c);
    if (!settings) return std::move(settings).error();
    mcp = std::move(settings).value();
  } else if (auto url = check_endpoint_url(c.endpoint, c.auth != "none"); !url) {
    return std::move(url).error();
  }
  if (c.auth == "oauth") {
    if (!c.oauth) return fail("Configure OAuth endpoints and a client first.");
    if (auto r = oauth::validate_oauth_config(*c.oauth); !r) return r;
  } else if (c.auth != "none" && c.auth != "bearer" && c.auth != "header" && c.auth != "basic" && c.auth != "query") {
    return fail("Choose a supported authentication method.");
  }
  // A "discovery" record describing the Keep v1 API meets the same OAuth refusal as a bundle with
  // a delegation service, so the rule holds for both kinds.
  if (c.kind == "google") {
    if (auto r = check_google_bundle(c); !r) return r;
  } else if (c.kind == "discovery" && c.auth == "oauth" && is_text_member(c.document, "name", "keep") &&
             is_text_member(c.document, "version", "v1")) {
    return fail(kGoogleKeepDelegation);
  }
  if (c.auth == "header" || c.auth == "query") {
    // Letters, digits, '-' and '_' only: a ':' or '&' in the name would break up the header line
    // or query string built from it.
    const bool valid = !c.auth_name.empty() && c.auth_name.size() <= 80 &&
                       std::all_of(c.auth_name.begin(), c.auth_name.end(), is_name_byte);
    if (!valid) return fail("Enter a valid authentication header or query parameter name.");
  }
  if (c.auth == "header") {
    // Header names are case-insensitive in HTTP, so "Host" has to be caught as well as "host".
    const std::string lower = ascii_lower(c.auth_name);
    for (const char* routing : {"host", "cookie", "connection", "content-length", "transfer-encoding", "proxy-authorization"})
      if (lower == routing) return fail("Use a credential header, not a routing or transport header.");
  }

  std::size_t limit = kDocumentLimit;
  if (c.document.is_object() && c.document.contains("x-quonvelli-google-services")) {
    if (auto ids = read_google_services(c.document); !ids) return std::move(ids).error();
    limit = kGraphDocumentLimit;
  } else {
    auto selected = check_workload_selection(c.document);
    if (!selected) return std::move(selected).error();
    limit = *selected;
  }
  // The limit applies to the serialised text in bytes. The message uses whole megabytes, so a
  // limit of 12,582,912 would read as 12 MB.
  if (dump_json(c.document).size() > limit)
    return fail(fmt::format("The API description exceeds {} MB.", limit / (1024 * 1024)));

  auto operations = read_api_operations(c);
  if (!operations) return std::move(operations).error();
  if (operations->size() > kMaxOperations) return fail("The API description exposes more than 20,000 operations.");
  // The set holds views of strings owned by `operations`, so that container must stay alive and
  // unchanged until the policy loop ends.
  std::set<std::string_view> ids;
  for (const auto& operation : *operations) ids.insert(operation.id);
  // A policy key must match an operation id read above, except for "mcp", where only its length of
  // 1 to 500 bytes is tested. The value must be one of the three words for every kind.
  for (const auto& [key, policy] : c.policies) {
    const bool valid = !key.empty() && key.size() <= 500 && (c.kind == "mcp" || ids.contains(key)) &&
                       (policy == "allow" || policy == "ask" || policy == "deny");
    if (!valid) return fail("Choose allow, ask or deny for a tool in this connection.");
  }
  return ok();
}

// The NAMEs of every "${secret:NAME}" in the transport's env and headers.
std::set<std::string> secret_slots(const mcp::ServerConfig& config) {
  // Several variables or headers may share one slot, which then appears once; values that are not
  // placeholders contribute nothing.
  std::set<std::string> slots;
  for (const auto* values : {&config.env, &config.headers})
    for (const auto& [key, value] : *values)
      if (auto name = is_secret_placeholder(value)) slots.insert(*name);
  return slots;
}

// Check 13: the compact JSON text to store under "connector-mcp-{id}". The saved values are
// the base of the merge unless `fresh` (the connection moved to another origin).
Result<std::string> merge_named_credentials(const settings::Credentials& store, const ApiConnection& c,
                                            const std::optional<mcp::ServerConfig>& mcp, std::string_view text,
                                            bool fresh) {
  if (c.kind != "mcp" || !mcp) return fail("Named credentials apply only to MCP transports.");
  // The slots filter both sources differently: a given name outside them is an error, while a
  // saved name outside them is dropped, which discards the secret of a slot the edit removed.
  const std::set<std::string> slots = secret_slots(*mcp);
  auto given = parse_ordered_json_or_discarded(text);
  if (!given.is_object() || !std::all_of(given.begin(), given.end(), [](const auto& v) { return v.is_string(); }))
    return fail("Enter a JSON object of named MCP credentials.");
  for (const auto& [name, value] : given.items())
    if (!slots.contains(name) || !single_line_within(value.get_ref<const std::string&>(), kMaxCredentialBytes))
      return fail("MCP credentials must match the configured secret slots and fit within 32 KB.");
  // Saved values go in first and given ones on top, with an empty given value meaning "no change".
  // For slots A and B, saved A=1, B=2 and given A="", B="3" produce A=1, B=3; with `fresh` the
  // same input produces B=3 alone.
  std::map<std::string, std::string> merged;
  if (auto saved_text = fresh ? std::nullopt : read_mcp_credential(store, c.id)) {
    auto saved = parse_ordered_json_or_discarded(*saved_text);
    if (!saved.is_object()) return fail("The saved MCP credentials are unreadable. Re-enter them.");
    for (const auto& [name, value] : saved.items()) {
      if (!value.is_string()) return fail("The saved MCP credentials are unreadable. Re-enter them.");
      if (slots.contains(name)) merged[name] = value.get<std::string>();
    }
  }
  for (const auto& [name, value] : given.items())
    if (!value.get_ref<const std::string&>().empty()) merged[name] = value.get<std::string>();
  OrderedJson out = OrderedJson::object();
  for (auto& [name, value] : merged) out[name] = std::move(value);
  std::string compact;
  // dump() throws on a string that is not valid UTF-8; the catch turns that into an ordinary
  // failure.
  try {
    compact = out.dump();
  } catch (const OrderedJson::exception&) {
    return fail("Could not encode MCP credentials.");
  }
  // Each given value was held to this limit by itself; this covers the sum with names and
  // punctuation. Two values of 20,000 bytes pass above and fail here.
  if (compact.size() > kMaxCredentialBytes) return fail("The named MCP credentials exceed 32 KB in total.");
  return compact;
}

// Scheme, host and port; an endpoint that does not parse (an empty stdio one) is compared
// as written.
bool same_origin(std::string_view before, std::string_view after) {
  // When only one side parses the answer is false, so changing from a stdio transport to a URL
  // counts as a move. Path and query play no part, and adding ":443" to an https endpoint is no
  // move.
  auto a = http::parse_web_url(before);
  auto b = http::parse_web_url(after);
  if (!a || !b) return !a && !b && before == after;
  return a->scheme == b->scheme && ascii_lower(a->host) == ascii_lower(b->host) &&
         a->port_or_default() == b->port_or_default();
}

// An absent secret leaves the stored one alone, whereas an empty string is a real value that
// replaces it.
struct OAuthChange {
  std::optional<std::string> client_secret;  // replaces the stored one
  bool drop_tokens = false;                  // empty them whatever the secret
};

// Under the sign-ins lock and then the revisions lock: the stored credential's secret and
// tokens change, a running sign-in is stopped and the connection's revision raised.
Result<void> update_oauth_credential(const settings::Credentials& store, const ApiConnection& c,
                                     const OAuthChange& change) {
  // Declaration order is the lock order, and both are held until the function returns. Code that
  // takes both in the opposite order could deadlock with this.
  oauth::SignIns sign_ins;
  oauth::Revisions revisions;
  const std::string name = oauth::stored_credential_name(c.id);
  std::optional<oauth::Stored> stored;
  // With nothing stored and no new secret there is no credential to rewrite, yet the running
  // sign-in is still stopped and the revision still raised below.
  const bool kept = read_chunked_credential(store, name).has_value();
  if (!kept && !change.client_secret) {
    // Nothing stored to empty.
  } else if (c.oauth) {
    auto loaded = oauth::load_stored_credential(store, c.id, *c.oauth);
    if (!loaded) return std::move(loaded).error();
    stored = std::move(loaded).value();
  } else if (auto text = read_chunked_credential(store, name)) {
    // The record carries no OAuth settings here although a credential is still stored, so its text
    // is read without a configuration, just to empty the tokens.
    auto read = oauth::read_stored(*text);
    if (!read) {
      // Unreadable tokens cannot be kept apart from the rest; all of it goes.
      delete_chunked_credential(store, name);
    } else {
      stored = std::move(read).value();
    }
  }
  // A changed client secret also empties the tokens, while entering the identical secret again
  // keeps them. The comparison must come before the stored secret is overwritten below.
  const bool new_secret = change.client_secret && stored && stored->client_secret != *change.client_secret;
  if (stored && (change.drop_tokens || new_secret)) {
    stored->access.clear();
    stored->refresh.clear();
    stored->expires_at = 0;
  }
  if (stored && change.client_secret) stored->client_secret = *change.client_secret;
  if (auto running = sign_ins.remove(c.id); running && running->cancel) running->cancel->request();
  revisions.bump(c.id);
  if (!stored) return ok();
  return oauth::save_stored_credential(store, c.id, *stored);
}

// Step 15: the secrets, under the guard the caller holds.
Result<void> write_secrets(const settings::Credentials& store, const ApiConnection& c,
                           const std::optional<std::string>& credential, const std::optional<std::string>& named,
                           bool moved) {
  // The merged text replaces the whole entry, since the values to keep are already folded into it.
  // Without new text, a move deletes the entry.
  if (named) {
    auto entry = mcp_credential_entry(store, c.id);
    if (!entry) return std::move(entry).error();
    if (auto r = entry->write(*named); !r) return r;
  } else if (moved) {
    if (auto r = delete_mcp_credential(store, c.id); !r) return r;
  }
  // Under OAuth the credential is the client secret and goes to the OAuth entry further down.
  // Otherwise non-empty text replaces this entry, empty text deletes it, and absent text keeps it
  // unless the origin moved.
  const bool replaces_credential = credential && c.auth != "oauth";
  if (replaces_credential && !credential->empty()) {
    auto entry = connector_credential_entry(store, c.id);
    if (!entry) return std::move(entry).error();
    if (auto r = entry->write(*credential); !r) return r;
  } else if (replaces_credential || moved) {
    if (auto r = delete_connector_credential(store, c.id); !r) return r;
  }
  OAuthChange oauth_change;
  if (credential && c.auth == "oauth") oauth_change.client_secret = *credential;
  oauth_change.drop_tokens = moved;
  if (oauth_change.client_secret || oauth_change.drop_tokens)
    if (auto r = update_oauth_credential(store, c, oauth_change); !r) return r;
  return ok();
}

}  // namespace

Result<ConnectorView> save_connection(const settings::Credentials& store, ApiConnection record,
                                      std::optional<std::string> credential,
                                      std::optional<std::string> named_credentials, std::uint64_t now_unix_secs) {
  const bool is_new = record.id.empty();
  bool moved = false;
  if (is_new) {
    record.id = random_hex(16);
  } else {
    // A given id must already have a row, so an edit cannot create a connection under an id the
    // caller chose.
    auto existing = find_connector(record.id);
    if (!existing) return std::move(existing).error();
    moved = !same_origin(existing->endpoint, record.endpoint);
  }
  record.name = trim(record.name);
  std::optional<mcp::ServerConfig> mcp;
  if (auto r = check_record(record, mcp); !r) return std::move(r).error();
  if (credential && !single_line_within(*credential, kMaxCredentialBytes))
    return fail("The credential is invalid or too long.");
  std::optional<std::string> named;
  if (named_credentials) {
    auto merged = merge_named_credentials(store, record, mcp, *named_credentials, moved);
    if (!merged) return std::move(merged).error();
    named = std::move(merged).value();
  }
  // Opening the database and serialising the record come before any secret is written, so a
  // failure in either leaves the credential store as it was.
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  const std::string config = dump_json(api_connection_json(record));

  // Declared outside the block so that the guard also covers the row write below. A save that
  // touches no secret takes no guard.
  std::optional<CredentialChange> guard;
  if (credential || named || moved) {
    auto began = begin_credential_change(record.id);
    if (!began) return std::move(began).error();
    guard.emplace(std::move(began).value());
    if (auto r = write_secrets(store, record, credential, named, moved); !r) return std::move(r).error();
  }
  auto written = db->run("INSERT INTO connections VALUES (?1,?2) ON CONFLICT(id) DO UPDATE SET config=excluded.config",
                         record.id, config);
  if (!written) {
    // Without a row, the secrets just written for a new id would belong to no connection. Results
    // of the removal are ignored so that the database error is the one reported.
    if (is_new) {
      (void)delete_connector_credential(store, record.id);
      (void)delete_mcp_credential(store, record.id);
      (void)delete_oauth_credential(store, record.id);
    }
    return fail(fmt::format("Could not save the connection: {}", written.error().message));
  }
  return describe_connector_operations(std::move(record), store, now_unix_secs);
}

Result<void> delete_connector_credential(const settings::Credentials& store, std::string_view id) {
  auto entry = connector_credential_entry(store, id);
  if (!entry) return std::move(entry).error();
  return entry->remove();
}

Result<void> delete_mcp_credential(const settings::Credentials& store, std::string_view id) {
  auto entry = mcp_credential_entry(store, id);
  if (!entry) return std::move(entry).error();
  return entry->remove();
}

Result<void> delete_oauth_credential(const settings::Credentials& store, std::string_view id) {
  // The id becomes part of the credential's name, so its form is tested before anything is
  // deleted.
  if (!is_connection_id(id)) return fail("Invalid connector OAuth identifier.");
  delete_chunked_credential(store, oauth::stored_credential_name(id));
  return ok();
}

}  // namespace qv::connectors
