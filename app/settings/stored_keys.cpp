#include "app/settings/stored_keys.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/platform/credentials.h"
#include "app/settings/secrets.h"

namespace qv::settings {

namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<platform::CredentialStore>& installed_store() {
  static std::shared_ptr<platform::CredentialStore> store;
  return store;
}

// UTF-16 units of one code point starting with lead byte `c`.
std::size_t utf16_units(unsigned char c) { return c >= 0xF0 ? 2 : 1; }
std::size_t utf8_len(unsigned char c) { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

std::vector<std::string_view> split_parts(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0, units = 0, i = 0;
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    std::size_t add = utf16_units(c);
    if (units + add > kSecretPartUnits) {
      parts.push_back(value.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += add;
    i += std::min(utf8_len(c), value.size() - i);
  }
  parts.push_back(value.substr(start));
  return parts;
}

std::size_t total_units(std::string_view value) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    units += utf16_units(c);
    i += utf8_len(c);
  }
  return units;
}

std::optional<std::size_t> parse_count(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::string part_name(std::string_view name, std::size_t n) { return fmt::format("{}-{}", name, n); }
std::string count_name(std::string_view name) { return fmt::format("{}-parts", name); }

// The part count recorded for `name`, 0 when there is none (or it cannot be read).
std::size_t recorded_parts(std::string_view name) {
  auto entry = credential_entry(count_name(name));
  if (!entry) return 0;
  auto text = entry->read();
  if (!text || !text->has_value()) return 0;
  return parse_count(**text).value_or(0);
}

// Removes parts `from`..`through`, then any further ones up to the first that is absent, so
// a damaged set (a part missing in the middle) is still cleared.
void remove_parts(std::string_view name, std::size_t from, std::size_t through) {
  for (std::size_t n = from;; ++n) {
    auto entry = credential_entry(part_name(name, n));
    if (!entry) return;
    if (n > through) {
      auto there = entry->read();
      if (!there || !there->has_value()) return;
    }
    (void)entry->remove();
  }
}

std::optional<std::string> read_non_empty(std::string_view name) {
  auto entry = credential_entry(name);
  if (!entry) return std::nullopt;
  auto value = entry->read();
  if (!value || !value->has_value() || (*value)->empty()) return std::nullopt;
  return **value;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace

void install_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  std::lock_guard lock(store_mutex());
  installed_store() = std::move(store);
}

CredentialEntry::CredentialEntry(std::shared_ptr<platform::CredentialStore> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

Result<std::optional<std::string>> CredentialEntry::read() const { return store_->read(name_); }
Result<void> CredentialEntry::write(std::string_view secret) const { return store_->write(name_, secret); }
Result<void> CredentialEntry::remove() const { return store_->remove(name_); }

std::string credential_place() {
  std::lock_guard lock(store_mutex());
  return installed_store() ? std::string(installed_store()->place()) : std::string(platform::kMemoryPlace);
}

Result<CredentialEntry> credential_entry(std::string_view name) {
  std::shared_ptr<platform::CredentialStore> store;
  {
    std::lock_guard lock(store_mutex());
    store = installed_store();
  }
  if (!store) return fail("The credential store is not available.");
  return CredentialEntry(std::move(store), std::string(name));
}

// ---- split secrets ----

Result<void> write_split_secret(std::string_view name, std::string_view value) {
  auto whole = credential_entry(name);
  if (!whole) return std::move(whole).error();
  auto count = credential_entry(count_name(name));
  if (!count) return std::move(count).error();
  const std::size_t old_parts = recorded_parts(name);
  if (total_units(value) <= kSecretPartUnits) {
    if (auto w = whole->write(value); !w) return w;
    (void)count->remove();
    remove_parts(name, 1, old_parts);
    return ok();
  }
  auto parts = split_parts(value);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    auto part = credential_entry(part_name(name, n + 1));
    if (!part) return std::move(part).error();
    if (auto w = part->write(parts[n]); !w) return w;
  }
  // The count entry makes the new parts the value; what follows only tidies up.
  if (auto w = count->write(std::to_string(parts.size())); !w) return w;
  (void)whole->remove();
  remove_parts(name, parts.size() + 1, old_parts);
  return ok();
}

Result<std::optional<std::string>> read_split_secret(std::string_view name) {
  auto count_entry = credential_entry(count_name(name));
  if (!count_entry) return std::move(count_entry).error();
  auto count_text = count_entry->read();
  if (!count_text) return std::move(count_text).error();
  if (!count_text->has_value()) {
    auto whole = credential_entry(name);
    if (!whole) return std::move(whole).error();
    return whole->read();
  }
  auto count = parse_count(**count_text);
  if (!count || *count == 0) return fail(fmt::format("The stored secret {} is damaged.", name));
  std::string value;
  for (std::size_t n = 1; n <= *count; ++n) {
    auto part = credential_entry(part_name(name, n));
    if (!part) return std::move(part).error();
    auto text = part->read();
    if (!text) return std::move(text).error();
    if (!text->has_value()) return fail(fmt::format("The stored secret {} is damaged.", name));
    value += **text;
  }
  return std::optional<std::string>(std::move(value));
}

Result<void> remove_split_secret(std::string_view name) {
  auto count = credential_entry(count_name(name));
  if (!count) return std::move(count).error();
  const std::size_t old_parts = recorded_parts(name);
  if (auto r = count->remove(); !r) return r;
  remove_parts(name, 1, old_parts);
  auto whole = credential_entry(name);
  if (!whole) return std::move(whole).error();
  return whole->remove();
}

// ---- stored keys ----

const std::array<std::string_view, 7> STORED_KEY_NAMES = {
    "gif-giphy", "anthropic-api-key", "instabox-api-key", "daytona-api-key", "elevenlabs-api-key",
    "hub-device-token", "hub-session"};

std::optional<std::string_view> stored_key_entry_name(std::string_view name) {
  if (name == "provider-anthropic") return "anthropic-api-key";
  if (name == "provider-openai") return "openai-api-key";
  if (name == "provider-google") return "google-api-key";
  return std::nullopt;
}

bool is_account_provider(std::string_view id) {
  for (std::string_view p : {"cursor", "openai-codex", "google-antigravity", "muse-code", "xai-oauth", "kimi-code",
                             "github-copilot", "google-gemini-cli"})
    if (p == id) return true;
  return false;
}

bool StoredKeys::accepts(std::string_view name) const {
  for (auto known : STORED_KEY_NAMES)
    if (known == name) return true;
  if (name.size() < 9 || !name.starts_with("provider-")) return false;
  std::string_view id = name.substr(9);
  if (id == "typesafe") return true;
  if (is_account_provider(id)) return false;
  if (id == "custom") return true;
  return std::any_of(providers_.begin(), providers_.end(), [&](const ProviderKeyRow& row) { return row.id == id; });
}

std::optional<CredentialEntry> StoredKeys::entry(std::string_view name) const {
  if (!accepts(name)) return std::nullopt;
  auto entry = credential_entry(name);
  if (!entry) return std::nullopt;
  return std::move(entry).value();
}

std::optional<std::string> StoredKeys::get(std::string_view name) const {
  if (!accepts(name)) return std::nullopt;
  if (auto v = read_non_empty(name)) return v;
  if (auto older = stored_key_entry_name(name)) return read_non_empty(*older);
  return std::nullopt;
}

Result<void> StoredKeys::set(std::string_view name, std::string_view value) const {
  auto entry = this->entry(name);
  if (!entry) return fail(fmt::format("unknown key {}", name));
  if (!value.empty()) return entry->write(value);
  (void)entry->remove();
  if (auto older = stored_key_entry_name(name))
    if (auto old_entry = credential_entry(*older)) (void)old_entry->remove();
  return ok();
}

Result<void> StoredKeys::clear(std::string_view name) const {
  auto entry = this->entry(name);
  if (!entry) return fail(fmt::format("unknown key {}", name));
  if (auto r = entry->remove(); !r) return r;
  if (auto older = stored_key_entry_name(name))
    if (auto old_entry = credential_entry(*older)) (void)old_entry->remove();
  return ok();
}

Result<std::string> StoredKeys::host_id() {
  std::lock_guard lock(host_mu_);
  auto entry = credential_entry("oauth-host-id");
  if (!entry) return std::move(entry).error();
  auto value = entry->read();
  if (value && value->has_value()) return **value;
  std::string id = "urn:uuid:" + uuid_v4();
  if (auto w = entry->write(id); !w) return std::move(w).error();
  return id;
}

// ---- overview ----

OrderedJson stored_key_info_to_json(const StoredKeyInfo& info) {
  OrderedJson removal = nullptr;
  if (info.removal) {
    removal = OrderedJson{{"kind", info.removal->kind}};
    removal[info.removal->kind == "secret" ? "key" : "id"] = info.removal->key;
  }
  return OrderedJson{{"id", info.id},       {"group", info.group},         {"name", info.name},
                     {"kinds", info.kinds}, {"place", credential_place()}, {"reference", info.reference},
                     {"removal", removal}};
}

void StoredKeys::set_sources(StoredKeySources sources) {
  std::lock_guard lock(sources_mu_);
  sources_ = std::move(sources);
}

std::vector<StoredKeyInfo> StoredKeys::overview() const {
  std::vector<StoredKeyInfo> out;
  auto secret_line = [](std::string key, std::string group, std::string name, std::string kind, bool reference) {
    return StoredKeyInfo{key, std::move(group), std::move(name), {std::move(kind)}, reference,
                         StoredKeyRemoval{"secret", key}};
  };

  std::vector<std::pair<std::string, std::string>> providers_listed;
  for (const auto& row : providers_)
    if (row.listed) providers_listed.emplace_back(row.id, row.name);
  providers_listed.emplace_back("custom", "Custom gateway");
  for (const auto& [id, name] : providers_listed) {
    std::string key = "provider-" + id;
    if (auto value = get(key)) out.push_back(secret_line(key, "providers", name, "API key", is_op_reference(*value)));
  }

  StoredKeySources sources;
  {
    std::lock_guard lock(sources_mu_);
    sources = sources_;
  }
  if (sources.connectors) {
    if (auto connectors = sources.connectors()) {
      for (const auto& c : *connectors) {
        std::string name = c.name.empty() ? "App" : c.name;
        if (!c.oauth && c.key)
          out.push_back({"connector-" + c.id, "apps", name, {"Key or token"}, is_op_reference(*c.key),
                         StoredKeyRemoval{"connectorKey", c.id}});
        if (c.oauth && c.oauth_fresh)
          out.push_back({"connector-oauth-" + c.id, "apps", name, {"Sign-in"}, false,
                         StoredKeyRemoval{"connectorOauth", c.id}});
        if (c.mcp_secret && !c.mcp_secret->empty() && *c.mcp_secret != "{}")
          out.push_back({"connector-mcp-" + c.id, "apps", name, {"Server credentials"}, false, std::nullopt});
      }
    }
  }
  if (sources.channels) {
    if (auto channels = sources.channels()) {
      for (const auto& ch : *channels) {
        if (ch.secret_labels.empty()) continue;
        std::string label = ch.provider_label.value_or("Channel");
        std::string trimmed = trim(ch.name);
        std::string name = trimmed.empty() || ch.name == label ? label : fmt::format("{} · {}", ch.name, label);
        std::vector<std::string> kinds;
        for (const auto& l : ch.secret_labels) kinds.push_back(ch.provider_label && l ? *l : std::string("Token"));
        out.push_back({"channel-" + ch.id, "channels", name, kinds, false, StoredKeyRemoval{"channel", ch.id}});
      }
    }
  }

  struct Other {
    std::string_view key, name, kind;
  };
  for (const auto& o : {Other{"gif-giphy", "GIPHY", "API key"}, Other{"elevenlabs-api-key", "ElevenLabs", "API key"},
                        Other{"instabox-api-key", "Instabox", "API key"}, Other{"daytona-api-key", "Daytona", "API key"},
                        Other{"hub-device-token", "Team server", "This computer's sign-in"}})
    if (get(o.key))
      out.push_back(secret_line(std::string(o.key), "other", std::string(o.name), std::string(o.kind), false));
  return out;
}

}  // namespace qv::settings
