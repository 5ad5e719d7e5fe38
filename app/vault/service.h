#pragma once
// The program's vault: its file, its unlock, its password, its account check and the item
// operations every user of the vault shares (the commands, sign-in, chat grants, tools).
// Every item operation passes the unlock gate first, which also restarts the idle period;
// saves and removals hold one write lock from their read to their write.
//
// Thread safety: every member may be called from any thread. The write lock is never held
// while waiting for the person.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/vault/account_unlock.h"
#include "app/vault/chat_grants.h"
#include "app/vault/items.h"
#include "app/vault/password.h"
#include "app/vault/unlock.h"
#include "app/vault/vault_file.h"

namespace qv::platform {
class SessionLock;
class CredentialPrompt;
}  // namespace qv::platform

namespace qv::vault {

inline constexpr std::size_t kMaxVaultItems = 1000;

struct VaultParts {
  settings::Credentials credentials;
  std::filesystem::path data_dir;
  std::shared_ptr<platform::SessionLock> session;
  std::shared_ptr<platform::CredentialPrompt> prompt;
  AccountChecker check_account;
  MonotonicClock monotonic = std::chrono::steady_clock::now;
  Clock wall;
  std::shared_ptr<const VaultDisk> disk = system_vault_disk();
};

class Vault {
 public:
  explicit Vault(VaultParts parts);

  UnlockState& unlock() { return unlock_; }
  VaultPassword& password() { return password_; }
  AccountUnlock& account() { return account_; }
  const VaultFile& file() const { return file_; }

  Result<std::vector<VaultItemSummary>> list();
  Result<VaultItemView> view(std::string_view id);
  Result<std::string> reveal(std::string_view id, std::string_view field);
  Result<VaultItemView> save(Item item) EXCLUDES(write_mu_);
  Result<void> remove(std::string_view id) EXCLUDES(write_mu_);
  // unlocked, method, available, password.
  OrderedJson status();

  // A grant token for `item_id` (which must exist) bound to the companion and its provider.
  Result<std::string> prepare_chat(std::string_view item_id, std::string companion_id, std::string provider,
                                   bool include_secrets);
  // The id of the one item whose id or title is `reference` exactly; none or several fail
  // with the sentence that asks for distinct titles.
  Result<std::string> resolve_reference(std::string_view reference);
  // The shared item's text {kind, title, fields, notes} for a grant, redeemed once.
  Result<std::string> item_for_chat(std::string_view token, std::string_view companion_id,
                                    std::string_view provider, const std::optional<std::string>& mentioned_item);

 private:
  std::shared_ptr<platform::SessionLock> session_;
  std::shared_ptr<platform::CredentialPrompt> prompt_;
  VaultFile file_;
  UnlockState unlock_;
  VaultPassword password_;
  AccountUnlock account_;
  ChatGrants grants_;
  Mutex write_mu_;
};

}  // namespace qv::vault
