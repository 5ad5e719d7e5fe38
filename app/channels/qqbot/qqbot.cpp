/*
 * Turns a connection's settings into calls to QQ's HTTP API: fetching an app access token, asking
 * for the gateway address and posting replies. The gateway request and the send both get their
 * token through the shared cache, and a first 401 makes them forget it and try once more with a
 * new one. Received messages enter the reply references through `remember`, and each piece of a
 * reply then takes one use of such a reference, so a message has to be remembered before a reply
 * can answer it. Refusals and unreachable hosts come back as error results.
 */
#include "app/channels/qqbot/qqbot.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/channels/common/long_connection.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/registries.h"

namespace qv::channels::qqbot {

namespace {

// A JSON unsigned integer, or a text of digits with an optional leading "+"; else 7200.
std::uint64_t lifetime(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_string()) return 7200;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test matters because `all_of` accepts an empty range: a lone "+" would otherwise
  // read as 0. More than 20 digits cannot fit 64 bits.
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 7200;
  std::uint64_t number = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: 20 digits can still
    // exceed the 64-bit maximum.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 7200;
    number = number * 10 + digit;
  }
  return number;
}

std::optional<std::string> loopback_base() {
  const char* v = std::getenv("QUONVELLI_QQ_URL");
  // A variable set to nothing counts as unset. Trailing slashes go because the paths appended
  // later start with one.
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string base = v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Keys both maps, by message id in one and by chat key in the other. An App ID is digits only, so
// the first "|" always ends it and `remember` can split a key there again.
std::string reference_key(std::string_view app_id, std::string_view id) { return fmt::format("{}|{}", app_id, id); }

}  // namespace

Result<QqBotSettings> qqbot_settings(const ChannelSettings& settings) {
  auto app_id = config_text(settings, "appId");
  if (!app_id) return fail("Enter the App ID.");
  if (!std::all_of(app_id->begin(), app_id->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("Enter only the App ID (digits).");
  const bool sandbox = config_flag(settings, "sandbox", false);
  auto secret = required_secret(settings, "appSecret");
  if (!secret) return std::move(secret).error();
  QqBotSettings qq{std::move(*app_id), std::move(*secret), std::string(sandbox ? kQqSandboxApiBase : kQqApiBase)};
  if (auto base = loopback_base()) {
    qq.api_base = *base;
    qq.token_url = *base + "/app/getAppAccessToken";
  }
  return qq;
}

LimitedClient qq_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

std::string qqbot_error_text(const Json& answer) { return answer_message(answer, "message"); }

// Client and settings are taken by value so the coroutine's own copies live across the request.
// Nothing is held between the lookup and the `put`, so two callers that both miss each fetch a
// token.
Task<Result<std::string>> qqbot_token(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens) {
  const std::string key = token_cache_key("qqbot", qq.app_id, qq.app_secret);
  if (auto cached = tokens.find("qqbot", key, std::chrono::seconds(120))) co_return std::move(*cached);
  OrderedJson body{{"appId", qq.app_id}, {"clientSecret", qq.app_secret}};
  http::HttpRequest request{.method = "POST", .url = qq.token_url};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach QQ.", answer));
  const Json parsed = parse_json_or_discarded(answer->body);
  const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
  // The token alone decides success, whatever the HTTP status. A body that is not JSON became null
  // above and ends in the last error below.
  if (auto token = json_text(value, "access_token")) {
    tokens.put("qqbot", key, *token, token_life(lifetime(json_member(value, "expires_in")), 300, 7200));
    co_return std::move(*token);
  }
  // A rate limit is no verdict on the credentials: the runner tries again after its wait.
  if (!parsed.is_discarded() && answer->status < 500 && answer->status != 429 && value.is_object() &&
      value.contains("code"))
    co_return fail(fmt::format("{} ({})", "QQ rejected this App ID or App Secret.", qqbot_error_text(value)));
  // Reached by a 429, a 5xx, a body that is not JSON, or an answer without a "code": none of these
  // is reported as rejected credentials.
  co_return fail(fmt::format("QQ did not issue an access token (HTTP {}): {}", answer->status, qqbot_error_text(value)));
}

void qqbot_forget_token(AccessTokenCache& tokens, const QqBotSettings& qq) {
  tokens.forget("qqbot", token_cache_key("qqbot", qq.app_id, qq.app_secret));
}

Task<Result<std::string>> qqbot_gateway_url(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens) {
  for (int attempt = 0;; ++attempt) {
    auto token = co_await qqbot_token(client, qq, tokens);
    if (!token) co_return std::move(token).error();
    http::HttpRequest request{.method = "GET", .url = qq.api_base + "/gateway"};
    request.headers.push_back({"Authorization", fmt::format("QQBot {}", *token)});
    auto answer = co_await limited_call(client, std::move(request));
    if (!answer) co_return fail(http::unreachable("Could not reach QQ.", answer));
    const Json parsed = parse_json_or_discarded(answer->body);
    const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
    // The second 401 fails this test and falls through to the status error below, which bounds the
    // loop at two requests.
    if (answer->status == 401 && attempt == 0) {
      qqbot_forget_token(tokens, qq);
      continue;
    }
    if (answer->status < 200 || answer->status > 299)
      co_return fail(fmt::format("QQ would not hand out its gateway (HTTP {}): {}", answer->status, qqbot_error_text(value)));
    auto url = json_text(value, "url");
    if (!url || !url->starts_with("wss://")) co_return fail("QQ did not return a gateway address.");
    co_return std::move(*url);
  }
}

void QqReplyRefs::remember(std::string_view app_id, std::string_view chat_key, std::string_view message_id,
                           Clock::time_point now) {
  // Held to the end together with `latest_mu_`, so the latest entries are checked against the same
  // references that were just pruned.
  qv::MutexLock refs(refs_mu_);
  // Whole seconds above 3299 means 3300 and up, exactly where `take` stops accepting a direct
  // chat's message, so nothing usable is dropped. A group's reference stays past its 240 s, but
  // `take` refuses it.
  std::erase_if(refs_, [now](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.received).count() > 3299;
  });
  // An id remembered twice starts over, with a new time and no uses.
  refs_.insert_or_assign(reference_key(app_id, message_id), Ref{std::string(chat_key), now, 0});
  qv::MutexLock latest(latest_mu_);
  for (auto it = latest_.begin(); it != latest_.end();) {
    const auto bar = it->first.find('|');
    // The key "123|group:abc" yields App ID "123", which with the stored message id forms the key
    // to look for in `refs_`.
    const bool dangling =
        bar == std::string::npos || !refs_.contains(reference_key(std::string_view(it->first).substr(0, bar), it->second));
    it = dangling ? latest_.erase(it) : std::next(it);
  }
  latest_.insert_or_assign(reference_key(app_id, chat_key), std::string(message_id));
}

std::optional<std::pair<std::string, std::uint32_t>> QqReplyRefs::take(std::string_view app_id, std::string_view chat_key,
                                                                       const std::optional<std::string>& message_id,
                                                                       Clock::time_point now) {
  std::optional<std::string> id = message_id;
  if (!id) {
    // Released before `refs_mu_` is taken, so the two locks are not nested here. A reference
    // pruned in between is simply not found below.
    qv::MutexLock latest(latest_mu_);
    if (auto it = latest_.find(reference_key(app_id, chat_key)); it != latest_.end()) id = it->second;
  }
  if (!id) return std::nullopt;
  const std::int64_t window = chat_key.starts_with("group:") ? 240 : 3300;
  qv::MutexLock refs(refs_mu_);
  auto it = refs_.find(reference_key(app_id, *id));
  // The chat must match, so a message id from one chat cannot be answered in another. A group
  // message answers at 239 s but not at 240 s.
  if (it == refs_.end() || it->second.chat_key != chat_key || it->second.used >= 5 ||
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.received).count() >= window)
    return std::nullopt;
  // Raised under the lock, so concurrent senders get different numbers, 1 to 5. The use is spent
  // even if the send then fails.
  return std::pair{*id, ++it->second.used};
}

