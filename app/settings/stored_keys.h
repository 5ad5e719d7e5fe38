#pragma once
// Credential-store entries under the service `com.drevamon.quonvelli`: the entry handle
// every area uses, secrets too large for one entry (numbered parts with a count entry),
// the fixed set of stored keys the settings window edits, the overview of what is stored,
// and this computer's host identity. No secret value is ever logged or handed back to a
// window.
//
// Thread safety: every function may be called from any thread; the installed store is
// shared behind a lock, and `host_id` holds its own lock across read-or-create.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::platform {
class CredentialStore;
}

namespace qv::settings {

// The store every entry goes through; start-up installs the platform's, tests a memory one.
void install_credential_store(std::shared_ptr<platform::CredentialStore> store);

// Where the installed store keeps its entries (the overview's "place").
std::string credential_place();

// One named entry. Opening touches nothing; reads, writes and removals reach the store.
class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<platform::CredentialStore> store, std::string name);
  const std::string& name() const { return name_; }
  Result<std::optional<std::string>> read() const;
  Result<void> write(std::string_view secret) const;
  Result<void> remove() const;  // removing an absent entry succeeds

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string name_;
};

// Fails with "The credential store is not available." before a store is installed.
Result<CredentialEntry> credential_entry(std::string_view name);

// ---- secrets too large for one entry ----

// The most UTF-16 units one entry holds (the Windows Credential Manager's limit, kept so
// entries stay portable).
inline constexpr std::size_t kSecretPartUnits = 1280;

// Writes `value` to `name` when it fits one entry; otherwise as parts "{name}-1".. and the
// count entry "{name}-parts". Leftovers of the other form are removed after the write.
Result<void> write_split_secret(std::string_view name, std::string_view value);
// The value in either form, or nullopt when neither is there. A part missing under a count
// entry is an error, never a shortened secret.
Result<std::optional<std::string>> read_split_secret(std::string_view name);
Result<void> remove_split_secret(std::string_view name);

// ---- stored keys ----

extern const std::array<std::string_view, 7> STORED_KEY_NAMES;

// The older entry name still read for a key ("provider-openai" -> "openai-api-key").
std::optional<std::string_view> stored_key_entry_name(std::string_view name);
bool is_account_provider(std::string_view provider_id);

// The entry of an accepted stored-key name, else nullopt.
std::optional<CredentialEntry> stored_key_entry(std::string_view name);
// The non-empty value under the name or its older name; every error reads as none.
std::optional<std::string> stored_key_get(std::string_view name);

// Sets (a non-empty value) or clears (an empty one) an accepted key.
Result<void> stored_key_set(std::string_view name, std::string_view value);
// Deletes the key and then its older name.
Result<void> stored_key_clear(std::string_view name);

// "urn:uuid:" and a random version-4 UUID, created once and kept in `oauth-host-id`.
Result<std::string> host_id();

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

OrderedJson stored_key_info_to_json(const StoredKeyInfo& info);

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
struct StoredKeySources {
  std::function<Result<std::vector<ConnectorKeyFacts>>()> connectors;
  std::function<Result<std::vector<ChannelKeyFacts>>()> channels;
};
void install_stored_key_sources(StoredKeySources sources);

std::vector<StoredKeyInfo> stored_keys_overview();

}  // namespace qv::settings
