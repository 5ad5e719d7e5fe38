#include "app/vault/vault.h"

#include <memory>

#include "app/vault/service.h"

namespace qv::vault {

Result<std::string> vault_item_for_chat(Vault* vault, std::string_view grant, std::string_view companion_id,
                                        std::string_view provider_id, const std::optional<std::string>& reference) {
  if (vault == nullptr) return fail(std::string(kVaultUnavailable));
  return vault->item_for_chat(grant, companion_id, provider_id, reference);
}

}  // namespace qv::vault
