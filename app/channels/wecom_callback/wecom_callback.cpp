/*
 * Runs a self-built WeCom app that receives messages as encrypted HTTP callbacks and answers them
 * through WeCom's HTTP API. run_wecom_callback checks the settings, opens an ingress route, tests
 * the credentials with a token request and then lets serve_callback_requests work, with
 * wecom_read_callback turning each request into an HTTP answer and perhaps a message. Replies from
 * that loop and sends through WecomCallbackSender both end in wecom_callback_send. The token
 * request and all sends share the access token cache in the channel state, so a refused token has
 * to be forgotten there before a new one is fetched.
 */
#include "app/channels/wecom_callback/wecom_callback.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/message_turn.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::wecom_callback {

using namespace std::chrono_literals;

std::string wecom_api_base() {
  std::string base(kWecomApiBase);
  // An empty variable counts as unset. Trailing slashes are cut afterwards because the API paths
  // start with "/cgi-bin" and would otherwise follow a double slash.
  if (const char* v = std::getenv("QUONVELLI_WECOM_URL"); v != nullptr && *v != '\0') base = v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Covers only what sending needs; the first missing or malformed field decides the error. The
// callback's Token and EncodingAESKey are left to wxcrypt_settings.
Result<WecomCallbackSettings> wecom_callback_settings(const ChannelSettings& settings) {
  auto corp_id = config_text(settings, "corp_id");
  if (!corp_id) return fail("Enter the Corp ID.");
  if (!std::all_of(corp_id->begin(), corp_id->end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
    return fail("Enter the Corp ID as shown under Enterprise information (letters and digits only).");
  auto agent_id = config_number(settings, "agent_id");
  if (!agent_id) return fail("Enter the Agent ID of the self-built app.");
  auto secret = required_secret(settings, "secret");
  if (!secret) return std::move(secret).error();
  return WecomCallbackSettings{std::move(*corp_id), *agent_id, std::move(*secret)};
}

// Runs wecom_callback_settings first, so a problem with the Corp ID, Agent ID or app secret is
// reported before one with the Token or the key.
Result<WxCrypto> wxcrypt_settings(const ChannelSettings& settings) {
  auto app = wecom_callback_settings(settings);
  if (!app) return std::move(app).error();
  auto token = required_secret(settings, "token");
  if (!token) return std::move(token).error();
  auto aes_key = required_secret(settings, "aes_key");
  if (!aes_key) return std::move(aes_key).error();
  return wx_crypto_settings(*token, *aes_key, app->corp_id);
}

LimitedClient wecom_client(http::HttpClientOptions options) { return LimitedClient{20s, std::move(options)}; }

// True for refusals that can end without a change to the message or its recipient.
// wecom_callback_send passes the opposite to SendError: 60020 gives false there, while 60011,
// which is not listed, gives true.
bool wecom_code_passes(std::int64_t code) {
  switch (code) {
    case -1:                                                   // WeCom is busy
    case 40001: case 40013: case 40014: case 40091: case 41002:  // the app's credentials or token
    case 41004: case 42001:
    case 40056: case 301024:                                    // the Agent ID
    case 60020:                                                 // this computer's IP address
    case 45009: case 45011: case 45033:                         // the app's quota or call rate
      return true;
    default:
      return false;
  }
}

// Codes without a text of their own fall to the default, so 42001 on a reply reads "WeCom refused
// the reply (errcode 42001)." kWecomRejected is returned bare, without code or prefix, because
// wecom_callback_frame compares the whole text.
std::string wecom_error_text(std::int64_t code, std::string_view operation) {
  switch (code) {
    case 40001: case 40013: case 40091: case 41002: case 41004:
      return std::string(kWecomRejected);
    case 40056: case 301024:
      return "WeCom refused the Agent ID. Check it on the app's page.";
    case 60011: case 301002:
      return "This member is outside the app's visible range. Add them under the app's Visible to settings.";
    case 60020:
      return "WeCom refused this computer's IP address. Add it to the app's trusted IPs (Developer API → Trusted IP).";
    default:
      return fmt::format("WeCom refused the {} (errcode {}).", operation, code);
  }
}

Task<Result<std::string>> wecom_callback_token(LimitedClient client, WecomCallbackSettings app, AccessTokenCache& tokens) {
  // wecom_callback_send builds the same key from the same three parts to forget a refused token.
  // If the two differ, the stale token stays cached.
  const std::string key = token_cache_key("wecom", app.corp_id, app.secret);
  if (auto cached = tokens.find("wecom", key, std::chrono::seconds(60))) co_return std::move(*cached);
  http::HttpRequest request{.method = "GET",
                            .url = fmt::format("{}/cgi-bin/gettoken?corpid={}&corpsecret={}", app.api_base,
                                               http::percent_encode(app.corp_id), http::percent_encode(app.secret))};
  auto answer = co_await limited_call(std::move(client), std::move(request));
  // The secret rides in the address: the address never goes into a log or an error text.
  if (!answer) co_return fail(http::unreachable(kWecomUnreachable, answer));
  const Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail("WeCom returned invalid JSON.");
  // A missing errcode reads as 0, so success also needs a non-empty access_token below.
  std::int64_t code = json_i64(json_member(parsed, "errcode")).value_or(0);
  if (code == 0) {
    if (auto token = json_text(parsed, "access_token")) {
      tokens.put("wecom", key, *token, token_life(json_u64(json_member(parsed, "expires_in")).value_or(7200), 120, 7200));
      co_return std::move(*token);
    }
  }
  // No token although no error was reported.
  if (code == 0 || !parsed.is_object()) code = -1;
  // An answer such as {} arrives here with code -1 and gives "WeCom refused the token request
  // (errcode -1)."
  co_return fail(wecom_error_text(code, "token request"));
}

Task<SendResult> wecom_callback_send(ChannelSettings settings, std::string user_id, std::string text,
                                     AccessTokenCache& tokens, http::HttpClientOptions options) {
  auto app = wecom_callback_settings(settings);
  if (!app) co_return std::move(app).error();
  const LimitedClient client = wecom_client(std::move(options));
  const std::string key = token_cache_key("wecom", app->corp_id, app->secret);
  // Pieces go out one after another, and the first failure ends the send through piece.failed, so
  // no later piece follows a lost one.
  for (const ReplyPiece& piece : placed_pieces(text, split_text_2000_bytes(text))) {
    // Reset for each piece: every piece may be posted at most twice, the second time with a fresh
    // token.
    bool retried = false;
    while (true) {
      auto token = co_await wecom_callback_token(client, *app, tokens);
      if (!token) co_return piece.failed(std::move(token).error());
      OrderedJson body{{"touser", user_id},
                       {"msgtype", "text"},
                       {"agentid", app->agent_id},
                       {"text", OrderedJson{{"content", piece.text}}},
                       {"safe", 0}};
      http::HttpRequest request{.method = "POST", .url = fmt::format("{}/cgi-bin/message/send?access_token={}",
                                                                     app->api_base, http::percent_encode(*token))};
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.dump();
      auto answer = co_await limited_call(client, std::move(request));
      if (!answer) co_return piece.failed(fail(http::unreachable(kWecomUnreachable, answer)));
      const Json parsed = parse_json_or_discarded(answer->body);
      if (parsed.is_discarded()) co_return piece.failed(fail("WeCom returned invalid JSON."));
      if (!parsed.is_object()) break;
      const std::int64_t code = json_i64(json_member(parsed, "errcode")).value_or(0);
      // These codes mean the access token itself was refused. It must leave the cache before the
      // loop goes round, or wecom_callback_token could hand back the same one. A second refusal
      // falls through to the error below: 42001 twice ends the send with a failure that
      // wecom_code_passes counts as passing.
      if ((code == 40001 || code == 40014 || code == 42001) && !retried) {
        tokens.forget("wecom", key);
        retried = true;
        continue;
      }
      if (code != 0)
        co_return piece.failed(
            SendError(fail(wecom_error_text(code, "reply")), answer->status, !wecom_code_passes(code)));
      // WeCom can report errcode 0 and still name the recipient in invaliduser, which means the
      // message did not reach them. That becomes the visible-range text of 301002, with the
      // SendError flag set to true since repeating the send would not help.
      if (json_trimmed_text(parsed, "invaliduser"))
        co_return piece.failed(SendError(fail(wecom_error_text(301002, "reply")), answer->status, true));
      break;
    }
  }
  co_return SendResult();
}

namespace {

// A query value with the "+" of base64 text that form decoding turned into a space restored.
std::string wecom_query(const IngressRequest& request, std::string_view name) {
  // A missing parameter becomes an empty string. Base64 text never contains a space, so turning
  // spaces back into "+" cannot damage a value, whereas leaving them would change the text that is
  // verified and decrypted.
  std::string value = query_value(request.query, name).value_or("");
  std::replace(value.begin(), value.end(), ' ', '+');
  return value;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which is below the 64-bit limit of
  // 18446744073709551615, so stoull cannot go out of range. An empty text, a lone "+" or "-5"
  // gives no value.
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(text));
}

// Returns a message key together with the message, or nothing when the callback is not a text
// message for this app.
std::optional<std::pair<std::string, InboundMessage>> wecom_message_fields(std::string_view xml, std::uint64_t agent_id) {
  const auto field = [xml](std::string_view name) -> std::optional<std::string> {
    auto value = wx_xml_parse(xml, name);
    if (!value) return std::nullopt;
    return trim(*value);
  };
  if (field("MsgType") != std::optional<std::string>("text")) return std::nullopt;
  // A callback without AgentID is accepted. One that is present must equal the configured number,
  // and a value that is not decimal never does, because an empty optional differs from every
  // number.
  if (auto agent = field("AgentID"); agent && unsigned_decimal(*agent) != agent_id) return std::nullopt;
  auto from = field("FromUserName");
  auto content = field("Content");
  if (!from || !content || from->empty() || content->empty()) return std::nullopt;
  std::string key = field("MsgId").value_or("");
  // Without a MsgId the key is made from sender and creation time, such as "userA:1700000000".
  if (key.empty()) key = fmt::format("{}:{}", *from, field("CreateTime").value_or(""));
  InboundMessage message;
  message.sender_id = *from;
  message.sender_name = *from;
  message.chat_key = *from;
  message.text = std::move(*content);
  return std::pair{std::move(key), std::move(message)};
}

}  // namespace

// Settings are checked first (503), then the method splits the work. GET answers WeCom's check of
// the callback address with the decrypted echostr; POST goes through the time window, the Encrypt
// element and decryption before any field of the message is read.
WecomCallback wecom_read_callback(const ChannelSettings& settings, const IngressRequest& request, std::int64_t now_s) {
  WecomCallback out;
  // Moves the result out, so it must be the last step on each path, and out.message has to be set
  // before it is called.
  const auto answer = [&out](std::uint16_t status, std::string_view text) {
    out.answer = text_response(status, std::string(text));
    return std::move(out);
  };
  auto app = wecom_callback_settings(settings);
  auto crypto = wxcrypt_settings(settings);
  if (!app || !crypto) return answer(503, "This channel needs setup.");
  const std::string signature = wecom_query(request, "msg_signature");
  const std::string timestamp = wecom_query(request, "timestamp");
  const std::string nonce = wecom_query(request, "nonce");
  if (request.method == "GET") {
    auto echo = wx_decrypt(*crypto, signature, timestamp, nonce, wecom_query(request, "echostr"));
    if (!echo) return answer(403, "signature verification failed");
    return answer(200, *echo);
  }
  if (request.method != "POST") return answer(405, "Method not allowed");
  const auto stamp = unsigned_decimal(timestamp);
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0));
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping. The window
  // reaches an hour both ways: with now at 10000, a stamp of 6400 passes and 6399 is refused.
  if (!stamp || (*stamp > now ? *stamp - now : now - *stamp) > 3600) return answer(403, "Stale request");
  auto encrypted = wx_xml_parse(lossy_utf8(request.body), "Encrypt");
  if (!encrypted) return answer(400, "Missing Encrypt");
  auto xml = wx_decrypt(*crypto, signature, timestamp, nonce, *encrypted);
  if (!xml) return answer(403, "signature verification failed");
  // Events, pictures and messages for another agent leave this empty but still get "success",
  // which acknowledges the callback. The reply itself is not part of this answer; it goes out
  // later as an API call.
  out.message = wecom_message_fields(*xml, app->agent_id);
  return answer(200, "success");
}

