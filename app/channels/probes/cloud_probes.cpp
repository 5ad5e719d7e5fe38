/*
 * Verifies the credentials of Telegram, Discord, Slack, Twitch and Twilio connections with one or
 * two live requests each, and holds request helpers for the first three. The helpers turn
 * transport failures, HTTP statuses and odd bodies into one error sentence, so the checks only
 * pass it on or test the parsed answer. Field and shape checks run before the first request. The
 * final function registers five probes; the Twilio check serves two of them, told apart by a flag.
 */
#include "app/channels/probes/cloud_probes.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/channels/net/http_call.h"
#include "app/channels/settings_check.h"
#include "app/channels/telegram/bot_api.h"
#include "app/core/base64.h"
#include "app/http/url.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDiscordBase = "https://discord.com/api/v10";
constexpr std::string_view kSlackBase = "https://slack.com/api/";
constexpr std::string_view kTwitchValidate = "https://id.twitch.tv/oauth2/validate";
constexpr std::size_t kShownChars = 160;

std::string status_line(int status) { return http_status_line(status, "<unknown status code>"); }

// A token is digits, a colon, then letters, digits, `-` or `_`, with neither half empty:
// `123:ab_C` passes, `123:` and `x1:ab` do not. The split is at the first colon, so a second one
// fails the secret half. `has_colon` is set on each path, and the caller chooses its advice by it.
bool telegram_token_shape(std::string_view token, bool& has_colon) {
  const auto colon = token.find(':');
  has_colon = colon != std::string_view::npos;
  if (!has_colon) return false;
  const std::string_view id = token.substr(0, colon), secret = token.substr(colon + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto secret_char = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  };
  return !id.empty() && std::all_of(id.begin(), id.end(), digit) && !secret.empty() &&
         std::all_of(secret.begin(), secret.end(), secret_char);
}

}  // namespace

Task<Result<OrderedJson>> telegram_request(std::string token, std::string method, OrderedJson body,
                                           http::HttpClientOptions options) {
  const telegram::TelegramApi api{.base = std::string(telegram::kTelegramApiBase), .options = std::move(options)};
  // Picks the overload whose first argument is a TelegramApi, so this does not call itself.
  auto answer = co_await telegram_request(api, std::move(token), std::move(method), std::move(body));
  if (!answer) co_return Error(std::move(answer).error());
  co_return std::move(*answer);
}

Task<Result<Json>> discord_request(std::string method, std::string path, std::string token,
                                   std::chrono::milliseconds limit, http::HttpClientOptions options) {
  // A null value tells the shared function to send no body and no Content-Type.
  Json none;
  co_return co_await discord_request_with_body(std::move(method), std::move(path), std::move(token), limit,
                                               std::move(options), std::move(none));
}

// The Discord requests here all go through this function. When Discord answered with a failure,
// the error carries the HTTP status beside the text, so a caller can tell cases apart without
// reading the sentence.
Task<Result<Json, DiscordError>> discord_request_with_body(std::string method, std::string path, std::string token,
                                                           std::chrono::milliseconds limit,
                                                           http::HttpClientOptions options, Json body_json) {
  http::HttpRequest request{.method = std::move(method), .url = std::string(kDiscordBase) + path};
  request.headers.push_back({"Authorization", fmt::format("Bot {}", token)});
  if (!body_json.is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body_json.dump();
  }
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return DiscordError(http::unreachable("Could not reach Discord.", answer));
  const Json body = parse_json_or_discarded(answer->body);
  // An empty or unreadable body becomes null rather than an error, so a success without content,
  // such as a 204, still counts as success. Callers that need fields must test the value.
  const Json value = body.is_discarded() ? Json(nullptr) : body;
  if (http_success(answer->status)) co_return value;
  if (answer->status == 401) co_return DiscordError(fmt::format("{} token.", "Discord rejected this bot"), 401);
  std::string message;
  // `contains` comes before `[]` because a const object must not be indexed with a missing key.
  // Without a text in `message`, a piece of the raw body is shown instead, cut by `kShownChars`.
  if (value.is_object() && value.contains("message") && value["message"].is_string())
    message = value["message"].get<std::string>();
  else
    message = cut_chars(trim(lossy_utf8(answer->body)), kShownChars);
  // Covers an empty body and a blank `message`, so that the sentence does not end right after the
  // colon.
  if (trim(message).empty()) message = "request failed";
  co_return DiscordError(fmt::format("Discord {}: {}", status_line(answer->status), message), answer->status);
}

