#pragma once
// The settings checks of messengers whose service has one fixed address: Telegram (getMe),
// Discord (the bot's own user), Slack (auth.test), Twitch (its token validation) and Twilio's
// SMS and voice calls (the account, then its number), each through the one call form its
// adapter uses. `options` only differ in tests, which serve the real host names from loopback.
//
// Thread safety: the checks keep no state; each runs inside its save task.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/telegram/bot_api.h"
#include "app/channels/twilio/client.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels {

// One Bot API call; the envelope's `result` on success.
Task<Result<OrderedJson>> telegram_request(std::string token, std::string method, OrderedJson body,
                                           http::HttpClientOptions options = {});
// A failed Discord call: its sentence, and Discord's HTTP status when it answered (0 when it
// did not).
struct DiscordError : Error {
  int status = 0;
  DiscordError() = default;
  explicit DiscordError(std::string message, int status_code = 0) : Error(std::move(message)), status(status_code) {}
};

// One REST call under /api/v10 with the bot token; the answer's JSON (null when none).
Task<Result<Json>> discord_request(std::string method, std::string path, std::string token,
                                   std::chrono::milliseconds limit, http::HttpClientOptions options = {});
// The same with a JSON body.
Task<Result<Json, DiscordError>> discord_request_with_body(std::string method, std::string path, std::string token,
                                                           std::chrono::milliseconds limit,
                                                           http::HttpClientOptions options, Json body);
// Slack's auth.test: the bot's own user id.
Task<Result<std::string>> slack_auth_test(std::string token, http::HttpClientOptions options = {});

Task<Result<void>> check_telegram_settings(ChannelSettings settings, http::HttpClientOptions options = {});
// The same check against the Bot API at `api` (the Telegram channel registers this one).
Task<Result<void>> check_telegram_settings_at(ChannelSettings settings, telegram::TelegramApi api);
Task<Result<void>> check_discord_settings(ChannelSettings settings, http::HttpClientOptions options = {});
Task<Result<void>> check_slack_settings(ChannelSettings settings, http::HttpClientOptions options = {});

// An access token trimmed, without a leading "oauth:" in any letter case.
std::string twitch_token(std::string_view text);
// The token validated by Twitch's identity service, and it must belong to the bot's login.
Task<Result<void>> check_twitch_settings(ChannelSettings settings, http::HttpClientOptions options = {});

// SMS and voice calls: the settings, then the account and its number at Twilio.
Task<Result<void>> check_twilio_settings(ChannelSettings settings, bool voice, http::HttpClientOptions options = {});

Result<void> add_cloud_probes(ChannelsState& state);

}  // namespace qv::channels
