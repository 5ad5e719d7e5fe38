#pragma once
// Vault items: the one record of a kept secret (a login, a card, a note, an identity or an
// API token), its JSON form, which fields are secret, the validation rules and the two forms
// the front end receives (the form view without secret values, and the list summary).
//
// Thread safety: pure, apart from the random generator behind `new_vault_item_id`.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::vault {

struct Item {
  std::string id;
  std::string kind;
  std::string title;
  std::string notes;
  std::map<std::string, std::string> fields;  // ordered by name in byte order
  std::string revision;
  bool operator==(const Item&) const = default;
};

struct VaultItemView {
  std::string id;
  std::string kind;
  std::string title;
  std::string notes;
  std::map<std::string, std::string> fields;  // secret values replaced by ""
  std::vector<std::string> secret_fields;     // secret fields stored with a value
  std::string revision;
};

struct VaultItemSummary {
  std::string id;
  std::string kind;
  std::string title;
  std::string subtitle;
};

inline constexpr std::size_t kMaxTitleBytes = 256;
inline constexpr std::size_t kMaxTextBytes = 32768;

inline constexpr std::string_view kChooseKindAndTitle = "Choose an item type and enter a title.";
inline constexpr std::string_view kInvalidField = "The vault item has an invalid or oversized field.";

// 32 lower-case hexadecimal digits of 16 random bytes: item ids and revisions.
std::string new_vault_item_id();

bool is_vault_secret_field(std::string_view kind, std::string_view field);
void strip_vault_secret_fields(Item& item);

// None when valid, else the first failing rule's sentence.
std::optional<std::string> validate_vault_item(const Item& item);

VaultItemView vault_item_form_view(const Item& item);
VaultItemSummary vault_item_summary(const Item& item);

// id, kind, title, notes, fields, revision.
OrderedJson vault_item_json(const Item& item);
// id, kind, title, notes, fields, secretFields, revision.
OrderedJson vault_item_view_json(const VaultItemView& view);
// id, kind, title, subtitle.
OrderedJson vault_item_summary_json(const VaultItemSummary& summary);

// An item from its JSON form: all six keys, strings (fields an object of strings); unknown
// keys skipped. A value parsed with repeats noted is refused by the caller beforehand.
Result<Item> vault_item_from_json(const Json& value);

}  // namespace qv::vault