Task<Result<std::string>> slack_auth_test(std::string token, http::HttpClientOptions options) {
  const std::string method = "auth.test";
  http::HttpRequest request{.method = "POST", .url = std::string(kSlackBase) + method};
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(http::unreachable(fmt::format("Could not reach Slack ({}).", method), answer));
  const Json body = parse_json_or_discarded(answer->body);
  // Tested before the status, so an HTML error page is reported as invalid JSON and not by its
  // HTTP number.
  if (body.is_discarded()) co_return fail(fmt::format("Slack returned invalid JSON from {}.", method));
  if (!http_success(answer->status))
    co_return fail(fmt::format("Slack {} failed with HTTP {}.", method, status_line(answer->status)));
  // Slack reports a refused token with HTTP 200 and `ok` false, so the status alone does not
  // decide. The comparison wants a JSON true; the text "true" falls through to the error.
  if (body.is_object() && body.contains("ok") && body["ok"] == true) {
    if (body.contains("user_id") && body["user_id"].is_string()) co_return body["user_id"].get<std::string>();
    co_return fail("Slack did not report the bot's own user id.");
  }
  // With {"ok":false,"error":"invalid_auth"} the code is `invalid_auth`; when `error` is missing
  // or not text it is `unknown_error`.
  const std::string code = body.is_object() && body.contains("error") && body["error"].is_string()
                               ? body["error"].get<std::string>()
                               : "unknown_error";
  co_return fail(fmt::format("{} {}.", "Slack rejected this bot token:", code));
}

Task<Result<void>> check_telegram_settings(ChannelSettings settings, http::HttpClientOptions options) {
  const telegram::TelegramApi api{.base = std::string(telegram::kTelegramApiBase), .options = std::move(options)};
  co_return co_await check_telegram_settings_at(std::move(settings), api);
}

// Takes the API as a parameter so that another base address can be used; the function above fills
// in Telegram's own.
Task<Result<void>> check_telegram_settings_at(ChannelSettings settings, telegram::TelegramApi api) {
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  bool has_colon = false;
  // With a colon present, too much was probably pasted, such as `Token: 12:ab`, whose part before
  // the first colon is no number. Without one, the text cannot be a token at all.
  if (!telegram_token_shape(*token, has_colon))
    co_return fail(has_colon ? "Paste only the bot token from @BotFather, not a bot link, username, or full message."
                             : "Paste the bot token from @BotFather. It has a numeric ID, a colon, and a secret.");
  auto me = co_await telegram_request(api, *token, "getMe", OrderedJson::object());
  if (!me) co_return Error(std::move(me).error());
  co_return ok();
}

Task<Result<void>> check_discord_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  auto me = co_await discord_request("GET", "/users/@me", *token, 15s, std::move(options));
  if (!me) co_return std::move(me).error();
  // The order matters: an unreadable success body arrives as null, so the object test must come
  // before the lookups. An empty id is refused too.
  if (!me->is_object() || !me->contains("id") || !(*me)["id"].is_string() || (*me)["id"].get<std::string>().empty())
    co_return fail("Discord returned an unexpected response for this bot token.");
  co_return ok();
}

Task<Result<void>> check_slack_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto token = required_secret(settings, "bot_token");
  if (!token) co_return std::move(token).error();
  auto user = co_await slack_auth_test(*token, std::move(options));
  if (!user) co_return std::move(user).error();
  co_return ok();
}

// Removes the prefix in any letter case, after trimming: `OAuth:abc` gives `abc`. Text shorter
// than 6 characters cannot match and stays as it is.
std::string twitch_token(std::string_view text) {
  std::string token = trim(text);
  if (to_lower(std::string_view(token).substr(0, 6)) == "oauth:") token.erase(0, 6);
  return token;
}