QqReplyRefs& qq_reply_refs(ChannelsState& state) { return state.adapters.get<QqReplyRefs>(); }

// The id goes into the request path unescaped, so characters such as "/" or "?" must be refused
// here.
bool qqbot_valid_openid(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Task<SendResult> qqbot_send(ChannelsState& state, LimitedClient client, QqBotSettings qq, std::string chat_key,
                            std::string text, std::optional<std::string> message_id) {
  const auto colon = chat_key.find(':');
  // The view is made before `substr`: a substring of the string itself would be a temporary and
  // leave `kind` dangling.
  const std::string_view kind = colon == std::string::npos ? std::string_view() : std::string_view(chat_key).substr(0, colon);
  const std::string openid = colon == std::string::npos ? std::string() : chat_key.substr(colon + 1);
  if ((kind != "group" && kind != "c2c") || !qqbot_valid_openid(openid))
    co_return SendError(fail("QQ chat identifier was invalid."), 0, true);
  const std::string path = fmt::format("/v2/{}/{}/messages", kind == "group" ? "groups" : "users", openid);
  const auto pieces = reply_pieces(text, 4000);
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    const ReplyPiece& piece = pieces[n];
    OrderedJson body{{"content", piece.text}, {"msg_type", 0}};
    // Taken once per piece and outside the retry loop, so a second try repeats the same `msg_seq`.
    // In a reply of six pieces to a fresh message, the first five carry 1 to 5 and the sixth goes
    // out without a `msg_id`.
    if (auto ref = qq_reply_refs(state).take(qq.app_id, chat_key, message_id, channel_steady(state))) {
      body["msg_id"] = ref->first;
      body["msg_seq"] = ref->second;
    } else {
      // The piece number keeps pieces sent within one second apart: at Unix time 1700000000 the
      // remainder is 20000, so the second piece gets 20002.
      body["msg_seq"] = static_cast<std::int64_t>(n + 1) + state.services.unix_s() % 60000;
    }
    for (int attempt = 0;; ++attempt) {
      // Asked for on every try: usually a cache hit, but a new token after a 401 or when the old
      // one runs low during a long reply.
      auto token = co_await qqbot_token(client, qq, state.tokens);
      if (!token) co_return piece.failed(std::move(token).error());
      http::HttpRequest request{.method = "POST", .url = qq.api_base + path};
      request.headers = {{"Content-Type", "application/json"}, {"Authorization", fmt::format("QQBot {}", *token)}};
      request.body = body.dump();
      auto answer = co_await limited_call(client, std::move(request));
      if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach QQ.", answer)));
      if (answer->status >= 200 && answer->status <= 299) break;
      if (answer->status == 401 && attempt == 0) {
        qqbot_forget_token(state.tokens, qq);
        continue;
      }
      const Json parsed = parse_json_or_discarded(answer->body);
      const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
      // A token refused twice is the connection's trouble; otherwise the status decides.
      co_return piece.failed(
          SendError(fail(fmt::format("QQ refused the message (HTTP {}, code {}): {}", answer->status,
                                     json_i64(json_member(value, "code")).value_or(0), qqbot_error_text(value))),
                    answer->status, answer->status == 401 ? std::optional<bool>(false) : std::nullopt));
    }
  }
  // A failed piece returns earlier and leaves the ones before it delivered. A text that splits
  // into no pieces succeeds without a request.
  co_return SendResult();
}

}  // namespace qv::channels::qqbot
