#pragma once
// A connection's OAuth settings (`Config`, kept in its record) and what signing in produced
// (`Stored`, kept only in the credential store as "connector-oauth-{id}", in parts).
//
// Thread safety: no state of its own. Callers serialise the writers of one connection (the
// sign-in, token requests and saves each hold that connection's lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/url.h"
#include "app/settings/credentials.h"

namespace qv::connectors::oauth {

// The token's lifetime when the server gave none.
inline constexpr std::uint64_t kNoExpiry = UINT64_MAX;

struct Config {
  std::string authorization_url;
  std::string token_url;
  std::string registration_url;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string grant;       // "authorization_code" or "client_credentials"
  std::string token_auth;  // "none", "basic" or "body"
  std::string resource;
  std::string issuer;
  std::uint16_t redirect_port = 0;  // 0: the system picks a free port

  bool operator==(const Config&) const = default;
};

struct Stored {
  Config config;  // the settings this credential was obtained under
  std::string client_id;
  std::string client_secret;
  std::string access;
  std::string refresh;
  std::uint64_t expires_at = 0;  // Unix seconds; kNoExpiry when the server gave no lifetime
  std::string redirect_uri;      // set only with a dynamically registered client
};

// The ten keys in their order; `redirectPort` as a number.
OrderedJson config_json(const Config& config);
// Fails on a missing required key, a wrong type or a port outside 0-65535 (null reads as 0).
Result<Config> read_config(const OrderedJson& value);

OrderedJson stored_json(const Stored& stored);
// From the stored text; any fault is "The saved OAuth credential is unreadable. Reconnect
// this account.".
Result<Stored> read_stored(std::string_view text);

// The settings' own checks, in the order the settings window reports them.
Result<void> validate_oauth_config(const Config& config);
// An absolute https address without user, password or fragment.
Result<http::Url> check_oauth_endpoint(std::string_view text);

Stored fresh_stored_credential(const Config& config);
// The credential stored for connection `id`, or a fresh one when none is stored, it was
// obtained under other settings, or `id` is not 32 hexadecimal digits.
Result<Stored> load_stored_credential(const settings::Credentials& store, std::string_view id,
                                      const Config& current);
Result<void> save_stored_credential(const settings::Credentials& store, std::string_view id, const Stored& stored);

// "connector-oauth-{id}".
std::string stored_credential_name(std::string_view id);

}  // namespace qv::connectors::oauth
