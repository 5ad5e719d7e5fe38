/*
 * Resolves the item a chat message names, if any, to an id and then asks the `Vault` for the
 * granted text.
 */
#include "app/vault/vault.h"

#include <memory>

#include "app/vault/service.h"

namespace qv::vault {

Result<std::string> vault_item_for_chat(Vault* vault, std::string_view grant, std::string_view companion_id,
                                        std::string_view provider_id, const std::optional<std::string>& reference) {
  if (vault == nullptr) return fail(std::string(kVaultUnavailable));
  std::optional<std::string> mentioned;
  if (reference) {
    auto id = vault->resolve_reference(*reference);
    // Leaving here means `item_for_chat` is not called, so a bad reference does not use up the
    // grant.
    if (!id) return std::move(id).error();
    mentioned = std::move(*id);
  }
  return vault->item_for_chat(grant, companion_id, provider_id, mentioned);
}

}  // namespace qv::vault
