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
constexpr std::string_view kTwilioAccounts = "https://api.twilio.com/2010-04-01/Accounts";
constexpr std::size_t kShownChars = 160;

std::string status_line(int status) { return http_status_line(status, "<unknown status code>"); }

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
  const TelegramApi api{.base = std::string(kTelegramApiBase), .options = std::move(options)};
  auto answer = co_await telegram_request(api, std::move(token), std::move(method), std::move(body));
  if (!answer) co_return Error(std::move(answer).error());
  co_return std::move(*answer);
}

Task<Result<Json>> discord_request(std::string method, std::string path, std::string token,
                                   std::chrono::milliseconds limit, http::HttpClientOptions options) {
  Json none;
  co_return co_await discord_request_with_body(std::move(method), std::move(path), std::move(token), limit,
                                               std::move(options), std::move(none));
}

Task<Result<Json>> discord_request_with_body(std::string method, std::string path, std::string token,
                                             std::chrono::milliseconds limit, http::HttpClientOptions options,
                                             Json body_json) {
  http::HttpRequest request{.method = std::move(method), .url = std::string(kDiscordBase) + path};
  request.headers.push_back({"Authorization", fmt::format("Bot {}", token)});
  if (!body_json.is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body_json.dump();
  }
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail("Could not reach Discord.");
  const Json body = Json::parse(answer->body, nullptr, false);
  const Json value = body.is_discarded() ? Json(nullptr) : body;
  if (http_success(answer->status)) co_return value;
  if (answer->status == 401) co_return fail(fmt::format("{} token.", "Discord rejected this bot"));
  std::string message;
  if (value.is_object() && value.contains("message") && value["message"].is_string())
    message = value["message"].get<std::string>();
  else
    message = cut_chars(trim(lossy_utf8(answer->body)), kShownChars);
  if (trim(message).empty()) message = "request failed";
  co_return fail(fmt::format("Discord {}: {}", status_line(answer->status), message));
}

Task<Result<std::string>> slack_auth_test(std::string token, http::HttpClientOptions options) {
  const std::string method = "auth.test";
  http::HttpRequest request{.method = "POST", .url = std::string(kSlackBase) + method};
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(fmt::format("Could not reach Slack ({}).", method));
  const Json body = Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) co_return fail(fmt::format("Slack returned invalid JSON from {}.", method));
  if (!http_success(answer->status))
    co_return fail(fmt::format("Slack {} failed with HTTP {}.", method, status_line(answer->status)));
  if (body.is_object() && body.contains("ok") && body["ok"] == true) {
    if (body.contains("user_id") && body["user_id"].is_string()) co_return body["user_id"].get<std::string>();
    co_return fail("Slack did not report the bot's own user id.");
  }
  const std::string code = body.is_object() && body.contains("error") && body["error"].is_string()
                               ? body["error"].get<std::string>()
                               : "unknown_error";
  co_return fail(fmt::format("{} {}.", "Slack rejected this bot token:", code));
}

Task<Result<void>> check_telegram_settings(ChannelSettings settings, http::HttpClientOptions options) {
  const TelegramApi api{.base = std::string(kTelegramApiBase), .options = std::move(options)};
  co_return co_await check_telegram_settings_at(std::move(settings), api);
}

Task<Result<void>> check_telegram_settings_at(ChannelSettings settings, TelegramApi api) {
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  bool has_colon = false;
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

std::string twitch_token(std::string_view text) {
  std::string token = trim(text);
  if (to_lower(std::string_view(token).substr(0, 6)) == "oauth:") token.erase(0, 6);
  return token;
}

Task<Result<void>> check_twitch_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto written = config_text(settings, "username");
  std::string username = written ? *written : std::string();
  username.erase(0, username.find_first_not_of('@') == std::string::npos ? username.size() : username.find_first_not_of('@'));
  if (username.empty()) co_return fail("Enter the Twitch account login the bot chats as.");
  auto secret = required_secret(settings, "access_token");
  if (!secret) co_return std::move(secret).error();
  http::HttpRequest request{.method = "GET", .url = std::string(kTwitchValidate)};
  request.headers.push_back({"Authorization", "OAuth " + twitch_token(*secret)});
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail("Could not reach Twitch.");
  if (answer->status == 401) co_return fail("Twitch rejected this access token.");
  if (!http_success(answer->status)) co_return fail(fmt::format("Twitch token check failed ({}).", status_line(answer->status)));
  const Json body = Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) co_return fail("Twitch returned invalid JSON.");
  if (body.is_object() && body.contains("login") && body["login"].is_string()) {
    const std::string login = body["login"].get<std::string>();
    if (login.size() != username.size() || to_lower(login) != to_lower(username))
      co_return fail(fmt::format("This Twitch token belongs to {}, not {}.", login, username));
  }
  co_return ok();
}

Result<std::string> sms_number(std::string_view text) {
  std::string number;
  for (char c : text)
    if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') number.push_back(c);
  const std::string_view digits = std::string_view(number).substr(number.empty() ? 0 : 1);
  const bool e164 = number.starts_with('+') && digits.size() >= 8 && digits.size() <= 15 &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!e164) return fail("Enter the Twilio number in international format, like +15551234567.");
  return number;
}

