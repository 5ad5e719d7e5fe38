/*
 * Puts the vault's item operations together from the unlock gate, the vault file and the chat
 * grants. An operation on items asks the gate, loads the items from the file, works on that loaded
 * copy and, for a change, writes the whole list back. Readers do not take write_mu_. Sharing with
 * a chat takes two calls: prepare_chat checks the item and returns a token, and item_for_chat
 * trades that token for the item's text.
 */
#include "app/vault/service.h"

#include <algorithm>

#include "app/platform/account.h"
#include "app/platform/session_lock.h"

namespace qv::vault {

// Members are constructed in the order the class declares them, so unlock_ exists before password_
// and account_ receive it. `parts.monotonic` is passed on unmoved to unlock_ and moved only into
// grants_, which is declared later; swapping those two members would give unlock_ a moved-from
// clock.
Vault::Vault(VaultParts parts)
    : session_(std::move(parts.session)),
      prompt_(std::move(parts.prompt)),
      file_(parts.credentials, std::move(parts.data_dir), std::move(parts.disk)),
      unlock_(session_.get(), parts.monotonic),
      password_(parts.credentials, unlock_, std::move(parts.wall)),
      account_(unlock_, *prompt_, std::move(parts.check_account)),
      grants_(std::move(parts.monotonic)) {}

Result<std::vector<VaultItemSummary>> Vault::list() {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  auto items = file_.load();
  if (!items) return std::move(items).error();
  std::vector<VaultItemSummary> out;
  for (const auto& item : *items) out.push_back(vault_item_summary(item));
  return out;
}

Result<VaultItemView> Vault::view(std::string_view id) {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  auto item = file_.find(id);
  if (!item) return std::move(item).error();
  return vault_item_form_view(*item);
}

Result<std::string> Vault::reveal(std::string_view id, std::string_view field) {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  auto item = file_.find(id);
  if (!item) return std::move(item).error();
  if (!is_vault_secret_field(item->kind, field)) return fail("That field is not a secret field.");
  auto it = item->fields.find(std::string(field));
  // Only a missing key counts as empty here; a key stored with an empty value is returned as a
  // success.
  if (it == item->fields.end()) return fail("That secret field is empty.");
  return it->second;
}

Result<VaultItemView> Vault::save(Item item) {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  MutexLock lock(write_mu_);
  if (auto invalid = validate_vault_item(item)) return fail(std::move(*invalid));
  auto items = file_.load();
  if (!items) return std::move(items).error();
  // An empty id means a new item. A given id must already exist, so a caller cannot pick the id of
  // a new one.
  if (!item.id.empty()) {
    auto stored = std::find_if(items->begin(), items->end(), [&](const Item& i) { return i.id == item.id; });
    if (stored == items->end()) return fail(std::string(kItemNotFound));
    // Two windows that both opened revision A can't both save: the first save stores revision B,
    // and the second still carries A and is refused.
    if (stored->revision != item.revision)
      return fail("This item changed since you opened it. Reopen it before saving.");
    // The merge below judges secret fields by `item.kind`, which fits the stored fields only
    // because both kinds are equal here. It tests for the key alone, so a secret sent with an
    // empty value is not refilled.
    if (stored->kind != item.kind) return fail("An existing item's type cannot be changed.");
    // The front end never holds secret values: a secret it leaves out keeps its stored value.
    for (const auto& [name, value] : stored->fields)
      if (is_vault_secret_field(item.kind, name) && !item.fields.contains(name)) item.fields[name] = value;
    // The old entry is dropped and the new one appended, so an edited item moves to the end of the
    // list.
    std::erase_if(*items, [&](const Item& i) { return i.id == item.id; });
  } else {
    // The limit applies to new items only: with 999 stored one more fits, with 1000 it is refused,
    // and edits still work in a full vault.
    if (items->size() >= kMaxVaultItems) return fail("The vault is full.");
    item.id = new_vault_item_id();
  }
  // A new revision on each save is what makes copies opened earlier stale.
  item.revision = new_vault_item_id();
  items->push_back(item);
  if (auto saved = file_.save(*items); !saved) return std::move(saved).error();
  return vault_item_form_view(item);
}

Result<void> Vault::remove(std::string_view id) {
  if (auto open = unlock_.require_unlocked(); !open) return open;
  MutexLock lock(write_mu_);
  auto items = file_.load();
  if (!items) return std::move(items).error();
  const auto before = items->size();
  std::erase_if(*items, [&](const Item& i) { return i.id == id; });
  // An unchanged size means that no id matched, and the file is not written.
  if (items->size() == before) return fail(std::string(kItemNotFound));
  return file_.save(*items);
}

// Asks is_unlocked instead of passing the gate, so it also answers while the vault is locked.
OrderedJson Vault::status() {
  OrderedJson o = OrderedJson::object();
  o["unlocked"] = unlock_.is_unlocked();
  o["method"] = account_.hello_available() ? "hello" : "password";
  o["available"] = account_.prompt_available();
  o["password"] = password_.is_set();
  return o;
}

Result<std::string> Vault::prepare_chat(std::string_view item_id, std::string companion_id, std::string provider,
                                        bool include_secrets) {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  auto item = file_.find(item_id);
  if (!item) return std::move(item).error();
  // The grant gets the item's id and not its contents; item_for_chat reads the item again, so
  // edits made in between are shared.
  return grants_.add(std::move(companion_id), std::move(provider), item->id, include_secrets);
}

Result<std::string> Vault::resolve_reference(std::string_view reference) {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  auto items = file_.load();
  if (!items) return std::move(items).error();
  // The pointers refer into `items`, which must stay unchanged until the id is copied out.
  std::vector<const Item*> found;
  for (const auto& item : *items)
    if (item.id == reference || item.title == reference) found.push_back(&item);
  // Two items titled "Mail" give two matches and fail, as does one item's id equal to another's
  // title. An item whose id and title both match is counted once.
  if (found.size() != 1)
    return fail("This Vault reference is missing or ambiguous. Give items distinct titles and choose it again.");
  return found.front()->id;
}

Result<std::string> Vault::item_for_chat(std::string_view token, std::string_view companion_id,
                                         std::string_view provider, const std::optional<std::string>& mentioned_item) {
  if (auto open = unlock_.require_unlocked(); !open) return std::move(open).error();
  // The grant is taken before the item is looked up, so an item removed meanwhile fails after the
  // token was redeemed.
  auto grant = grants_.take(token, companion_id, provider, mentioned_item);
  if (!grant) return std::move(grant).error();
  auto item = file_.find(grant->item_id);
  if (!item) return std::move(item).error();
  // Works on the loaded copy, so the stored item keeps its secrets. "notes" stays in the output,
  // as an empty string.
  if (!grant->include_secrets) {
    strip_vault_secret_fields(*item);
    item->notes.clear();
  }
  OrderedJson shared = OrderedJson::object();
  shared["kind"] = item->kind;
  shared["title"] = item->title;
  OrderedJson fields = OrderedJson::object();
  for (const auto& [name, value] : item->fields) fields[name] = value;
  shared["fields"] = std::move(fields);
  shared["notes"] = item->notes;
  // dump() throws on text that is not valid UTF-8; the caller then gets an ordinary failure.
  try {
    return shared.dump();
  } catch (const std::exception&) {
    return fail("Could not prepare the vault item for chat.");
  }
}

}  // namespace qv::vault
