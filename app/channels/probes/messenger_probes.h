#pragma once
// The settings checks of messenger connections whose service answers at an address the
// person gives: Mattermost (the bot's own user), Matrix (whoami), the signal-cli daemon (its
// check), WAHA (the session's record), BlueBubbles (ping), IRC (a whole registration, then
// QUIT) and e-mail (the IMAP sign-in, then LOGOUT). Each reads its fields, asks the service
// once and turns the answer into pass or one sentence; nothing read is kept.
//
// Thread safety: the checks keep no state; each runs inside its save task.

#include <chrono>
#include <string>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

// The server address without trailing '/' and without a trailing "/api/v4"; refused without
// http(s):// and a host after it.
Result<std::string> mattermost_settings(const ChannelSettings& settings);
// The homeserver address without trailing '/'.
Result<std::string> matrix_homeserver(const ChannelSettings& settings);
// The daemon's address without trailing '/', "http://" put in front unless it begins with
// "http://" or "https://" as written.
Result<std::string> signal_daemon_url(const ChannelSettings& settings);
// WAHA's base address: "http" or "https" (as written; "http" when there is no "://"), then
// what follows, a path included, without trailing '/'.
Result<std::string> whatsapp_base_url(const ChannelSettings& settings);
// The WAHA session, "default" when none is named.
std::string whatsapp_session_name(const ChannelSettings& settings);
// server + "/api/v1/" + path, with the password as the `password` query value.
std::string bluebubbles_url(std::string_view server, std::string_view path, std::string_view password);

Task<Result<void>> check_mattermost_settings(ChannelSettings settings);
Task<Result<void>> check_matrix_settings(ChannelSettings settings);
Task<Result<void>> check_signal_settings(ChannelSettings settings);
Task<Result<void>> check_whatsapp_settings(ChannelSettings settings);
Task<Result<void>> check_bluebubbles_settings(ChannelSettings settings);
// Registers with the IRC server and says QUIT.
Task<Result<void>> check_irc_settings(ChannelSettings settings);
inline constexpr std::chrono::milliseconds kEmailCheckLimit{15'000};
// Signs in to the IMAP server within `limit` (connect and TLS included) and says LOGOUT.
Task<Result<void>> check_email_settings(ChannelSettings settings, std::chrono::milliseconds limit = kEmailCheckLimit);

Result<void> add_messenger_probes(ChannelsState& state);

}  // namespace qv::channels