Result<TwilioSettings> sms_settings(const ChannelSettings& settings) {
  auto sid = config_text(settings, "account_sid");
  if (!sid) return fail("Enter the Account SID.");
  const bool shaped = sid->size() == 34 && sid->starts_with("AC") &&
                      std::all_of(sid->begin() + 2, sid->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!shaped) return fail("Enter the Account SID from the Twilio Console. It starts with AC and has 34 characters.");
  auto token = required_secret(settings, "auth_token");
  if (!token) return std::move(token).error();
  auto written = config_text(settings, "number");
  if (!written) return fail("Enter the Twilio number.");
  auto number = sms_number(*written);
  if (!number) return std::move(number).error();
  return TwilioSettings{std::move(*sid), trim(*token), std::move(*number)};
}

Task<Result<Json>> twilio_request(TwilioSettings twilio, std::string path,
                                  std::vector<std::pair<std::string, std::string>> query, http::HttpClientOptions options) {
  std::string url = fmt::format("{}/{}{}", kTwilioAccounts, twilio.account_sid, path);
  for (std::size_t i = 0; i < query.size(); ++i)
    url += fmt::format("{}{}={}", i == 0 ? "?" : "&", http::form_encode_part(query[i].first), http::form_encode_part(query[i].second));
  http::HttpRequest request{.method = "GET", .url = std::move(url)};
  request.headers.push_back(
      {"Authorization", "Basic " + base64_encode(fmt::format("{}:{}", twilio.account_sid, twilio.auth_token))});
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail("Could not reach Twilio.");
  const Json parsed = Json::parse(answer->body, nullptr, false);
  const Json body = parsed.is_discarded() ? Json(nullptr) : parsed;
  if (answer->status == 429 || answer->status >= 500)
    co_return fail(fmt::format("{} (HTTP {}). Retrying.", "Twilio is busy", answer->status));
  if (answer->status == 401) co_return fail("Twilio rejected this Account SID and Auth token.");
  if (http_success(answer->status)) co_return body;
  const std::string message = body.is_object() && body.contains("message") && body["message"].is_string()
                                  ? body["message"].get<std::string>()
                                  : "request failed";
  co_return fail(fmt::format("Twilio refused the request (HTTP {}): {}", answer->status, cut_chars(message, kShownChars)));
}

Task<Result<void>> check_twilio_settings(ChannelSettings settings, bool voice, http::HttpClientOptions options) {
  auto twilio = sms_settings(settings);
  if (!twilio) co_return std::move(twilio).error();
  if (auto url = check_public_url(settings, voice); !url) co_return url;
  if (voice) {
    if (auto language = voice_call_language(settings); !language) co_return std::move(language).error();
    if (auto chosen = voice_call_voice(settings); !chosen) co_return std::move(chosen).error();
  }
  // Named before the awaits: g++ 12 mishandles initializer lists beside a co_await.
  std::vector<std::pair<std::string, std::string>> none;
  auto account = co_await twilio_request(*twilio, ".json", std::move(none), options);
  if (!account) co_return std::move(account).error();
  std::vector<std::pair<std::string, std::string>> by_number;
  by_number.emplace_back("PhoneNumber", twilio->number);
  auto numbers = co_await twilio_request(*twilio, "/IncomingPhoneNumbers.json", std::move(by_number), options);
  if (!numbers) co_return std::move(numbers).error();
  const Json::json_pointer sid("/incoming_phone_numbers/0/sid");
  if (!numbers->contains(sid) || !numbers->at(sid).is_string())
    co_return fail(fmt::format("This Twilio account has no number {}.", twilio->number));
  co_return ok();
}

Result<std::string> voice_call_language(const ChannelSettings& settings) {
  auto language = config_text(settings, "language");
  if (!language) return std::string("en-US");
  // A primary language of 2 or 3 letters and up to two subtags of 2 to 8 letters or digits.
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  std::vector<std::string_view> parts;
  for (std::string_view rest = *language;;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  bool valid = parts.size() <= 3 && parts[0].size() >= 2 && parts[0].size() <= 3 &&
               std::all_of(parts[0].begin(), parts[0].end(), alpha);
  for (std::size_t i = 1; valid && i < parts.size(); ++i)
    valid = parts[i].size() >= 2 && parts[i].size() <= 8 && std::all_of(parts[i].begin(), parts[i].end(), alnum);
  if (!valid)
    return fail("Enter the Language as a code like en-US or pt-BR.");
  return std::move(*language);
}

Result<std::optional<std::string>> voice_call_voice(const ChannelSettings& settings) {
  auto voice = config_text(settings, "voice");
  if (!voice) return std::optional<std::string>();
  const bool named = voice->size() <= 64 && std::all_of(voice->begin(), voice->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!named) return fail("Enter the Voice as a Twilio voice name like Polly.Camila, or leave it empty.");
  return std::optional<std::string>(std::move(*voice));
}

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