namespace {

constexpr AdapterTurnTexts kWecomTurnTexts{
    .platform = "WeCom",
    .failed_gate = "WeCom callback turn failed: {}",
    .not_queued = "WeCom reply not queued: {}",
    .send_failed = "WeCom reply failed: {}",
    .unreachable = kWecomUnreachable,
};

AdapterSend wecom_sender(ChannelsState& state) {
  // The callable keeps a pointer to the token cache, so the channel state must outlive it.
  return [tokens = &state.tokens](ChannelSettings settings, std::string target, std::string text) {
    return wecom_callback_send(std::move(settings), std::move(target), std::move(text), *tokens);
  };
}

}  // namespace

RunnerFrame wecom_callback_frame() {
  return RunnerFrame{.failure_log = "WeCom callback unavailable: {}",
                     .stop_when = {{StopTest::Kind::is_exactly, kWecomRejected}},
                     .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_wecom_callback(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto app = wecom_callback_settings(pass.settings);
  if (!app) co_return std::move(app).error();
  // Both groups of settings are checked before the route opens, so an incomplete setup never shows
  // an endpoint or "Listening".
  if (auto crypto = wxcrypt_settings(pass.settings); !crypto) co_return std::move(crypto).error();
  auto route = co_await open_ingress_route(state, pass.connection.id, false, pass.settings);
  if (!route) co_return std::move(route).error();
  state.display.set_endpoint(pass.connection.id, route->endpoint);
  set_channel_status(state, pass.connection.id, "Listening");
  LimitedClient client = wecom_client();
  // A failed probe does not end the run here; the result, good or bad, is handed to
  // serve_callback_requests together with the route's queue.
  auto probe = co_await wecom_callback_token(std::move(client), *app, state.tokens);
  co_return co_await serve_callback_requests(
      pass, *route->queue, std::move(probe),
      CallbackPlatform{.platform = "WeCom",
                       .listening_log = "WeCom callback listening",
                       .rejected = kWecomRejected,
                       .turn_name = "wecom callback turn",
                       .texts = kWecomTurnTexts,
                       .send = wecom_sender(state),
                       .read = [&pass](const IngressRequest& request) {
                         return wecom_read_callback(pass.settings, request, pass.state.services.unix_s());
                       }});
}

namespace {

class WecomCallbackSender final : public ChannelSender {
 public:
  explicit WecomCallbackSender(ChannelsState& state) : state_(state) {}
  // The first argument is not used: settings, target and text are enough, and the target is the
  // user id the message is addressed to.
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return wecom_callback_send(std::move(settings), std::move(target), std::move(text), state_.tokens);
  }

 private:
  ChannelsState& state_;
};

}  // namespace

Result<void> add_wecom_callback_channel(ChannelsState& state) {
  // Runner and sender are entered under the id of the catalogue row. If the runner is refused, the
  // sender is not added.
  if (auto r = state.runner_catalogue.add("wecom-callback", framed_runner(wecom_callback_frame(), run_wecom_callback)); !r)
    return r;
  return state.senders.add("wecom-callback", std::make_shared<WecomCallbackSender>(state));
}

}  // namespace qv::channels::wecom_callback
