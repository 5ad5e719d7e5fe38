#pragma once
// The managed `StoredKeys`: the fixed set of stored keys the settings window edits, the
// overview of what is stored, and this computer's host identity, all in the credential
// store (app/settings/credentials.h). No secret value is ever logged or handed back to a
// window.
//
// Thread safety: every function may be called from any thread. A `StoredKeys` keeps its
// overview sources behind their own lock, and `host_id` holds another across read-or-create.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/settings/credentials.h"

namespace qv::settings {

// ---- stored keys ----

extern const std::array<std::string_view, 7> STORED_KEY_NAMES;

// The older entry name still read for a key ("provider-openai" -> "openai-api-key").
std::optional<std::string_view> stored_key_entry_name(std::string_view name);
bool is_account_provider(std::string_view provider_id);

// ---- the overview of stored keys ----

struct StoredKeyRemoval {
  std::string kind;   // "secret", "connectorKey", "connectorOauth", "channel"
  std::string key;    // the stored-key name for "secret", else the connection id
};

struct StoredKeyInfo {
  std::string id;
  std::string group;  // "providers", "apps", "channels", "other"
  std::string name;
  std::vector<std::string> kinds;
  bool reference = false;  // the value is a 1Password reference
  std::optional<StoredKeyRemoval> removal;
};

// `place` is where the store keeps the entries (`Credentials::place`).
OrderedJson stored_key_info_to_json(const StoredKeyInfo& info, std::string_view place);

// What the connector and channel areas report to the overview; each source is installed by
// its area at start. A missing source, or one that fails, leaves its group out.
struct ConnectorKeyFacts {
  std::string id;
  std::string name;
  bool oauth = false;                   // auth kind "oauth"
  std::optional<std::string> key;       // the stored key or token (auth kinds other than oauth)
  bool oauth_fresh = false;             // a usable stored sign-in
  std::optional<std::string> mcp_secret;  // the stored MCP secret values as JSON text
};
struct ChannelKeyFacts {
  std::string id;
  std::string name;
  std::optional<std::string> provider_label;  // none when the catalogue does not know it
  std::vector<std::optional<std::string>> secret_labels;  // per present secret; none: no such field
};
// The connectors that keep keys, served by the connector area; called on the caller's thread.
class ConnectorKeySource {
 public:
  virtual ~ConnectorKeySource() = default;
  virtual Result<std::vector<ConnectorKeyFacts>> connector_keys() const = 0;
};
// The channels that keep secrets, served by the channel area.
class ChannelKeySource {
 public:
  virtual ~ChannelKeySource() = default;
  virtual Result<std::vector<ChannelKeyFacts>> channel_keys() const = 0;
};
// Each outlives the `StoredKeys` it is given to; null: its group is left out.
struct StoredKeySources {
  const ConnectorKeySource* connectors = nullptr;
  const ChannelKeySource* channels = nullptr;
};
// A built-in provider whose API key the settings window may store; the providers area
// lists them (settings itself knows no provider table).
struct ProviderKeyRow {
  std::string id;
  std::string name;     // display name, for the overview
  bool listed = true;   // shown in the overview (false for providers that need no key)
};

// Managed state: the stored keys of the settings window, the overview and the host identity.
class StoredKeys {
 public:
  StoredKeys(Credentials credentials, std::vector<ProviderKeyRow> providers)
      : credentials_(std::move(credentials)), providers_(std::move(providers)) {}

  const Credentials& credentials() const { return credentials_; }

  // The entry of an accepted stored-key name, else nullopt.
  std::optional<CredentialEntry> entry(std::string_view name) const;
  // The non-empty value under the name or its older name; every error reads as none.
  std::optional<std::string> get(std::string_view name) const;
  // Sets (a non-empty value) or clears (an empty one) an accepted key.
  Result<void> set(std::string_view name, std::string_view value) const;
  // Deletes the key and then its older name.
  Result<void> clear(std::string_view name) const;

  // "urn:uuid:" and a random version-4 UUID, created once and kept in `oauth-host-id`.
  Result<std::string> host_id() EXCLUDES(host_mu_);

  // Each area installs its own source at start; a later call replaces that area's.
  void set_connector_source(const ConnectorKeySource* source) EXCLUDES(sources_mu_);
  void set_channel_source(const ChannelKeySource* source) EXCLUDES(sources_mu_);
  std::vector<StoredKeyInfo> overview() const EXCLUDES(sources_mu_);

 private:
  bool accepts(std::string_view name) const;
  std::optional<std::string> read_non_empty(std::string_view name) const;
  // Deletes the entry of the older name, if any; a failure is logged.
  void remove_older_entry(std::string_view name) const;

  const Credentials credentials_;
  const std::vector<ProviderKeyRow> providers_;  // in table order
  mutable qv::Mutex sources_mu_;
  StoredKeySources sources_ GUARDED_BY(sources_mu_);
  qv::Mutex host_mu_;  // held across the read-or-create of `oauth-host-id`; guards no member
};

}  // namespace qv::settings
