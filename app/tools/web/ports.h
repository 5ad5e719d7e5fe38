#pragma once
// The services the web tools take from the areas that own them: the engines' keys, the
// sign-ins' tokens, the companion browser's reader session and the vault's items. Each is a
// small interface here; the web tools' module implements them over the program's pieces, and
// a test passes its own. A null port in `WebServices` has the answer given at its member.
//
// Thread safety: many turns call a port at once; an implementation guards its own state.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::providers {
struct ResolvedEngine;
}

namespace qv::tools::web {

// The engine's API key; empty text for engines without one.
class EngineKeys {
 public:
  virtual ~EngineKeys() = default;
  virtual Result<std::string> api_key(const providers::ResolvedEngine& engine) const = 0;
};

// A sign-in's access token, as the account area refreshes it, with where and how the
// account's own API is reached.
struct AccountToken {
  std::string access_token;
  std::string project_id;                // Google sign-ins
  std::string base_url;                  // the account API; empty: the endpoint of `WebEndpoints`
  std::vector<http::HttpHeader> headers;  // the sign-in's own request headers (Kimi's device, Google's client)
};

// The sign-ins the person keeps in Settings.
class AccountTokens {
 public:
  virtual ~AccountTokens() = default;
  // The provider's fresh token, or the sentence why there is none.
  virtual Task<Result<AccountToken>> token(std::string provider) const = 0;
};

// The companion browser's shared reader session.
class BrowserReader {
 public:
  virtual ~BrowserReader() = default;
  // The runtime's stage is present.
  virtual bool available() const = 0;
  // One request to a session ("navigate", "evaluate", "read"): its JSON result or a sentence.
  virtual Task<Result<OrderedJson>> send(std::string session, std::string operation, OrderedJson arguments) const = 0;
  // Takes the reader session's lock, waiting as long as another read holds it: every read
  // that holds it is bounded by its browser steps' own limits.
  virtual Task<void> lock() const = 0;
  virtual void unlock() const = 0;
  // The pause between two reads of a page that is still loading.
  virtual Task<void> sleep(std::chrono::milliseconds pause) const = 0;
};

// One saved vault item as the authenticated request reads it.
struct VaultItem {
  std::string id;
  std::string kind;                          // "login", "apiToken", ...
  std::map<std::string, std::string> fields;  // "username"/"password", "account"/"token", ...
  std::optional<std::string> site;  // the kind's site field ("endpoint" or "website"); none when unsaved
  std::set<std::string> secret_fields;  // the names in `fields` that are secret fields of the kind
};

// The vault as far as authenticated requests need it.
class VaultAccess {
 public:
  virtual ~VaultAccess() = default;
  // Fails with "The vault is locked. Unlock it to continue." unless unlocked.
  virtual Result<void> require_unlocked() const = 0;
  // The item with this id byte for byte, or "Vault item was not found."; reads the file.
  virtual Result<VaultItem> find_item(std::string_view id) const = 0;
};

}  // namespace qv::tools::web
