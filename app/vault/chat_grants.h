#pragma once
// One vault item shared with one chat turn: `vault_prepare_chat` makes a grant token bound
// to the companion, its provider and the item, usable once within 300 seconds; the turn
// redeems it for the item's text (kind, title, fields, notes), without secret fields and
// notes unless the person included secrets. Grants live in memory only.
//
// Thread safety: one lock guards the grants, held only to insert, purge or take them.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/vault/unlock.h"

namespace qv::vault {

inline constexpr std::chrono::seconds kChatGrantLifetime{300};
inline constexpr std::string_view kSharingExpired = "Vault sharing expired. Choose the item again.";
inline constexpr std::string_view kSharingChanged = "The companion or provider changed. Choose the vault item again.";

struct VaultChatGrant {
  std::string companion_id;
  std::string provider;
  std::string item_id;
  std::chrono::steady_clock::time_point expiry;
  bool include_secrets = false;
};

class ChatGrants {
 public:
  explicit ChatGrants(MonotonicClock now) : now_(std::move(now)) {}
  // A new token for a grant that ends 300 seconds from now.
  std::string add(std::string companion_id, std::string provider, std::string item_id, bool include_secrets)
      EXCLUDES(mu_);
  // Takes the grant out (whatever the outcome) after purging expired ones; the grant's item
  // id when it was made for this companion, provider and mentioned item.
  Result<VaultChatGrant> take(std::string_view token, std::string_view companion_id, std::string_view provider,
                              const std::optional<std::string>& mentioned_item) EXCLUDES(mu_);

 private:
  MonotonicClock now_;
  Mutex mu_;
  std::map<std::string, VaultChatGrant, std::less<>> grants_ GUARDED_BY(mu_);
};

}  // namespace qv::vault
