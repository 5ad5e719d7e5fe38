#pragma once
// The secrets of channel connections in the credential store, one entry per secret field
// ("channel-{connection id}-{field key}"), with the older single entry of a connection
// ("channel-{connection id}", once its `token`) moved over when read. Also `ChannelSettings`,
// what an adapter reads its settings from, and the readers of its values.
//
// No secret value is logged or handed to a window; the front end only learns which keys
// are present.
//
// Each function is given the credential store (`ChannelsState::credentials` in the
// program).
//
// Thread safety: every function may be called from any thread; the credential store is
// safe to share.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::settings {
class Credentials;
}

namespace qv::channels {

inline constexpr std::string_view kInvalidConnectionId = "Invalid channel connection ID.";
inline constexpr std::string_view kInvalidSecretField = "Invalid channel credential field.";

// The secrets a connection keeps besides its catalogue fields: its webhook secret, a
// session an adapter obtained, and a refresh token.
inline constexpr std::array<std::string_view, 3> INTERNAL_SECRET_KEYS{"_ingress", "_session", "_refresh"};

// Exactly 32 hexadecimal digits.
bool is_connection_id(std::string_view id);

// "channel-{id}-{key}", or the refusal of a malformed id or key (the id is checked first).
Result<std::string> channel_secret_entry(std::string_view connection_id, std::string_view key);
// "channel-{id}", the older single entry.
Result<std::string> legacy_channel_secret_entry(std::string_view connection_id);

// The stored non-empty value, or none; every failure reads as none.
std::optional<std::string> read_channel_secret(const settings::Credentials& credentials, std::string_view connection_id,
                                               std::string_view key);
// The same, but a store that cannot answer is a failure rather than "no secret": for callers
// that would create a secret when there is none.
Result<std::optional<std::string>> read_channel_secret_checked(const settings::Credentials& credentials,
                                                               std::string_view connection_id, std::string_view key);
bool channel_secret_present(const settings::Credentials& credentials, std::string_view connection_id,
                            std::string_view key);

// Stores `value` as given; a value of only white space is refused.
Result<void> store_channel_secret(const settings::Credentials& credentials, std::string_view connection_id,
                                  std::string_view key, std::string_view value);
// Removing an absent secret succeeds.
Result<void> delete_channel_secret(const settings::Credentials& credentials, std::string_view connection_id,
                                   std::string_view key);
// Each key in turn (the first failure stops), then the older single entry.
Result<void> delete_channel_secrets(const settings::Credentials& credentials, std::string_view connection_id,
                                    const std::vector<std::string>& keys);

// The connection's webhook secret, 48 hexadecimal digits made and stored on first use. A
// new one is made only when the store says there is none.
Result<std::string> ingress_secret(const settings::Credentials& credentials, std::string_view connection_id);

// What an adapter reads: the provider, the plain settings and the secrets that are present.
struct ChannelSettings {
  std::string provider;
  OrderedJson config = OrderedJson::object();
  std::map<std::string, std::string> secrets;
};

// The provider's secret fields read for the connection (none for an unknown provider).
ChannelSettings load_channel_secrets(const settings::Credentials& credentials, std::string_view connection_id,
                                     std::string_view provider, const OrderedJson& config);

// The secret, or "Enter the {label}." with its catalogue label ("credential" when unknown).
Result<std::string> required_secret(const ChannelSettings& settings, std::string_view key);

// The trimmed text of a string setting; none when missing, not a string or blank.
std::optional<std::string> config_text(const ChannelSettings& settings, std::string_view key);
// The secret as stored; none when missing or blank.
std::optional<std::string> secret_text(const ChannelSettings& settings, std::string_view key);
// A non-negative JSON integer, or a text of decimal digits with an optional leading '+'.
std::optional<std::uint64_t> config_number(const ChannelSettings& settings, std::string_view key);
// A JSON bool, or a text that is "1", "on", "yes" or "true" (trimmed, any case); else `fallback`.
bool config_flag(const ChannelSettings& settings, std::string_view key, bool fallback);

// The Photon sidecar's base address from `url`.
Result<std::string> photon_sidecar_url(const ChannelSettings& settings);

}  // namespace qv::channels
