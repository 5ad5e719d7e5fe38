/*
 * Names, reads, writes and removes the credential store entries of channel connections, and reads
 * typed values out of a loaded `ChannelSettings`. Functions that touch the store first build the
 * entry name through `channel_secret_entry` or `legacy_channel_secret_entry`, which refuse a
 * malformed id or key. The key `token` is special: its reads, writes and removals also deal with
 * the older entry. `load_channel_secrets` fills a `ChannelSettings`, and `required_secret`,
 * `config_text` and the other value readers then work on that copy without going back to the
 * store.
 */
#include "app/channels/secrets.h"

#include <cctype>

#include <fmt/format.h>

#include "app/channels/catalog.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/settings/credentials.h"

namespace qv::channels {

namespace {

// The underscore has to stay allowed, since internal keys such as "_ingress" pass through here
// too.
bool is_field_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  // The bytes are taken as `unsigned char` because `std::isalnum` is undefined for negative
  // values, which a plain `char` may hold for text outside ASCII.
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The entry's value: a non-empty text, none when the store says there is none (or keeps
// an empty text), or the store's failure.
Result<std::optional<std::string>> read_entry(const settings::Credentials& credentials, const std::string& name) {
  auto entry = credentials.entry(name);
  if (!entry) return std::move(entry).error();
  auto value = entry->read();
  if (!value) return std::move(value).error();
  // An entry holding an empty text counts as absent, so callers have one case of "no secret" to
  // handle.
  if (!*value || (*value)->empty()) return std::optional<std::string>();
  return std::move(*value);
}

Result<void> write_entry(const settings::Credentials& credentials, const std::string& name, std::string_view value) {
  auto entry = credentials.entry(name);
  if (!entry) return std::move(entry).error();
  return entry->write(value);
}

Result<void> remove_entry(const settings::Credentials& credentials, const std::string& name) {
  auto entry = credentials.entry(name);
  if (!entry) return std::move(entry).error();
  return entry->remove();
}

// The older single entry of a connection's token, which a read still falls back to.
Result<void> remove_legacy_entry(const settings::Credentials& credentials, std::string_view connection_id) {
  auto legacy = legacy_channel_secret_entry(connection_id);
  if (!legacy) return std::move(legacy).error();
  return remove_entry(credentials, *legacy);
}

// Takes the result of a removal that may fail without failing the caller: the failure is logged
// and goes no further.
void log_legacy_left(const Result<void>& removed, std::string_view connection_id) {
  if (!removed)
    append_app_log(fmt::format("the older channel token of {} could not be removed: {}", connection_id,
                               removed.error().message));
}

}  // namespace

// Digits of either case pass. The fixed length also keeps entry names apart: the older name ends
// after the 32 digits, while a newer one goes on with "-" and a key that is not empty.
bool is_connection_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (unsigned char c : id)
    if (!std::isxdigit(c)) return false;
  return true;
}

Result<std::string> channel_secret_entry(std::string_view connection_id, std::string_view key) {
  if (!is_connection_id(connection_id)) return fail(std::string(kInvalidConnectionId));
  if (!is_field_key(key)) return fail(std::string(kInvalidSecretField));
  return "channel-" + std::string(connection_id) + "-" + std::string(key);
}

Result<std::string> legacy_channel_secret_entry(std::string_view connection_id) {
  if (!is_connection_id(connection_id)) return fail(std::string(kInvalidConnectionId));
  return "channel-" + std::string(connection_id);
}

Result<std::optional<std::string>> read_channel_secret_checked(const settings::Credentials& credentials,
                                                               std::string_view connection_id, std::string_view key) {
  auto name = channel_secret_entry(connection_id, key);
  if (!name) return std::move(name).error();
  auto current = read_entry(credentials, *name);
  // A value under the current name wins, and the older entry is not even looked at.
  if (current && *current) return current;
  // The older entry held the token alone, so for another key the result stands as it is, be it
  // "none" or a failure.
  if (key != "token") return current;
  auto legacy_name = legacy_channel_secret_entry(connection_id);
  if (!legacy_name) return std::move(legacy_name).error();
  auto legacy = read_entry(credentials, *legacy_name);
  // With nothing in the older entry, a failed first read is reported as that failure and not as
  // "none". If the first read did say "none", the outcome of the older read is returned, including
  // its failure.
  if (!legacy || !*legacy) return current ? legacy : current;
  // The older entry moves over only when the store said the current one is absent: after a
  // failed read the current entry may well hold a newer token.
  if (current && write_entry(credentials, *name, **legacy))
    log_legacy_left(remove_entry(credentials, *legacy_name), connection_id);
  // The token is returned even if the move did not succeed. The older entry is removed only after
  // the new one was written, so a failed write leaves it for the next read to try again.
  return legacy;
}

