/*
 * Talks to the Feishu or Lark Open API for a custom app and registers the channel. feishu_settings
 * turns stored settings into a base address and credentials, feishu_token trades those for a
 * tenant token held in the shared cache, and feishu_request puts that token on each call.
 * feishu_bot_info and feishu_send are built on feishu_request, so they share its retry and its
 * sorting of refusals. add_feishu_channel enters the session runner and the sender.
 */
#include "app/channels/feishu/feishu.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/channels/common/reply_pieces.h"
#include "app/channels/feishu/events.h"
#include "app/channels/net/http_call.h"

namespace qv::channels::feishu {

namespace {

// Feishu's codes for a token it rejected; a fresh token mends them.
bool token_rejected(std::int64_t code) { return code == 99991661 || code == 99991663 || code == 99991668; }

// Feishu's frequency limits (the API's and the message API's): a later try may pass.
bool frequency_limit(std::int64_t code) { return code == 99991400 || code == 230020; }

// An entry answers only for the secret it was issued for.
std::string cache_key(const FeishuSettings& feishu) {
  // The base address is part of the key, so the same App ID under Feishu and under Lark does not
  // share a token.
  return token_cache_key("feishu", fmt::format("{}|{}", feishu.api_base, feishu.app_id), feishu.app_secret);
}

}  // namespace

// Checks run in the order the user fills in the fields, and the first problem found is the one
// reported.
Result<FeishuSettings> feishu_settings(const ChannelSettings& settings) {
  auto app_id = config_text(settings, "appId");
  if (!app_id) return fail("Enter the App ID.");
  if (!std::all_of(app_id->begin(), app_id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      }))
    return fail("Enter only the App ID (it starts with cli_).");
  const bool lark = config_flag(settings, "lark", false);
  auto secret = required_secret(settings, "appSecret");
  if (!secret) return std::move(secret).error();
  return FeishuSettings{std::string(lark ? kLarkApiBase : kFeishuApiBase), std::move(*app_id), std::move(*secret)};
}

LimitedClient feishu_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

Task<Result<std::string>> feishu_token(LimitedClient client, FeishuSettings feishu, AccessTokenCache& tokens) {
  const std::string key = cache_key(feishu);
  // Asking for 300 s of remaining life keeps a token from running out in the middle of a call. One
  // stored for 7200 s is therefore reused for about 6900 s.
  if (auto cached = tokens.find("feishu", key, std::chrono::seconds(300))) co_return std::move(*cached);
  OrderedJson body{{"app_id", feishu.app_id}, {"app_secret", feishu.app_secret}};
  http::HttpRequest request{.method = "POST", .url = feishu.api_base + "/open-apis/auth/v3/tenant_access_token/internal"};
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  request.body = body.dump();
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach Feishu.", answer));
  const Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail("Feishu returned invalid JSON.");
  const std::int64_t code = json_i64(json_member(parsed, "code")).value_or(-1);
  // Decides between wrong credentials and trouble that may pass. The wording must begin like
  // kFeishuRejected, because feishu_frame stops the runner on that prefix. A 5xx status or a
  // frequency limit (99991400) skips this branch, and without a token in the answer it ends in the
  // milder failure below, which does not match the stop test.
  if (code != 0 && answer->status <= 499 && code != 99991400 && code != 1)
    co_return fail(fmt::format("{} ({})", "Feishu rejected this App ID or App Secret.", answer_message(parsed, "msg")));
  auto token = json_text(parsed, "tenant_access_token");
  if (!token) co_return fail(fmt::format("Feishu did not issue an access token ({}).", answer_message(parsed, "msg")));
  // Stored before the return moves the token out. An answer without `expire` counts as 7200 s.
  tokens.put("feishu", key, *token, token_life(json_u64(json_member(parsed, "expire")).value_or(7200), 600, 7200));
  co_return std::move(*token);
}

