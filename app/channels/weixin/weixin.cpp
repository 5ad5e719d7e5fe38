#include "app/channels/weixin/weixin.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels::weixin {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAppId = "bot";
constexpr std::string_view kClientVersion = "131584";
constexpr std::string_view kChannelVersion = "2.2.0";
constexpr auto kSendLimit = 20s;
constexpr int kBusyRetries = 2;

std::int64_t code_of(const Json& answer, std::string_view key) {
  return json_i64(json_member(answer, key)).value_or(0);
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

Task<void> pause(const WeixinSleep& sleep, std::chrono::milliseconds wait) {
  if (sleep) co_await sleep(wait);
  else co_await sleep_for(wait);
}

// The answer body: its JSON, or the sentence of a failed exchange.
Result<Json> read_answer(const http::HttpResult& answer, bool timeout_signal) {
  if (!answer) {
    if (timeout_signal && answer.failure() == http::HttpFailure::timeout) return fail(std::string(kWeixinTimeout));
    return fail(http::unreachable(kWeixinUnreachable, answer));
  }
  if (answer->status < 200 || answer->status > 299) return fail(fmt::format("Weixin answered HTTP {}.", answer->status));
  Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) return fail("Weixin returned invalid JSON.");
  return parsed;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Result<std::string> weixin_base_url(const ChannelSettings& settings) {
  std::string base = config_text(settings, "base_url").value_or(std::string(kWeixinDefaultBase));
  while (base.ends_with('/')) base.pop_back();
  const auto past = [&](std::string_view scheme) { return base.starts_with(scheme) && base.size() > scheme.size(); };
  if (!past("https://") && !past("http://"))
    return fail("Enter the API base URL starting with https://, or leave it empty for Tencent's default.");
  return base;
}

std::string weixin_session_json(const WeixinSession& session) {
  OrderedJson stored = OrderedJson::object();
  stored["token"] = session.token;
  stored["account_id"] = session.account_id;
  stored["base_url"] = session.base_url;
  return stored.dump();
}

std::optional<WeixinSession> weixin_parse_session(std::string_view stored) {
  const Json parsed = parse_json_or_discarded(stored);
  if (!parsed.is_object()) return std::nullopt;
  auto token = json_trimmed_text(parsed, "token");
  auto account = json_trimmed_text(parsed, "account_id");
  auto base = json_trimmed_text(parsed, "base_url");
  if (!token || !account || !base) return std::nullopt;
  return WeixinSession{std::move(*token), std::move(*account), std::move(*base)};
}

std::optional<WeixinSession> weixin_load_session(const settings::Credentials& credentials,
                                                 std::string_view connection_id) {
  auto stored = read_channel_secret(credentials, connection_id, kWeixinSessionKey);
  if (!stored) return std::nullopt;
  return weixin_parse_session(*stored);
}

WeixinResult weixin_result(const Json& answer) {
  WeixinResult out{.ret = code_of(answer, "ret"), .errcode = code_of(answer, "errcode")};
  if (answer.is_object() && answer.contains("errmsg")) out.message = text_or_empty(answer["errmsg"]);
  else if (answer.is_object() && answer.contains("msg")) out.message = text_or_empty(answer["msg"]);
  return out;
}

bool weixin_is_session_error(std::int64_t ret, std::int64_t errcode, std::string_view message) {
  if (ret == -14 || errcode == -14) return true;
  if (ret != -2 && errcode != -2) return false;
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "unknown error" || lower == "prepare failed";
}

LimitedClient weixin_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

std::string weixin_uin() {
  std::string bytes = random_bytes(4);
  if (bytes.size() != 4) bytes.assign(4, '\0');
  std::uint32_t number = 0;
  for (unsigned char b : bytes) number = (number << 8) | b;
  return base64_encode(std::to_string(number));
}

Task<Result<Json>> weixin_post(LimitedClient client, WeixinSession session, std::string path, OrderedJson body,
                               std::chrono::milliseconds timeout) {
  OrderedJson info = OrderedJson::object();
  info["channel_version"] = kChannelVersion;
  body["base_info"] = std::move(info);
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/{}", session.base_url, path)};
  request.headers = {{"AuthorizationType", "ilink_bot_token"},
                     {"X-WECHAT-UIN", weixin_uin()},
                     {"iLink-App-Id", std::string(kAppId)},
                     {"iLink-App-ClientVersion", std::string(kClientVersion)},
                     {"Authorization", "Bearer " + session.token},
                     {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.total_timeout = timeout;
  // A long poll is silent until it answers.
  request.idle_timeout = timeout;
  auto answer = co_await limited_call(std::move(client), std::move(request));
  co_return read_answer(answer, true);
}

Task<Result<Json>> weixin_get(LimitedClient client, std::string base, std::string path) {
  http::HttpRequest request{.method = "GET", .url = fmt::format("{}/{}", base, path)};
  request.headers = {{"iLink-App-Id", std::string(kAppId)}, {"iLink-App-ClientVersion", std::string(kClientVersion)}};
  request.idle_timeout = client.limit;
  auto answer = co_await limited_call(std::move(client), std::move(request));
  co_return read_answer(answer, false);
}

Task<Result<std::pair<std::string, std::string>>> weixin_get_qrcode(LimitedClient client, std::string base) {
  std::string path = "ilink/bot/get_bot_qrcode?bot_type=3";
  auto answer = co_await weixin_get(std::move(client), std::move(base), std::move(path));
  if (!answer) co_return std::move(answer).error();
  auto id = json_text(*answer, "qrcode");
  if (!id) co_return fail("Weixin did not return a login QR code.");
  std::string shown = json_text(*answer, "qrcode_img_content").value_or(*id);
  co_return std::pair{std::move(*id), std::move(shown)};
}

std::optional<std::string> weixin_redirect_base(std::string_view text) {
  std::string host = trim(text);
  while (host.starts_with("https://")) host.erase(0, 8);
  while (host.ends_with('/')) host.pop_back();
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  const std::string below = "." + std::string(kWeixinDomain);
  if (host != kWeixinDomain && !host.ends_with(below)) return std::nullopt;
  return "https://" + host;
}

Task<SendResult> weixin_send(WeixinSession session, std::string to_user, std::string text,
                             std::optional<std::string> context_token, WeixinSleep sleep,
                             http::HttpClientOptions options) {
  const LimitedClient client = weixin_client(kSendLimit, std::move(options));
  bool first = true;
  for (const ReplyPiece& piece : reply_pieces(text, kWeixinPieceChars)) {
    if (!first) co_await pause(sleep, 1s);
    first = false;
    const std::string client_id = "quonvelli-weixin-" + random_hex(8);
    int busy = 0;
    for (;;) {
      OrderedJson item_text = OrderedJson::object();
      item_text["text"] = piece.text;
      OrderedJson item = OrderedJson::object();
      item["type"] = 1;
      item["text_item"] = std::move(item_text);
      OrderedJson msg = OrderedJson::object();
      msg["from_user_id"] = "";
      msg["to_user_id"] = to_user;
      msg["client_id"] = client_id;
      msg["message_type"] = 2;
      msg["message_state"] = 2;
      msg["item_list"] = OrderedJson::array({std::move(item)});
      if (context_token) msg["context_token"] = *context_token;
      OrderedJson body = OrderedJson::object();
      body["msg"] = std::move(msg);
      std::string path = "ilink/bot/sendmessage";
      const std::chrono::milliseconds limit = kSendLimit;
      auto answer = co_await weixin_post(client, session, std::move(path), std::move(body), limit);
      // Whatever else fails may pass on a later try, as the runner keeps such a reply.
      if (!answer) {
        if (answer.error().message == kWeixinTimeout)
          co_return piece.failed(SendError(fail("Weixin did not answer the reply in time."), 0, false));
        co_return piece.failed(SendError(std::move(answer).error(), 0, false));
      }
      const WeixinResult result = weixin_result(*answer);
      if (result.ok()) break;
      if (weixin_is_session_error(result.ret, result.errcode, result.message)) {
        if (!context_token) co_return piece.failed(SendError(fail(std::string(kWeixinContextGone)), 0, true));
        context_token.reset();
        continue;
      }
      if ((result.ret == -2 || result.errcode == -2) && busy < kBusyRetries) {
        ++busy;
        co_await pause(sleep, 3s);
        continue;
      }
      co_return piece.failed(SendError(
          fail(fmt::format("Weixin refused the reply (ret {}, errcode {}).", result.ret, result.errcode)), 0, true));
    }
  }
  co_return SendResult();
}

bool weixin_refused_for_good(std::string_view error) {
  return error == kWeixinContextGone || error.starts_with("Weixin refused the reply");
}

Result<std::pair<WeixinSession, std::optional<std::string>>> weixin_session(ChannelsState& state,
                                                                           std::string_view connection_id,
                                                                           std::string_view chat_id) {
  // The reply leaves from the account that holds the chat: every account with the default
  // settings has the same configuration, so only the connection id tells them apart.
  auto session = weixin_load_session(state.credentials(), connection_id);
  if (!session) return fail(std::string(kWeixinLinkFirst));
  std::optional<std::string> token;
  if (auto stored = load_connection_state(state.store, connection_id); stored && stored->is_object())
    if (auto contexts = stored->find("contexts"); contexts != stored->end() && contexts->is_object())
      if (auto it = contexts->find(std::string(chat_id)); it != contexts->end() && it->is_string())
        token = it->get<std::string>();
  return std::pair{std::move(*session), std::move(token)};
}

}  // namespace qv::channels::weixin
