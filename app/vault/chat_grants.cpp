/*
 * Issues random tokens for shared vault items and redeems each at most once, sweeping out expired
 * grants whenever a token is taken.
 */
#include "app/vault/chat_grants.h"

#include "app/vault/items.h"

namespace qv::vault {

std::string ChatGrants::add(std::string companion_id, std::string provider, std::string item_id,
                            bool include_secrets) {
  std::string token = new_vault_item_id();
  VaultChatGrant grant{std::move(companion_id), std::move(provider), std::move(item_id), now_() + kChatGrantLifetime,
                       include_secrets};
  MutexLock lock(mu_);
  grants_[token] = std::move(grant);
  return token;
}

Result<VaultChatGrant> ChatGrants::take(std::string_view token, std::string_view companion_id,
                                        std::string_view provider, const std::optional<std::string>& mentioned_item) {
  MutexLock lock(mu_);
  const auto now = now_();
  // A grant whose expiry equals the current time is already gone: one added at second 10 can be
  // redeemed until just before second 310.
  std::erase_if(grants_, [&](const auto& g) { return g.second.expiry <= now; });
  auto it = grants_.find(token);
  if (it == grants_.end()) return fail(std::string(kSharingExpired));
  VaultChatGrant grant = std::move(it->second);
  grants_.erase(it);
  // The item is compared only when the turn mentions one; otherwise companion and provider decide
  // alone.
  if (grant.companion_id != companion_id || grant.provider != provider ||
      (mentioned_item && *mentioned_item != grant.item_id))
    return fail(std::string(kSharingChanged));
  return grant;
}

}  // namespace qv::vault