Task<Result<void>> check_twitch_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto written = config_text(settings, "username");
  std::string username = written ? *written : std::string();
  // Drops leading `@` signs: `@@mybot` becomes `mybot`. When there is nothing else, the position
  // is npos, the whole text is erased and the next line refuses it.
  username.erase(0, username.find_first_not_of('@') == std::string::npos ? username.size() : username.find_first_not_of('@'));
  if (username.empty()) co_return fail("Enter the Twitch account login the bot chats as.");
  auto secret = required_secret(settings, "access_token");
  if (!secret) co_return std::move(secret).error();
  http::HttpRequest request{.method = "GET", .url = std::string(kTwitchValidate)};
  request.headers.push_back({"Authorization", "OAuth " + twitch_token(*secret)});
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(http::unreachable("Could not reach Twitch.", answer));
  if (answer->status == 401) co_return fail("Twitch rejected this access token.");
  if (!http_success(answer->status)) co_return fail(fmt::format("Twitch token check failed ({}).", status_line(answer->status)));
  const Json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail("Twitch returned invalid JSON.");
  // Comparing the account catches a valid token that belongs to someone else. Letter case is
  // ignored, and an answer without a `login` text skips the comparison.
  if (body.is_object() && body.contains("login") && body["login"].is_string()) {
    const std::string login = body["login"].get<std::string>();
    if (login.size() != username.size() || to_lower(login) != to_lower(username))
      co_return fail(fmt::format("This Twitch token belongs to {}, not {}.", login, username));
  }
  co_return ok();
}

// One check for both SMS and calls: `voice` adds the language and voice settings and is passed on
// to the public address check. All of these are read before Twilio is asked.
Task<Result<void>> check_twilio_settings(ChannelSettings settings, bool voice, http::HttpClientOptions options) {
  auto twilio = twilio::sms_settings(settings);
  if (!twilio) co_return std::move(twilio).error();
  if (auto url = check_public_url(settings, voice); !url) co_return url;
  if (voice) {
    if (auto language = twilio::voice_call_language(settings); !language) co_return std::move(language).error();
    if (auto chosen = twilio::voice_call_voice(settings); !chosen) co_return std::move(chosen).error();
  }
  const twilio::TwilioApi api{.accounts = twilio::twilio_api().accounts, .options = std::move(options)};
  // Named before the awaits: g++ 12 mishandles initializer lists beside a co_await.
  twilio::TwilioPairs none;
  // The account itself is asked for first, so wrong credentials are reported before the number is
  // looked up.
  auto account = co_await twilio::twilio_request(api, *twilio, ".json", std::move(none));
  if (!account) co_return std::move(account).error();
  // Only the success of the lookup counts; the id it gives is not kept.
  auto number = co_await twilio::twilio_number_sid(api, *twilio);
  if (!number) co_return std::move(number).error();
  co_return ok();
}

// Stops at the first refusal, with the earlier probes left registered. The lambdas leave out the
// HTTP options, so the default ones apply.
Result<void> add_cloud_probes(ChannelsState& state) {
  SettingsProbe sms = [](ChannelSettings s) { return check_twilio_settings(std::move(s), false); };
  if (auto r = state.probes.add("sms", std::move(sms)); !r) return r;
  SettingsProbe voice = [](ChannelSettings s) { return check_twilio_settings(std::move(s), true); };
  if (auto r = state.probes.add("voice-call", std::move(voice)); !r) return r;
  SettingsProbe twitch = [](ChannelSettings s) { return check_twitch_settings(std::move(s)); };
  if (auto r = state.probes.add("twitch", std::move(twitch)); !r) return r;
  SettingsProbe discord = [](ChannelSettings s) { return check_discord_settings(std::move(s)); };
  if (auto r = state.probes.add("discord", std::move(discord)); !r) return r;
  SettingsProbe slack = [](ChannelSettings s) { return check_slack_settings(std::move(s)); };
  return state.probes.add("slack", std::move(slack));
}

}  // namespace qv::channels
