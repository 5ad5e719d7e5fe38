#include "app/vault/vault.h"

#include <memory>

#include "app/vault/service.h"

namespace qv::vault {

Result<std::string> vault_item_for_chat(std::string_view grant, std::string_view companion_id,
                                        std::string_view provider_id, const std::optional<std::string>& reference) {
  auto vault = installed_program_vault();
  if (!vault) return fail(std::string(kVaultUnavailable));
  return vault->item_for_chat(grant, companion_id, provider_id, reference);
}

}  // namespace qv::vault