Task<Result<Json, SendError>> feishu_request(std::string method, LimitedClient client, FeishuSettings feishu,
                                             std::string url, std::optional<OrderedJson> body,
                                             AccessTokenCache& tokens) {
  // Runs at most twice: only the first round can reach `continue`, and the second returns whatever
  // it gets. The request is built anew in each round because sending moves it away, while method,
  // address and body are copied from the parameters.
  for (int attempt = 0;; ++attempt) {
    auto token = co_await feishu_token(client, feishu, tokens);
    if (!token) co_return std::move(token).error();
    http::HttpRequest request{.method = method, .url = url};
    request.headers.push_back({"Authorization", "Bearer " + *token});
    if (body) {
      request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
      request.body = body->dump();
    }
    auto answer = co_await limited_call(client, std::move(request));
    if (!answer) co_return SendError(fail(http::unreachable("Could not reach Feishu.", answer)));
    const Json parsed = parse_json_or_discarded(answer->body);
    // A body that is not JSON becomes null, so a successful call without JSON still returns a
    // usable value.
    const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
    // Without a `code` the HTTP status decides: a 200 counts as 0 and succeeds, while a 502 with
    // an HTML page counts as -1.
    const std::int64_t code =
        json_i64(json_member(value, "code")).value_or(http_success(answer->status) ? 0 : -1);
    if (code == 0) co_return value;
    if (attempt == 0 && token_rejected(code)) {
      // Without this the next round would find the same rejected token in the cache and fail
      // again.
      tokens.forget("feishu", cache_key(feishu));
      continue;
    }
    Error refused = fail(fmt::format("Feishu refused the request (HTTP {:03}, code {}): {}", answer->status, code,
                                     answer_message(value, "msg")));
    // A rejected token is the connection's trouble, a frequency limit and Feishu's own
    // trouble pass; any other code Feishu names refuses the request itself.
    const int status = answer->status;
    if (token_rejected(code) || frequency_limit(code)) co_return SendError(std::move(refused), status, false);
    // -1 stands for no code from Feishu, in which case the line below passes on the status without
    // a verdict of its own.
    if (code != -1 && !status_passes(status)) co_return SendError(std::move(refused), status, true);
    co_return SendError(std::move(refused), status);
  }
}

Task<Result<std::string>> feishu_bot_info(LimitedClient client, FeishuSettings feishu, AccessTokenCache& tokens) {
  // Built in its own statement, before the call below moves `feishu` away.
  std::string url = feishu.api_base + "/open-apis/bot/v3/info";
  std::string method = "GET";
  std::optional<OrderedJson> none;
  auto answer =
      co_await feishu_request(std::move(method), std::move(client), std::move(feishu), std::move(url), std::move(none), tokens);
  if (!answer) co_return std::move(answer).error();
  // An empty open_id is treated as missing, because the event session compares this value with
  // senders and mentions.
  const Json::json_pointer open_id("/bot/open_id");
  if (answer->is_object() && answer->contains(open_id) && answer->at(open_id).is_string() &&
      !answer->at(open_id).get_ref<const std::string&>().empty())
    co_return answer->at(open_id).get<std::string>();
  co_return fail("Feishu did not return the app's bot. Turn on the Bot capability and publish a version of the app.");
}

Result<void> feishu_id_ok(std::string_view id) {
  // Reply addresses are built with these ids in their path, so characters with a meaning in a URL
  // have to be kept out.
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      }))
    return fail("Feishu sent an identifier Quonvelli cannot use.");
  return ok();
}

// Pieces go out one after another, each awaited, so they arrive in reading order. A failure leaves
// the earlier pieces in the chat and returns through `piece.failed`.
Task<SendResult> feishu_send(ChannelSettings settings, std::string chat_id, std::string text, AccessTokenCache& tokens,
                             http::HttpClientOptions options) {
  auto feishu = feishu_settings(settings);
  if (!feishu) co_return std::move(feishu).error();
  const LimitedClient client = feishu_client(std::chrono::seconds(30), std::move(options));
  // The `receive_id_type` here must agree with the `receive_id` in the body, which is a chat id.
  const std::string url = feishu->api_base + "/open-apis/im/v1/messages?receive_id_type=chat_id";
  // A chat id Feishu cannot take never changes.
  if (auto id = feishu_id_ok(chat_id); !id) co_return SendError(std::move(id).error(), 0, true);
  for (const ReplyPiece& piece : reply_pieces(text, 4000)) {
    OrderedJson body{
        {"msg_type", "text"}, {"content", OrderedJson{{"text", piece.text}}.dump()}, {"receive_id", chat_id}};
    std::optional<OrderedJson> sent_body = std::move(body);
    std::string method = "POST";
    std::string to = url;
    auto answer = co_await feishu_request(std::move(method), client, *feishu, std::move(to), std::move(sent_body), tokens);
    if (!answer) co_return piece.failed(std::move(answer).error());
  }
  co_return SendResult();
}

namespace {

// Holds a reference to the token cache, which must outlive the sender. Sessions and sends for the
// same app thus share one token.
class FeishuSender final : public ChannelSender {
 public:
  explicit FeishuSender(AccessTokenCache& tokens) : tokens_(tokens) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return feishu_send(std::move(settings), std::move(target), std::move(text), tokens_);
  }

 private:
  AccessTokenCache& tokens_;
};

}  // namespace

// The runner goes in first, and if that fails the sender is not entered. The sender refers to
// `state.tokens`, so it must not be used after `state` is gone.
Result<void> add_feishu_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("feishu", framed_runner(feishu_frame(), run_feishu)); !r) return r;
  return state.senders.add("feishu", std::make_shared<FeishuSender>(state.tokens));
}

}  // namespace qv::channels::feishu
