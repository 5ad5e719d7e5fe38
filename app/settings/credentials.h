#pragma once
// Credential-store entries under the service `com.drevamon.quonvelli`: the managed handle
// every area that keeps secrets is given, one named entry, and secrets too large for one
// entry (numbered parts with a count entry). No secret value is ever logged.
//
// Thread safety: every function may be called from any thread. A `Credentials` never
// changes after it is made, and the platform's store is safe to share.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::platform {
class CredentialStore;
}

namespace qv::settings {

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

// Managed state: the store every entry goes through, handed to the areas that keep secrets
// (start-up opens the platform's, tests a memory one). A cheap handle: copies share the store.
class Credentials {
 public:
  // Without a store every entry fails with "The credential store is not available.".
  explicit Credentials(std::shared_ptr<platform::CredentialStore> store = nullptr) : store_(std::move(store)) {}

  Result<CredentialEntry> entry(std::string_view name) const;
  // Where the store keeps its entries (the overview's "place").
  std::string place() const;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

// ---- secrets too large for one entry ----

// The most UTF-16 units one entry holds (the Windows Credential Manager's limit, kept so
// entries stay portable).
inline constexpr std::size_t kSecretPartUnits = 1280;

// Writes `value` to `name` when it fits one entry; otherwise as parts "{name}-1".. and the
// count entry "{name}-parts". Leftovers of the other form are removed after the write.
Result<void> write_split_secret(const Credentials& credentials, std::string_view name, std::string_view value);
// The value in either form, or nullopt when neither is there. A part missing under a count
// entry is an error, never a shortened secret.
Result<std::optional<std::string>> read_split_secret(const Credentials& credentials, std::string_view name);
Result<void> remove_split_secret(const Credentials& credentials, std::string_view name);

// ---- chunked credentials ----
// One secret N as "{N}-parts" (the count, 1 to 64, in decimal) and "{N}-0".. holding
// consecutive pieces of at most 1000 characters (code points, not bytes). A bare "{N}" entry
// is an older single-entry form: still read, removed with the rest.

inline constexpr std::size_t kChunkChars = 1000;
inline constexpr std::size_t kMaxChunks = 64;

// Writes `value` as pieces and count, and only then removes older pieces past the count and
// the bare entry. A write that fails puts back what each entry held before and answers the
// store's text; an entry that cannot be read first fails the same way, with nothing changed.
// An empty value deletes the credential; more than 64 pieces fail with "The credential is
// too large to store.".
Result<void> store_chunked_credential(const Credentials& credentials, std::string_view name, std::string_view value);
// Removes the counted pieces, the count, every piece 0-63 and the bare entry, trying each of
// them. It always succeeds: an entry that is absent or that the store would not remove, and
// a store that cannot be opened, are passed over.
void delete_chunked_credential(const Credentials& credentials, std::string_view name);
// The text in either form; nothing when absent, incomplete or unreadable.
std::optional<std::string> read_chunked_credential(const Credentials& credentials, std::string_view name);

}  // namespace qv::settings
