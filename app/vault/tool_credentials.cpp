/*
 * Answers a word search over the vault with item metadata as compact JSON. `vault_tool_entries`
 * passes the unlock gate, loads the items, splits the query once and lets `vault_tool_entry`
 * accept or refuse each item. Of an item's fields only the saved site reaches the output; the
 * others listed for searching serve matching alone.
 */
#include "app/vault/tool_credentials.h"

#include "app/core/code_points.h"
#include "app/core/utf8.h"
#include "app/vault/service.h"

namespace qv::vault {

namespace {

// A field not listed here, such as a login's password, cannot affect a match. Other kinds are
// searched by title and kind only.
std::vector<std::string_view> search_fields(std::string_view kind) {
  if (kind == "login") return {"username", "website"};
  if (kind == "apiToken") return {"service", "account", "endpoint"};
  return {};
}

// `Bank  LOGIN` gives `bank` and `login`. A blank query gives no words, and then every item
// matches.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  std::size_t at = 0;
  while (at < query.size()) {
    CodePoint cp = code_point_at(query, at);
    // A size of 0 still steps one byte, or the loop would stay in place.
    const std::size_t width = cp.size == 0 ? 1 : cp.size;
    if (is_unicode_space(cp.value)) {
      if (!word.empty()) words.push_back(to_lower(word));
      word.clear();
    } else {
      word.append(query.substr(at, width));
    }
    at += width;
  }
  if (!word.empty()) words.push_back(to_lower(word));
  return words;
}

}  // namespace

std::optional<std::string> vault_item_site(const Item& item) {
  auto it = item.fields.find(item.kind == "apiToken" ? "endpoint" : "website");
  if (it == item.fields.end()) return std::nullopt;
  return it->second;
}

std::optional<OrderedJson> vault_tool_entry(const Item& item, const std::vector<std::string>& words) {
  std::string values;
  for (auto name : search_fields(item.kind))
    if (auto it = item.fields.find(std::string(name)); it != item.fields.end()) {
      if (!values.empty()) values += ' ';
      values += it->second;
    }
  // Words are matched as substrings, so `ban` finds `Bank`. The caller must pass them lower-cased,
  // as `query_words` does.
  const std::string text = to_lower(item.title + " " + item.kind + " " + values);
  for (const auto& w : words)
    if (text.find(w) == std::string::npos) return std::nullopt;
  OrderedJson entry = OrderedJson::object();
  entry["id"] = item.id;
  entry["kind"] = item.kind;
  entry["title"] = item.title;
  auto site = vault_item_site(item);
  // The `site` member is present in every entry, null when the item has no such field.
  entry["site"] = site ? OrderedJson(*site) : OrderedJson(nullptr);
  return entry;
}

Result<std::string> vault_tool_entries(Vault& vault, std::string_view query) {
  if (auto open = vault.unlock().require_unlocked(); !open) return std::move(open).error();
  auto items = vault.file().load();
  if (!items) return std::move(items).error();
  const auto words = query_words(query);
  OrderedJson list = OrderedJson::array();
  for (const auto& item : *items)
    if (auto entry = vault_tool_entry(item, words)) list.push_back(std::move(*entry));
  OrderedJson out = OrderedJson::object();
  out["items"] = std::move(list);
  return out.dump();
}

}  // namespace qv::vault