std::optional<std::string> read_channel_secret(const settings::Credentials& credentials, std::string_view connection_id,
                                               std::string_view key) {
  auto value = read_channel_secret_checked(credentials, connection_id, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool channel_secret_present(const settings::Credentials& credentials, std::string_view connection_id,
                            std::string_view key) {
  // This is a full read, so asking whether a token is present can also move it over from the older
  // entry.
  return read_channel_secret(credentials, connection_id, key).has_value();
}

Result<void> store_channel_secret(const settings::Credentials& credentials, std::string_view connection_id,
                                  std::string_view key, std::string_view value) {
  // Trimming serves only this test; the value is written with its surrounding spaces.
  // `finish_save` passes values that are already trimmed.
  if (trim(value).empty()) return fail("Enter a channel credential first.");
  auto name = channel_secret_entry(connection_id, key);
  if (!name) return std::move(name).error();
  // Written before the older entry is removed, so a failed write leaves the older token readable.
  if (auto written = write_entry(credentials, *name, value); !written) return written;
  // The new entry is read first; an older one left behind is only logged.
  if (key == "token") log_legacy_left(remove_legacy_entry(credentials, connection_id), connection_id);
  return ok();
}

// If the older entry were left behind, the next read of `token` would find it and write it back
// under the current name, undoing the deletion. That is why a failed removal is returned here,
// where `store_channel_secret` only logs it.
Result<void> delete_channel_secret(const settings::Credentials& credentials, std::string_view connection_id,
                                   std::string_view key) {
  auto name = channel_secret_entry(connection_id, key);
  if (!name) return std::move(name).error();
  if (auto removed = remove_entry(credentials, *name); !removed) return removed;
  // A read falls back to the older entry, so the token is gone only once that is gone too.
  if (key == "token") RETURN_IF_ERROR(remove_legacy_entry(credentials, connection_id));
  return ok();
}

Result<void> delete_channel_secrets(const settings::Credentials& credentials, std::string_view connection_id,
                                    const std::vector<std::string>& keys) {
  for (const auto& key : keys)
    if (auto r = delete_channel_secret(credentials, connection_id, key); !r) return r;
  // Runs whatever `keys` holds, so the older entry goes even when `token` is not listed. When it
  // is listed, this second removal finds nothing and still succeeds.
  auto legacy = legacy_channel_secret_entry(connection_id);
  if (!legacy) return std::move(legacy).error();
  return remove_entry(credentials, *legacy);
}

Result<std::string> ingress_secret(const settings::Credentials& credentials, std::string_view connection_id) {
  // The checked read matters here: if a failed read passed for "none", a new secret would replace
  // one that is still in use.
  auto stored = read_channel_secret_checked(credentials, connection_id, "_ingress");
  if (!stored) return std::move(stored).error();
  if (*stored) return std::move(**stored);
  std::string secret = random_hex(24);
  // A secret that could not be stored is not handed out, since the next call would not find it and
  // would make a different one.
  if (auto r = store_channel_secret(credentials, connection_id, "_ingress", secret); !r) return std::move(r).error();
  return secret;
}

ChannelSettings load_channel_secrets(const settings::Credentials& credentials, std::string_view connection_id,
                                     std::string_view provider, const OrderedJson& config) {
  ChannelSettings out;
  out.provider = std::string(provider);
  out.config = config;
  // An unknown provider has no field list, so the result carries its name and config with no
  // secrets. A secret that cannot be read is left out in the same way as one that is absent.
  if (const auto* p = find_channel_provider(provider))
    for (const auto& key : collect_secret_field_keys(*p))
      if (auto value = read_channel_secret(credentials, connection_id, key))
        out.secrets.emplace(key, std::move(*value));
  return out;
}

Result<std::string> required_secret(const ChannelSettings& settings, std::string_view key) {
  if (auto value = secret_text(settings, key)) return std::move(*value);
  // Stands when the provider is unknown or has no field with this key, which gives "Enter the
  // credential."
  std::string label = "credential";
  if (const auto* p = find_channel_provider(settings.provider))
    for (const auto& f : p->fields)
      if (f.key == key) label = std::string(f.label);
  return fail("Enter the " + label + ".");
}

// Numbers and flags are not converted: a config value of 5 gives none, the text " 5 " gives "5".
std::optional<std::string> config_text(const ChannelSettings& settings, std::string_view key) {
  if (!settings.config.is_object()) return std::nullopt;
  auto it = settings.config.find(key);
  if (it == settings.config.end() || !it->is_string()) return std::nullopt;
  std::string text = trim(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> secret_text(const ChannelSettings& settings, std::string_view key) {
  auto it = settings.secrets.find(std::string(key));
  if (it == settings.secrets.end() || trim(it->second).empty()) return std::nullopt;
  // Unlike `config_text`, this returns the text untrimmed; only the blank test ignores white
  // space.
  return it->second;
}

std::optional<std::uint64_t> config_number(const ChannelSettings& settings, std::string_view key) {
  if (!settings.config.is_object()) return std::nullopt;
  auto it = settings.config.find(key);
  if (it == settings.config.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Unsigned numbers have already returned, so what arrives here is stored as signed and fits
  // `int64_t`.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!it->is_string()) return std::nullopt;
  std::string text = trim(it->get<std::string>());
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, a next digit of 5 gives a limit of 1844674407370955161 and
    // passes; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool config_flag(const ChannelSettings& settings, std::string_view key, bool fallback) {
  if (!settings.config.is_object()) return fallback;
  auto it = settings.config.find(key);
  if (it == settings.config.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return fallback;
  std::string word = to_lower(trim(it->get<std::string>()));
  // A text outside these words is false even when `fallback` is true: "off" and "maybe" both give
  // false. The fallback covers a missing key and values that are neither a bool nor a text, such
  // as the number 1.
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

Result<std::string> photon_sidecar_url(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Photon sidecar address.");
  std::string scheme = "http";
  std::string rest = *url;
  // Without "://" the whole text is taken as host and path under http. The scheme is compared
  // exactly, so "HTTP" in capitals is refused.
  if (auto at = url->find("://"); at != std::string::npos) {
    scheme = url->substr(0, at);
    rest = url->substr(at + 3);
    if (scheme != "http" && scheme != "https") return fail("Enter the sidecar address, like http://127.0.0.1:8789.");
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Reached with nothing left when the text was only a scheme or only slashes. Otherwise just the
  // slashes at the end are gone: "box/api//" keeps "box/api", so a caller can append a path
  // starting with "/".
  if (rest.empty()) return fail("Enter the sidecar address, like http://127.0.0.1:8789.");
  return scheme + "://" + rest;
}

}  // namespace qv::channels
