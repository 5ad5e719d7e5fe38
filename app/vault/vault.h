#pragma once
// The Vault as the chat path sees it: the text of an item the person shared for one private
// response, redeemed from the program's vault, which the chat holds by reference; without
// one, sharing fails with a sentence.
//
// Thread safety: as the program's `Vault`.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::vault {

class Vault;

inline constexpr std::string_view kVaultUnavailable =
    "The Vault is not available in this version of Quonvelli, so the shared item could not be read.";

// The shared item's text (kind, title, fields, notes) for the grant, or the reason it
// cannot be given. `reference`, the item the message names by id or title, must name one
// item before the grant is redeemed; once redeemed, the grant is used up either way. A null
// `vault` answers kVaultUnavailable.
Result<std::string> vault_item_for_chat(Vault* vault, std::string_view grant, std::string_view companion_id,
                                        std::string_view provider_id, const std::optional<std::string>& reference);

}  // namespace qv::vault
