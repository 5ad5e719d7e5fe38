#pragma once
// What the assistant's tools may know of the vault: the `secrets` lookup of credential
// metadata (id, kind, title and saved site, never a secret or a note), and the item a
// `web_fetch` with a `credential_id` uses, with the site saved for its kind.
//
// Thread safety: as the `Vault` it reads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/vault/items.h"

namespace qv::vault {

class Vault;

// The saved site of an item: `endpoint` for API tokens, `website` for every other kind.
std::optional<std::string> vault_item_site(const Item& item);

// The lookup entry {id, kind, title, site} when every query word occurs in the item's
// search text (title, kind and the kind's search fields, lower-cased); none otherwise.
std::optional<OrderedJson> vault_tool_entry(const Item& item, const std::vector<std::string>& words);

// {"items":[...]} in stored order, compact; passes the unlock gate first.
Result<std::string> vault_tool_entries(Vault& vault, std::string_view query);

}  // namespace qv::vault
