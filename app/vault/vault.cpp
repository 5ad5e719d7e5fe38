#include "app/vault/vault.h"

namespace qv::vault {

Result<std::string> vault_item_for_chat(std::string_view, std::string_view, std::string_view,
                                        const std::optional<std::string>&) {
  return fail(std::string(kVaultUnavailable));
}

}  // namespace qv::vault
