/*
 * Decides from one static table what each kind of item may hold, which fields are secret and which
 * one becomes the list's subtitle. Validation, masking, stripping and the summary all consult that
 * table, so their rules for a kind change together. The parser checks only the JSON shape, which
 * means an item can parse and still fail validation. Two forms leave out secrets, the view by
 * blanking them and the summary by copying a single field that is not secret.
 */
#include "app/vault/items.h"

#include <algorithm>
#include <array>

#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/platform/crypto.h"

namespace qv::vault {

namespace {

struct KindFields {
  std::string_view kind;
  std::vector<std::string_view> allowed;
  // Each name must also be in `allowed`, or validation refuses an item that carries it.
  std::vector<std::string_view> secret;
  // Copied in clear into the list summary, so it must not name a secret field. Empty when the kind
  // has none, as for a note.
  std::string_view subtitle;
};

const std::vector<KindFields>& kinds() {
  static const std::vector<KindFields> table = {
      {"login", {"username", "password", "website", "totp"}, {"password", "totp"}, "username"},
      {"card", {"cardholderName", "brand", "number", "expMonth", "expYear", "code"}, {"number", "code"}, "brand"},
      {"note", {}, {}, ""},
      {"identity",
       {"honorific", "firstName", "middleName", "lastName", "username", "email", "phone", "company", "address",
        "address2", "address3", "city", "region", "postalCode", "country", "birthDate", "nationalId",
        "passportNumber", "licenseNumber"},
       {"nationalId", "passportNumber", "licenseNumber"},
       "email"},
      {"apiToken", {"token", "service", "account", "endpoint", "scopes", "expiresAt"}, {"token"}, "service"},
  };
  return table;
}

// The pointer leads into the static table and stays valid for the program's run; null means an
// unknown kind. The match is exact, so "apiToken" is found and "apitoken" is not.
const KindFields* find_kind(std::string_view kind) {
  for (const auto& k : kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("Vault data is invalid.");
  return it->get<std::string>();
}

}  // namespace

std::string new_vault_item_id() { return to_hex(platform::secure_random_bytes(16)); }

// False for a kind outside the table, so the masking and stripping that rely on it presume an item
// whose kind has been validated.
bool is_vault_secret_field(std::string_view kind, std::string_view field) {
  const KindFields* k = find_kind(kind);
  return k != nullptr && listed(k->secret, field);
}

// Removes the whole entry, name included, whereas the form view keeps the name with an empty
// value. The notes stay as they are.
void strip_vault_secret_fields(Item& item) {
  std::erase_if(item.fields, [&](const auto& f) { return is_vault_secret_field(item.kind, f.first); });
}

std::optional<std::string> validate_vault_item(const Item& item) {
  const KindFields* kind = find_kind(item.kind);
  // A title of blanks alone counts as empty. Trimming serves this test only; the item keeps its
  // title as given.
  if (kind == nullptr || trim(item.title).empty()) return std::string(kChooseKindAndTitle);
  // The limits count bytes, not characters, and include the limit itself: a title of 256 bytes
  // passes and one of 257 fails, so 128 two-byte letters just fit.
  if (item.title.size() > kMaxTitleBytes || item.notes.size() > kMaxTextBytes) return std::string(kInvalidField);
  // An unlisted name is refused even when its value is empty, so a note with any field fails.
  // Absent fields are no error: a login with nothing but a title is valid.
  for (const auto& [name, value] : item.fields)
    if (!listed(kind->allowed, name) || value.size() > kMaxTextBytes) return std::string(kInvalidField);
  return std::nullopt;
}

// A login with a password and an empty `totp` gives `secret_fields` holding just "password", while
// both names stay in `fields` with empty text. That list is how the form tells a stored secret
// from an unset one.
VaultItemView vault_item_form_view(const Item& item) {
  VaultItemView view{item.id, item.kind, item.title, item.notes, {}, {}, item.revision};
  for (const auto& [name, value] : item.fields) {
    const bool secret = is_vault_secret_field(item.kind, name);
    if (secret && !value.empty()) view.secret_fields.push_back(name);
    view.fields[name] = secret ? std::string() : value;
  }
  return view;
}

VaultItemSummary vault_item_summary(const Item& item) {
  VaultItemSummary summary{item.id, item.kind, item.title, {}};
  // An unknown kind, a kind without a subtitle field or an item lacking that field leaves the
  // subtitle empty.
  if (const KindFields* kind = find_kind(item.kind); kind != nullptr && !kind->subtitle.empty())
    if (auto it = item.fields.find(std::string(kind->subtitle)); it != item.fields.end()) summary.subtitle = it->second;
  return summary;
}

namespace {

OrderedJson fields_json(const std::map<std::string, std::string>& fields) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, value] : fields) out[name] = value;
  return out;
}

}  // namespace

// Carries the secret values in clear, unlike the view's JSON; `vault_item_from_json` reads this
// form back.
OrderedJson vault_item_json(const Item& item) {
  OrderedJson o = OrderedJson::object();
  o["id"] = item.id;
  o["kind"] = item.kind;
  o["title"] = item.title;
  o["notes"] = item.notes;
  o["fields"] = fields_json(item.fields);
  o["revision"] = item.revision;
  return o;
}

OrderedJson vault_item_view_json(const VaultItemView& view) {
  OrderedJson o = OrderedJson::object();
  o["id"] = view.id;
  o["kind"] = view.kind;
  o["title"] = view.title;
  o["notes"] = view.notes;
  o["fields"] = fields_json(view.fields);
  o["secretFields"] = view.secret_fields;
  o["revision"] = view.revision;
  return o;
}

OrderedJson vault_item_summary_json(const VaultItemSummary& summary) {
  OrderedJson o = OrderedJson::object();
  o["id"] = summary.id;
  o["kind"] = summary.kind;
  o["title"] = summary.title;
  o["subtitle"] = summary.subtitle;
  return o;
}

Result<Item> vault_item_from_json(const Json& value) {
  if (!value.is_object()) return fail("Vault data is invalid.");
  Item item;
  // Pairs each key with the member it fills, and the first one missing or not a string ends the
  // parse. `id` and `revision` must be present too, even if only as empty strings.
  for (auto [key, out] : std::array<std::pair<const char*, std::string*>, 5>{
           {{"id", &item.id}, {"kind", &item.kind}, {"title", &item.title}, {"notes", &item.notes},
            {"revision", &item.revision}}}) {
    auto text = string_member(value, key);
    if (!text) return std::move(text).error();
    *out = std::move(*text);
  }
  auto fields = value.find("fields");
  if (fields == value.end() || !fields->is_object()) return fail("Vault data is invalid.");
  for (const auto& [name, v] : fields->items()) {
    if (!v.is_string()) return fail("Vault data is invalid.");
    item.fields[name] = v.get<std::string>();
  }
  return item;
}

}  // namespace qv::vault
