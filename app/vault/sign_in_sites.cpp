/*
 * Decides which site an address names and which saved logins belong to it, writes typed logins to
 * the vault, and masks recently typed passwords in text. Addresses pass through one `parse`, so
 * hosts are compared in lower case. The functions that read or change the vault pass its unlock
 * gate before loading items. The masking half is separate: `record` adds a secret under a key, and
 * later `hide` calls with the same key replace it, both working on one list under a lock.
 */
#include "app/vault/sign_in_sites.h"

#include <algorithm>

#include "app/core/json.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/url.h"
#include "app/vault/service.h"

namespace qv::vault {

namespace {

// Lower-casing here lets callers compare hosts with plain `==`: `Shop.Example` and `shop.example`
// come out equal.
std::optional<http::Url> parse(std::string_view text) {
  auto url = http::parse_web_url(text);
  if (url) url->host = ascii_lower(url->host);
  return url;
}

// The scheme's default port; none for schemes without one.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<int> effective_port(const http::Url& url) {
  if (url.port) return url.port;
  return default_port(url.scheme);
}

// Removes one prefix only, and only in lower case, so the host must come from `parse`. The result
// points into the caller's string and is valid no longer than that.
std::string_view without_www(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

std::string field_or_empty(const Item& item, const std::string& name) {
  auto it = item.fields.find(name);
  return it == item.fields.end() ? std::string() : it->second;
}

// The search resumes after the inserted text. Otherwise a secret such as `hid` would be found
// again inside "[hidden]" and the loop would not end; an empty `from` would match everywhere,
// hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> sign_in_origin(std::string_view typed) {
  // Typed or pasted: any Unicode white space around it is not part of the address.
  const std::string trimmed = trim(typed);
  if (trimmed.empty() || trimmed.size() > 300) return std::nullopt;
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = parse(text);
  if (!url || url->scheme != "https" || !url->user.empty() || !url->password.empty()) return std::nullopt;
  // The dot rule refuses names such as `localhost`; the colon rule refuses IPv6 addresses, even
  // those with a dotted tail.
  if (url->host.find('.') == std::string::npos || url->host.find(':') != std::string::npos) return std::nullopt;
  std::string origin = "https://" + url->host;
  // Leaving out 443 gives one spelling per origin, while 8443 is kept. Path and query are dropped
  // because only host and port are copied.
  if (url->port && *url->port != 443) origin += ":" + std::to_string(*url->port);
  return origin;
}

std::string site_host(std::string_view address) {
  auto url = parse(address);
  if (!url || url->host.empty()) return {};
  // Brackets keep an IPv6 host apart from its port: `::1` with port 8080 gives `[::1]:8080`.
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->port && url->port != default_port(url->scheme)) host += ":" + std::to_string(*url->port);
  return host;
}

bool login_site_key(std::string_view saved_website, std::string_view address) {
  std::string saved = trim(saved_website);
  if (saved.find("://") == std::string::npos) saved = "https://" + saved;
  auto a = parse(saved);
  auto b = parse(address);
  if (!a || !b) return false;
  if (a->host.empty() != b->host.empty()) return false;
  if (without_www(a->host) != without_www(b->host)) return false;
  if (a->scheme != b->scheme) return false;
  return effective_port(*a) == effective_port(*b);
}

bool login_item_site(std::string_view origin, const Item& item) {
  if (item.kind != "login") return false;
  auto website = item.fields.find("website");
  if (website == item.fields.end() || !login_site_key(website->second, origin)) return false;
  auto password = item.fields.find("password");
  return password != item.fields.end() && !password->second.empty();
}

std::pair<bool, std::vector<SavedLogin>> saved_logins_for_site(Vault& vault, std::string_view origin) {
  // An empty origin still reports whether the vault is locked, with no logins.
  if (origin.empty() || !vault.unlock().is_unlocked()) return {!vault.unlock().is_unlocked(), {}};
  std::vector<SavedLogin> saved;
  // `is_unlocked` above leaves the idle time alone; this call restarts it, so only a lookup for a
  // real origin counts as use.
  if (!vault.unlock().require_unlocked()) return {false, saved};
  auto items = vault.file().load();
  if (!items) return {false, saved};
  // Only id, title and username are copied out; the password is merely tested for being non-empty.
  for (const auto& item : *items)
    if (login_item_site(origin, item)) saved.push_back({item.id, item.title, field_or_empty(item, "username")});
  return {false, saved};
}

Result<void> save_sign_in(Vault& vault, std::string_view origin, std::string_view username, std::string_view password) {
  RETURN_IF_ERROR(vault.unlock().require_unlocked());
  auto items = vault.file().load();
  if (!items) return std::move(items).error();
  // A missing username counts as empty, and usernames must match exactly. A login without a
  // password matches too, so saving fills it in. With several matches the first in stored order is
  // updated.
  auto same = std::find_if(items->begin(), items->end(), [&](const Item& item) {
    auto website = item.fields.find("website");
    return item.kind == "login" && website != item.fields.end() && login_site_key(website->second, origin) &&
           field_or_empty(item, "username") == username;
  });
  Item item;
  if (same != items->end()) {
    // Starting from a copy keeps the item's id, title and other fields; only the three values
    // below are overwritten.
    item = *same;
  } else {
    item.kind = "login";
    auto url = parse(origin);
    item.title = url && !url->host.empty() ? url->host : std::string(origin);
  }
  item.fields["website"] = std::string(origin);
  item.fields["username"] = std::string(username);
  item.fields["password"] = std::string(password);
  auto saved = vault.save(std::move(item));
  if (!saved) return std::move(saved).error();
  return {};
}

// There is no timer: expired entries go at the next `record` or `hide`. An entry is already
// expired at the exact instant of its expiry.
void HiddenSecrets::drop_expired() {
  const auto now = now_();
  std::erase_if(entries_, [now](const Entry& e) { return e.expiry <= now; });
}

void HiddenSecrets::record(std::string_view key, std::string_view secret) {
  MutexLock lock(mu_);
  // Without this sweep an expired copy of the pair would match below and the secret would not be
  // added again.
  drop_expired();
  for (const auto& e : entries_)
    if (e.key == key && e.secret == secret) return;
  entries_.push_back({std::string(key), std::string(secret), now_() + kHiddenSecretLifetime});
}

std::string HiddenSecrets::hide(std::string_view key, std::string text) {
  MutexLock lock(mu_);
  drop_expired();
  for (const auto& e : entries_) {
    if (e.key != key || e.secret.empty()) continue;
    replace_all(text, e.secret, "[hidden]");
    // The secret as it looks inside JSON text: `a"b` is also searched for as `a\"b`. The `substr`
    // cuts off the surrounding quotes, and the `replace` handler keeps `dump` from throwing on
    // invalid UTF-8.
    std::string escaped = Json(e.secret).dump(-1, ' ', false, Json::error_handler_t::replace);
    replace_all(text, std::string_view(escaped).substr(1, escaped.size() - 2), "[hidden]");
  }
  return text;
}

// Built on first use, which C++ makes thread-safe for a local static.
HiddenSecrets& program_hidden_secrets() {
  static HiddenSecrets secrets;
  return secrets;
}

std::string hide_secret_values(std::string_view key, std::string text) {
  return program_hidden_secrets().hide(key, std::move(text));
}

}  // namespace qv::vault
