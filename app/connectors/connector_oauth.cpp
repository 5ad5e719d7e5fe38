/*
 * Converts OAuth settings and the credential obtained under them to and from JSON, checks the
 * settings, and keeps the credential in the credential store. A stored credential carries a full
 * copy of its settings; load_stored_credential compares that copy with the current ones and starts
 * afresh when they differ. Reading checks only presence, types and the port range, while the rules
 * on grants, addresses and scopes are in validate_oauth_config, which a caller has to run
 * separately.
 */
#include "app/connectors/connector_oauth.h"

#include "app/connectors/credential_parts.h"
#include "app/connectors/ids.h"
#include "app/connectors/record_json.h"

namespace qv::connectors::oauth {
namespace {

const char* const kUnreadableStored = "The saved OAuth credential is unreadable. Reconnect this account.";

// Returns whether the object is acceptable, not whether a text was found: an absent optional key
// gives true and leaves `out` as it was. A key that is present with another type, null included,
// fails even when it is optional.
bool read_text(const OrderedJson& object, const char* key, std::string& out, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unicode White_Space, decoded from UTF-8.
bool holds_white_space(std::string_view text) {
  // Each pass decodes one character from its lead byte and the continuation bytes after it. E2 80
  // 83 gives 0x02, then 0x80, then 0x2003, which is in the 0x2000-0x200A range. A sequence cut off
  // by the end of the text stops at the bound, and a stray continuation byte stands for its own
  // value, so a lone 0xA0 counts as white space.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t c = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) c = lead & 0x07, length = 4;
    else if (lead >= 0xE0) c = lead & 0x0F, length = 3;
    else if (lead >= 0xC0) c = lead & 0x1F, length = 2;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
      return true;
  }
  return false;
}

}  // namespace

// Has to stay in step with read_config and the fields of Config. A field missing from either one
// would come back from the store at its default, and load_stored_credential would then take the
// settings as changed and ignore the credential.
OrderedJson config_json(const Config& config) {
  OrderedJson out = OrderedJson::object();
  out["authorizationUrl"] = config.authorization_url;
  out["tokenUrl"] = config.token_url;
  out["registrationUrl"] = config.registration_url;
  out["clientId"] = config.client_id;
  out["scopes"] = config.scopes;
  out["grant"] = config.grant;
  out["tokenAuth"] = config.token_auth;
  out["resource"] = config.resource;
  out["issuer"] = config.issuer;
  out["redirectPort"] = config.redirect_port;
  return out;
}

Result<Config> read_config(const OrderedJson& value) {
  const auto unreadable = [] { return fail("The OAuth settings are unreadable."); };
  if (!value.is_object()) return unreadable();
  Config c;
  if (!read_text(value, "authorizationUrl", c.authorization_url, true) ||
      !read_text(value, "tokenUrl", c.token_url, true) ||
      !read_text(value, "registrationUrl", c.registration_url, false) ||
      !read_text(value, "clientId", c.client_id, true) || !read_text(value, "grant", c.grant, true) ||
      !read_text(value, "tokenAuth", c.token_auth, true) || !read_text(value, "resource", c.resource, false) ||
      !read_text(value, "issuer", c.issuer, false))
    return unreadable();
  auto scopes = value.find("scopes");
  if (scopes == value.end() || !scopes->is_array()) return unreadable();
  for (const auto& scope : *scopes) {
    if (!scope.is_string()) return unreadable();
    c.scopes.push_back(scope.get<std::string>());
  }
  if (auto port = value.find("redirectPort"); port != value.end() && !port->is_null()) {
    // The range is checked before the narrowing cast, as 65536 would otherwise wrap to 0, which
    // means a port picked by the system. Negative and fractional numbers are refused by the
    // unsigned test.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return unreadable();
    c.redirect_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  return c;
}

OrderedJson stored_json(const Stored& stored) {
  OrderedJson out = OrderedJson::object();
  out["config"] = config_json(stored.config);
  out["client_id"] = stored.client_id;
  out["client_secret"] = stored.client_secret;
  out["access"] = stored.access;
  out["refresh"] = stored.refresh;
  out["expires_at"] = stored.expires_at;
  out["redirect_uri"] = stored.redirect_uri;
  return out;
}

Result<Stored> read_stored(std::string_view text) {
  auto parsed = parse_record_json(text, {"config"});
  if (!parsed || !parsed->is_object()) return fail(kUnreadableStored);
  const OrderedJson& v = *parsed;
  Stored s;
  auto config = v.find("config");
  if (config == v.end()) return fail(kUnreadableStored);
  // The specific sentence from read_config is replaced, so a damaged settings copy reads like any
  // other damage to the credential.
  auto read = read_config(*config);
  if (!read) return fail(kUnreadableStored);
  s.config = std::move(read).value();
  if (!read_text(v, "client_id", s.client_id, true) || !read_text(v, "client_secret", s.client_secret, true) ||
      !read_text(v, "access", s.access, true) || !read_text(v, "refresh", s.refresh, true) ||
      !read_text(v, "redirect_uri", s.redirect_uri, false))
    return fail(kUnreadableStored);
  auto expires = v.find("expires_at");
  // Required and unsigned, which lets kNoExpiry, the largest 64-bit value, survive the round trip
  // exactly.
  if (expires == v.end() || !expires->is_number_unsigned()) return fail(kUnreadableStored);
  s.expires_at = expires->get<std::uint64_t>();
  return s;
}

Result<http::Url> check_oauth_endpoint(std::string_view text) {
  auto url = http::parse_web_url(text);
  if (!url) return fail("Enter valid OAuth endpoint URLs.");
  // Before any "#" the address of a special scheme cannot hold one, so the raw text tells.
  const bool fragment = text.find('#') != std::string_view::npos;
  if (url->scheme != "https" || !url->user.empty() || !url->password.empty() || fragment)
    return fail("OAuth endpoints must use HTTPS without embedded credentials or fragments.");
  return std::move(*url);
}

Result<void> validate_oauth_config(const Config& config) {
  if (auto r = check_oauth_endpoint(config.token_url); !r) return std::move(r).error();
  // The authorization address is checked only for the grant that uses it, so client credentials
  // may leave it empty.
  if (config.grant == "authorization_code") {
    if (auto r = check_oauth_endpoint(config.authorization_url); !r) return std::move(r).error();
  } else if (config.grant != "client_credentials") {
    return fail("Choose authorization code or client credentials.");
  }
  // A registration URL does not replace the client ID for this grant; for the authorization code
  // grant, either one satisfies the later check.
  if (config.grant == "client_credentials" && config.client_id.empty())
    return fail("Client credentials require an explicit client ID.");
  for (const std::string* optional : {&config.registration_url, &config.issuer, &config.resource})
    if (!optional->empty())
      if (auto r = check_oauth_endpoint(*optional); !r) return std::move(r).error();
  if (config.registration_url.empty() && config.client_id.empty())
    return fail("Enter an OAuth client ID or a registration URL.");
  if (config.token_auth != "basic" && config.token_auth != "none" && config.token_auth != "body")
    return fail("Choose a supported OAuth client authentication method.");
  bool scopes_ok = config.client_id.size() <= 500 && config.scopes.size() <= 100;
  // OAuth sends scopes as one space-separated list, so a scope with white space inside would be
  // read as several. Sizes are in bytes.
  for (const auto& scope : config.scopes)
    scopes_ok = scopes_ok && !scope.empty() && scope.size() <= 500 && !holds_white_space(scope);
  if (!scopes_ok) return fail("The OAuth client ID or scope list is invalid.");
  return ok();
}

Stored fresh_stored_credential(const Config& config) {
  Stored s;
  s.config = config;
  // Only the client ID carries over. Tokens and secret stay empty and expires_at stays 0; with
  // settings that rely on registration the client ID is empty as well.
  s.client_id = config.client_id;
  return s;
}

std::string stored_credential_name(std::string_view id) { return "connector-oauth-" + std::string(id); }

Result<Stored> load_stored_credential(const settings::Credentials& store, std::string_view id,
                                      const Config& current) {
  // A malformed id is answered with a fresh credential before any store name is built from it,
  // whereas save_stored_credential reports it as an error.
  if (!is_connection_id(id)) return fresh_stored_credential(current);
  auto text = read_chunked_credential(store, stored_credential_name(id));
  if (!text || text->empty()) return fresh_stored_credential(current);
  auto stored = read_stored(*text);
  // Unreadable text is an error, not a fresh start, so the person is told to reconnect.
  if (!stored) return std::move(stored).error();
  // A credential obtained under other settings is never used, but stays until replaced.
  if (!(stored->config == current)) return fresh_stored_credential(current);
  return stored;
}

Result<void> save_stored_credential(const settings::Credentials& store, std::string_view id, const Stored& stored) {
  std::string text;
  // dump() throws on text that is not valid UTF-8. Encoding comes first, so in that case nothing
  // is written to the store.
  try {
    text = stored_json(stored).dump();
  } catch (const OrderedJson::exception&) {
    return fail("Could not encode the OAuth credential.");
  }
  if (!is_connection_id(id)) return fail("Invalid connector OAuth identifier.");
  return store_chunked_credential(store, stored_credential_name(id), text);
}

}  // namespace qv::connectors::oauth
