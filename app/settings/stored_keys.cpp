/*
 * Decides which key names may be stored, reads and writes them through the credential store, and
 * builds the list of what is stored. Reads and changes by name pass `accepts` first; the older
 * entry names are then reached directly through `credentials_`, because not all of them are
 * accepted names. `overview` finds provider and other keys through `get`, and asks the installed
 * sources about connectors and channels. The two mutexes are independent: one guards the source
 * pointers, the other serialises creation of the host identity.
 */
#include "app/settings/stored_keys.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/settings/secrets.h"

namespace qv::settings {

// ---- stored keys ----

namespace {

void log_key_left(std::string_view name, const std::string& error) {
  log_line("ui  the stored key {} could not be removed: {}", name, error);
}

}  // namespace

const std::array<std::string_view, 7> STORED_KEY_NAMES = {
    "gif-giphy", "anthropic-api-key", "instabox-api-key", "daytona-api-key", "elevenlabs-api-key",
    "hub-device-token", "hub-session"};

// "anthropic-api-key" is also an accepted name of its own, so removing "provider-anthropic"
// removes that entry too. The other two older names are not accepted and are reached only through
// this mapping.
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

// Accepts a fixed name, or "provider-" followed by a known id: "provider-openai" gives "openai",
// which must then be in `providers_`. "typesafe" and "custom" pass without a row.
bool StoredKeys::accepts(std::string_view name) const {
  for (auto known : STORED_KEY_NAMES)
    if (known == name) return true;
  if (name.size() < 9 || !name.starts_with("provider-")) return false;
  std::string_view id = name.substr(9);
  if (id == "typesafe") return true;
  // Tested before the table, so an account provider is refused even if `providers_` has a row for
  // it.
  if (is_account_provider(id)) return false;
  if (id == "custom") return true;
  return std::any_of(providers_.begin(), providers_.end(), [&](const ProviderKeyRow& row) { return row.id == id; });
}

// Folds four cases into none: no entry, a failed read, nothing stored and an empty string. It does
// not check `accepts`, so callers do that or pass a mapped older name.
std::optional<std::string> StoredKeys::read_non_empty(std::string_view name) const {
  auto entry = credentials_.entry(name);
  if (!entry) return std::nullopt;
  auto value = entry->read();
  if (!value || !value->has_value() || (*value)->empty()) return std::nullopt;
  return **value;
}

std::optional<CredentialEntry> StoredKeys::entry(std::string_view name) const {
  if (!accepts(name)) return std::nullopt;
  auto entry = credentials_.entry(name);
  if (!entry) return std::nullopt;
  return std::move(entry).value();
}

void StoredKeys::remove_older_entry(std::string_view name) const {
  auto older = stored_key_entry_name(name);
  if (!older) return;
  auto old_entry = credentials_.entry(*older);
  auto removed = old_entry ? old_entry->remove() : Result<void>(std::move(old_entry).error());
  if (!removed) log_key_left(*older, removed.error().message);
}

std::optional<std::string> StoredKeys::get(std::string_view name) const {
  if (!accepts(name)) return std::nullopt;
  if (auto v = read_non_empty(name)) return v;
  // Reached only when the current name yields nothing, so a value under the current name hides an
  // older one.
  if (auto older = stored_key_entry_name(name)) return read_non_empty(*older);
  return std::nullopt;
}

// Clearing through an empty value differs from `clear`: a failed removal is logged and the older
// entry is still tried, whereas `clear` returns the error and leaves the older entry alone.
Result<void> StoredKeys::set(std::string_view name, std::string_view value) const {
  auto entry = this->entry(name);
  if (!entry) return fail(fmt::format("unknown key {}", name));
  // The older entry may stay after a write, since `get` prefers the current name.
  if (!value.empty()) return entry->write(value);
  // The reply stays a success, but a key left behind is still read: the log says so.
  if (auto removed = entry->remove(); !removed) log_key_left(name, removed.error().message);
  // Without this, `get` would fall back to the older entry and the cleared key would seem to
  // return.
  remove_older_entry(name);
  return ok();
}

Result<void> StoredKeys::clear(std::string_view name) const {
  auto entry = this->entry(name);
  if (!entry) return fail(fmt::format("unknown key {}", name));
  if (auto r = entry->remove(); !r) return r;
  remove_older_entry(name);
  return ok();
}

Result<std::string> StoredKeys::host_id() {
  // Covers both the read and the write; otherwise two first calls could each find nothing and
  // return different identities.
  qv::MutexLock lock(host_mu_);
  auto entry = credentials_.entry("oauth-host-id");
  if (!entry) return std::move(entry).error();
  auto value = entry->read();
  if (value && value->has_value()) return **value;
  std::string id = "urn:uuid:" + random_uuid_v4();
  if (auto w = entry->write(id); !w) return std::move(w).error();
  return id;
}

// ---- overview ----

OrderedJson stored_key_info_to_json(const StoredKeyInfo& info, std::string_view place) {
  // Stays JSON null when the window cannot remove the key. Otherwise the target's member name
  // depends on the kind: {"kind":"secret","key":...}, but {"kind":"channel","id":...}.
  OrderedJson removal = nullptr;
  if (info.removal) {
    removal = OrderedJson{{"kind", info.removal->kind}};
    removal[info.removal->kind == "secret" ? "key" : "id"] = info.removal->key;
  }
  return OrderedJson{{"id", info.id},  {"group", info.group},         {"name", info.name}, {"kinds", info.kinds},
                     {"place", place}, {"reference", info.reference}, {"removal", removal}};
}

void StoredKeys::set_connector_source(const ConnectorKeySource* source) {
  qv::MutexLock lock(sources_mu_);
  sources_.connectors = source;
}

void StoredKeys::set_channel_source(const ChannelKeySource* source) {
  qv::MutexLock lock(sources_mu_);
  sources_.channels = source;
}

std::vector<StoredKeyInfo> StoredKeys::overview() const {
  std::vector<StoredKeyInfo> out;
  // `key` is copied rather than moved because it serves as both the row's id and the removal
  // target.
  auto secret_line = [](std::string key, std::string group, std::string name, std::string kind, bool reference) {
    return StoredKeyInfo{key, std::move(group), std::move(name), {std::move(kind)}, reference,
                         StoredKeyRemoval{"secret", key}};
  };

  std::vector<std::pair<std::string, std::string>> providers_listed;
  for (const auto& row : providers_)
    if (row.listed) providers_listed.emplace_back(row.id, row.name);
  // Appended after the table rows, so the custom gateway comes last in its group.
  providers_listed.emplace_back("custom", "Custom gateway");
  for (const auto& [id, name] : providers_listed) {
    std::string key = "provider-" + id;
    if (auto value = get(key)) out.push_back(secret_line(key, "providers", name, "API key", is_op_reference(*value)));
  }

  StoredKeySources sources;
  {
    // Only the pointers are copied under the lock; the sources are then called without it, so a
    // slow one does not hold up the setters.
    qv::MutexLock lock(sources_mu_);
    sources = sources_;
  }
  if (sources.connectors != nullptr) {
    if (auto connectors = sources.connectors->connector_keys()) {
      for (const auto& c : *connectors) {
        std::string name = c.name.empty() ? "App" : c.name;
        // A connector gives either a key row or a sign-in row, depending on `oauth`, and may add a
        // server-credentials row as well.
        if (!c.oauth && c.key)
          out.push_back({"connector-" + c.id, "apps", name, {"Key or token"}, is_op_reference(*c.key),
                         StoredKeyRemoval{"connectorKey", c.id}});
        if (c.oauth && c.oauth_fresh)
          out.push_back({"connector-oauth-" + c.id, "apps", name, {"Sign-in"}, false,
                         StoredKeyRemoval{"connectorOauth", c.id}});
        // "{}" is an empty set of secret values, so it counts as nothing stored. The row carries
        // no removal.
        if (c.mcp_secret && !c.mcp_secret->empty() && *c.mcp_secret != "{}")
          out.push_back({"connector-mcp-" + c.id, "apps", name, {"Server credentials"}, false, std::nullopt});
      }
    }
  }
  if (sources.channels != nullptr) {
    if (auto channels = sources.channels->channel_keys()) {
      for (const auto& ch : *channels) {
        if (ch.secret_labels.empty()) continue;
        std::string label = ch.provider_label.value_or("Channel");
        std::string trimmed = trim(ch.name);
        // Name "Ops" with label "Chat" reads "Ops · Chat"; a blank name, or one equal to the
        // label, reads just "Chat".
        std::string name = trimmed.empty() || ch.name == label ? label : fmt::format("{} · {}", ch.name, label);
        std::vector<std::string> kinds;
        // A secret's own label is used only when the provider is known too; otherwise the kind
        // reads "Token".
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
