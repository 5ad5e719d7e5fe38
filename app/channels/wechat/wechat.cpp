/*
 * Receives messages of a WeChat Official Account through signed callbacks and sends replies and
 * template messages over its HTTP API. run_wechat checks the settings, opens the inbound route and
 * hands the requests to serve_callback_requests, which gets wechat_read_callback to check and
 * parse them and wechat_sender to reply. Replies and templates both go through wechat_post, which
 * takes its access token from wechat_token. Two things are shared through ChannelsState: the token
 * cache and the replay keys.
 */
#include "app/channels/wechat/wechat.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/message_turn.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::wechat {

using namespace std::chrono_literals;

// An empty variable counts as unset. Trailing slashes go because the request paths begin with one:
// "host//" becomes "host", and "/cgi-bin/stable_token" then joins on with a single slash.
std::string wechat_api_base() {
  std::string base(kWechatApiBase);
  if (const char* v = std::getenv("QUONVELLI_WECHAT_URL"); v != nullptr && *v != '\0') base = v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Problems are reported one at a time, the App ID before the secret. The letter and digit ranges
// are written out so that the result does not depend on the locale: "wx12ab" passes, "wx-12ab" and
// "WX12ab" do not.
Result<WechatSettings> wechat_settings(const ChannelSettings& settings) {
  auto app_id = config_text(settings, "app_id");
  if (!app_id) return fail("Enter the App ID.");
  const bool shaped = app_id->starts_with("wx") && std::all_of(app_id->begin(), app_id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!shaped) return fail("Enter the App ID as shown under Basic configuration (it starts with wx).");
  auto secret = required_secret(settings, "app_secret");
  if (!secret) return std::move(secret).error();
  return WechatSettings{std::move(*app_id), std::move(*secret)};
}

LimitedClient wechat_client(http::HttpClientOptions options) { return LimitedClient{20s, std::move(options)}; }

// A code not listed counts as final, so a new code that deserves a later try must be added here.
// For example 45009 returns true and the reply may be tried again, while 45015, the 48-hour limit,
// returns false because waiting cannot help.
bool wechat_code_passes(std::int64_t code) {
  switch (code) {
    case -1:                                                   // WeChat is busy
    case 40001: case 40013: case 40014: case 40125: case 41002:  // the app's credentials or token
    case 41004: case 42001:
    case 40164: case 61004:                                     // this computer's IP address
    case 48001:                                                 // the account's permission
    case 45009: case 45011: case 45033:                         // the app's quota or call rate
      return true;
    default:
      return false;
  }
}

// The first group must return kWechatRejected unchanged: wechat_frame stops the runner on exactly
// that sentence. Expired-token codes such as 42001 are left to the default, which gives "WeChat
// refused the reply (errcode 42001)." for the operation "reply".
std::string wechat_error_text(std::int64_t code, std::string_view operation) {
  switch (code) {
    case 40001: case 40013: case 40125: case 41002: case 41004:
      return std::string(kWechatRejected);
    case 40164: case 61004:
      return "WeChat refused this computer's IP address. Add it to the IP whitelist under Basic configuration.";
    case 45015:
      return "WeChat only accepts replies within 48 hours of the user's last message.";
    case 45047:
      return "WeChat limits how many replies follow one user message. Wait for the user to write again.";
    case 48001:
      return "This Official Account has no permission to send customer-service messages (it needs a verified account).";
    default:
      return fmt::format("WeChat refused the {} (errcode {}).", operation, code);
  }
}

Task<Result<std::string>> wechat_token(LimitedClient client, WechatSettings wechat, AccessTokenCache& tokens) {
  // The key is made from the secret as well as the App ID, so a token fetched with an earlier
  // secret is not found after the secret changes.
  const std::string key = token_cache_key("wechat", wechat.app_id, wechat.app_secret);
  // The 60 s margin keeps a token from running out between this lookup and the request that uses
  // it.
  if (auto cached = tokens.find("wechat", key, std::chrono::seconds(60))) co_return std::move(*cached);
  OrderedJson body{{"grant_type", "client_credential"},
                   {"appid", wechat.app_id},
                   {"secret", wechat.app_secret},
                   {"force_refresh", false}};
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/cgi-bin/stable_token", wechat.api_base)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail(http::unreachable(kWechatUnreachable, answer));
  const Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail("WeChat returned invalid JSON.");
  if (auto token = json_text(parsed, "access_token")) {
    // Without a readable expires_in the token counts as good for 7200 s. Given the margin in the
    // lookup above, it is then handed out for about 7140 s before a new one is fetched.
    tokens.put("wechat", key, *token, token_life(json_u64(json_member(parsed, "expires_in")).value_or(7200), 120, 7200));
    co_return std::move(*token);
  }
  // An answer with neither a token nor an errcode is treated as code -1, so it still ends as an
  // error and never as an empty token.
  co_return fail(wechat_error_text(json_i64(json_member(parsed, "errcode")).value_or(-1), "token request"));
}

namespace {

// Posts `body` to `path` of the API with the access token, once more with a fresh token when
// WeChat says the cached one expired; `what` names the message in the error text.
Task<SendResult> wechat_post(const LimitedClient& client, const WechatSettings& wechat, AccessTokenCache& tokens,
                             std::string_view path, const OrderedJson& body, std::string_view what) {
  const std::string key = token_cache_key("wechat", wechat.app_id, wechat.app_secret);
  // At most two rounds: the loop's own step sets retried, and only the continue below reaches it.
  // Each round asks for the token again, so the second one picks up the fresh token.
  for (bool retried = false;; retried = true) {
    auto token = co_await wechat_token(client, wechat, tokens);
    if (!token) co_return std::move(token).error();
    // The token rides in the address: the address never goes into a log or an error text.
    http::HttpRequest request{.method = "POST", .url = fmt::format("{}{}?access_token={}", wechat.api_base, path,
                                                                   http::percent_encode(*token))};
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
    auto answer = co_await limited_call(client, std::move(request));
    if (!answer) co_return fail(http::unreachable(kWechatUnreachable, answer));
    const Json parsed = parse_json_or_discarded(answer->body);
    if (parsed.is_discarded()) co_return fail("WeChat returned invalid JSON.");
    // Here a missing errcode means success, unlike in wechat_token, where the token itself is the
    // sign of success.
    const std::int64_t code = json_i64(json_member(parsed, "errcode")).value_or(0);
    if (code == 0) co_return SendResult();
    // These three codes blame the token. On the second round they fall through to the error below,
    // so a token that keeps being refused cannot loop.
    if ((code == 40001 || code == 40014 || code == 42001) && !retried) {
      // Without this, wechat_token would find the refused token in the cache and the second round
      // would repeat the first.
      tokens.forget("wechat", key);
      continue;
    }
    // The last argument marks the refusal as final. Code 45047 gives true, so the same message is
    // not worth another try; 45011 gives false.
    co_return SendError(fail(wechat_error_text(code, what)), answer->status, !wechat_code_passes(code));
  }
}

}  // namespace

Task<SendResult> wechat_send(ChannelSettings settings, std::string open_id, std::string text, AccessTokenCache& tokens,
                             http::HttpClientOptions options) {
  auto wechat = wechat_settings(settings);
  if (!wechat) co_return std::move(wechat).error();
  const LimitedClient client = wechat_client(std::move(options));
  // Pieces go out one after another, each awaited before the next, so they arrive in reading
  // order. The first failure ends the loop, and the piece itself turns the error into the result,
  // since it knows its place in the text.
  for (const ReplyPiece& piece : placed_pieces(text, split_text_2000_bytes(text))) {
    const OrderedJson body{{"touser", open_id}, {"msgtype", "text"}, {"text", OrderedJson{{"content", piece.text}}}};
    auto sent = co_await wechat_post(client, *wechat, tokens, "/cgi-bin/message/custom/send", body, "reply");
    if (!sent) co_return piece.failed(std::move(sent).error());
  }
  co_return SendResult();
}

bool WechatReplayKeys::check(std::string_view timestamp, std::string_view nonce) {
  std::string key = fmt::format("{}:{}", timestamp, nonce);
  // The search and the insertion share one lock. With two separate locks, two copies of a request
  // arriving together could both find the pair missing and both be accepted.
  qv::MutexLock lock(mu_);
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
  keys_.push_back(std::move(key));
  // The new pair is added first and the oldest dropped after: 2001 entries become 2000. A dropped
  // pair would count as new again.
  if (keys_.size() > kWechatReplayKept) keys_.pop_front();
  return true;
}

WechatReplayKeys& wechat_replay_keys(ChannelsState& state) { return state.adapters.get<WechatReplayKeys>(); }

std::optional<std::pair<std::string, InboundMessage>> wx_message_fields(std::string_view xml) {
  // Gives the trimmed text of one XML element, or none when it is absent, so content made only of
  // spaces ends up empty and is refused below.
  const auto field = [xml](std::string_view name) -> std::optional<std::string> {
    auto value = wx_xml_parse(xml, name);
    if (!value) return std::nullopt;
    return trim(*value);
  };
  if (field("MsgType") != std::optional<std::string>("text")) return std::nullopt;
  auto from = field("FromUserName");
  auto content = field("Content");
  if (!from || !content || from->empty() || content->empty()) return std::nullopt;
  // The key identifies the message. Without a MsgId it is built from sender and creation time, for
  // example "o1:1700000000".
  std::string key = field("MsgId").value_or("");
  if (key.empty()) key = fmt::format("{}:{}", *from, field("CreateTime").value_or(""));
  InboundMessage message;
  // The sender's id also serves as display name and chat key, so each follower has one chat and a
  // reply's target is the id wechat_send needs.
  message.sender_id = *from;
  message.sender_name = *from;
  message.chat_key = *from;
  message.text = std::move(*content);
  return std::pair{std::move(key), std::move(message)};
}

namespace {

// An unsigned decimal with an optional "+", within 3600 s of now.
bool fresh_timestamp(std::string_view text, std::int64_t now_s) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nineteen digits at most keep the number below 2^64, so the conversion below cannot overflow
  // and throw. An empty text, or a lone "+", is refused here too.
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::uint64_t stamp = std::stoull(std::string(text));
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0));
  // The smaller value is taken from the larger because unsigned subtraction would wrap. With now
  // at 10000, stamps from 6400 to 13600 pass and 13601 does not.
  return (stamp > now ? stamp - now : now - stamp) <= static_cast<std::uint64_t>(kWechatFreshSeconds);
}

}  // namespace

// The checks run in a fixed order: setup, signature, method, then freshness and mode. Nothing of
// the body is looked at before the signature has matched, and every path leaves through the answer
// helper. A message is set only on the last path, so a refused request never starts a turn.
WechatCallback wechat_read_callback(const ChannelSettings& settings, const IngressRequest& request, std::int64_t now_s,
                                    WechatReplayKeys& replay) {
  WechatCallback out;
  // Moves the whole result out, so out must not be used after a call to this; each use is
  // therefore a return.
  const auto answer = [&out](std::uint16_t status, std::string_view text) {
    out.answer = text_response(status, std::string(text));
    return std::move(out);
  };
  auto token = required_secret(settings, "token");
  auto wechat = wechat_settings(settings);
  if (!token || !wechat) return answer(503, "This channel needs setup.");
  const std::string timestamp = query_value(request.query, "timestamp").value_or("");
  const std::string nonce = query_value(request.query, "nonce").value_or("");
  const std::string signature = query_value(request.query, "signature").value_or("");
  // Missing parameters were read as empty text above, so they go through this same comparison and
  // need no case of their own.
  if (!wx_signature_matches(signature, wx_signature({*token, timestamp, nonce}))) return answer(403, "Invalid signature");
  if (request.method == "GET") {
    auto echo = query_value(request.query, "echostr");
    if (!echo) return answer(400, "Missing echostr");
    // Taken after the echostr check, so a request answered with 400 does not use up its pair.
    if (!replay.check(timestamp, nonce)) return answer(403, "Replayed request");
    return answer(200, *echo);
  }
  if (request.method != "POST") return answer(405, "Method not allowed");
  if (!fresh_timestamp(timestamp, now_s)) return answer(403, "Stale request");
  const std::string body = lossy_utf8(request.body);
  const bool safe_mode = ascii_lower(query_value(request.query, "encrypt_type").value_or("")) == "aes";
  const auto aes_key = secret_text(settings, "aes_key");
  std::string xml;
  // The request's mode and the stored key decide together. Encrypted with a key is opened;
  // encrypted without a key gets 400; plain with a key gets 403, so setting a key rules out plain
  // messages; plain without a key is taken as it is.
  if (safe_mode && aes_key) {
    auto encrypted = wx_xml_parse(body, "Encrypt");
    if (!encrypted) return answer(400, "Missing Encrypt");
    auto crypto = wx_crypto_settings(*token, *aes_key, wechat->app_id);
    if (!crypto) return answer(403, "Invalid signature");
    auto opened = wx_decrypt(*crypto, query_value(request.query, "msg_signature").value_or(""), timestamp, nonce, *encrypted);
    if (!opened) return answer(403, "Invalid signature");
    xml = std::move(*opened);
  } else if (safe_mode) {
    return answer(400, "Safe mode needs the EncodingAESKey in Quonvelli");
  } else if (aes_key) {
    return answer(403, "Safe mode is required");
  } else {
    if (!replay.check(timestamp, nonce)) return answer(403, "Replayed request");
    xml = body;
  }
  // Events, pictures and empty texts give no message but still get "success", because WeChat
  // delivers a callback again when it is not acknowledged.
  out.message = wx_message_fields(xml);
  return answer(200, "success");
}

namespace {

constexpr AdapterTurnTexts kWechatTurnTexts{
    .platform = "WeChat",
    .failed_gate = "WeChat channel turn failed: {}",
    .not_queued = "WeChat reply not queued: {}",
    .send_failed = "WeChat reply failed: {}",
    .unreachable = kWechatUnreachable,
};

AdapterSend wechat_sender(ChannelsState& state) {
  // Holds a pointer to the token cache, so the ChannelsState must outlive the returned function.
  return [tokens = &state.tokens](ChannelSettings settings, std::string target, std::string text) {
    return wechat_send(std::move(settings), std::move(target), std::move(text), *tokens);
  };
}

}  // namespace

RunnerFrame wechat_frame() {
  return RunnerFrame{.failure_log = "WeChat channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::is_exactly, kWechatRejected}},
                     .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_wechat(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto wechat = wechat_settings(pass.settings);
  if (!wechat) co_return std::move(wechat).error();
  // The callback secrets are checked before the route opens. A missing Token or a malformed
  // aes_key then shows up as the channel's own error and not as a refusal of each callback; an
  // absent aes_key is fine.
  if (auto token = required_secret(pass.settings, "token"); !token) co_return std::move(token).error();
  if (auto aes_key = secret_text(pass.settings, "aes_key"))
    if (auto key = decode_encoding_aes_key(*aes_key); !key) co_return std::move(key).error();
  auto route = co_await open_ingress_route(state, pass.connection.id, false, pass.settings);
  if (!route) co_return std::move(route).error();
  // The endpoint is set before the token is requested, so it can be shown even when WeChat then
  // refuses the credentials.
  state.display.set_endpoint(pass.connection.id, route->endpoint);
  set_channel_status(state, pass.connection.id, "Listening");
  LimitedClient client = wechat_client();
  // A failure here does not end the run at this point: the result goes on to
  // serve_callback_requests as it is. A success also fills the cache, so the first reply usually
  // needs no token request.
  auto probe = co_await wechat_token(std::move(client), *wechat, state.tokens);
  co_return co_await serve_callback_requests(
      pass, *route->queue, std::move(probe),
      CallbackPlatform{.platform = "WeChat",
                       .listening_log = "WeChat Official Account listening",
                       .rejected = kWechatRejected,
                       .turn_name = "wechat turn",
                       .texts = kWechatTurnTexts,
                       .send = wechat_sender(state),
                       .read = [&pass](const IngressRequest& request) {
                         return wechat_read_callback(pass.settings, request, pass.state.services.unix_s(),
                                                     wechat_replay_keys(pass.state));
                       }});
}

namespace {

Task<Result<void>> send_wechat_template(ChannelsState& state, ChannelSettings settings,
                                        std::string to, OutreachTemplate t) {
  if (t.fields.empty()) co_return fail("A WeChat template needs its fields, for example thing1 and time2.");
  auto wechat = wechat_settings(settings);
  if (!wechat) co_return std::move(wechat).error();
  const LimitedClient client = wechat_client();
  OrderedJson data = OrderedJson::object();
  // Each field is wrapped in its own object, so thing1 with the value "Lunch" becomes {"thing1":
  // {"value": "Lunch"}}.
  for (const auto& [name, value] : t.fields) data[name] = OrderedJson{{"value", value}};
  const OrderedJson body{{"touser", to}, {"template_id", t.name}, {"data", data}};
  co_return co_await wechat_post(client, *wechat, state.tokens, "/cgi-bin/message/template/send", body,
                                 "template message");
}

class WechatTraits final : public ChannelTraits {
 public:
  // The window is in milliseconds: 48 h × 3600 s × 1000 = 172,800,000.
  WechatTraits()
      : ChannelTraits(ChannelFacts{
            .reply_window = ReplyWindow{172'800'000,
                                        "WeChat only allows a message within 48 hours of the person's last message.",
                                        true}}) {}
  bool has_templates() const override { return true; }
  Task<Result<void>> send_template(ChannelsState& state, ChannelSettings settings, std::string to,
                                   OutreachTemplate form) const override {
    return send_wechat_template(state, std::move(settings), std::move(to), std::move(form));
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> wechat_traits() { return std::make_shared<WechatTraits>(); }

namespace {

// Sends outside a callback turn's own sender but through the same wechat_send and token cache. It
// keeps a reference to the state, which must outlive it.
class WechatSender final : public ChannelSender {
 public:
  explicit WechatSender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return wechat_send(std::move(settings), std::move(target), std::move(text), state_.tokens);
  }

 private:
  ChannelsState& state_;
};

}  // namespace

// Traits, runner and sender are entered under the same name "wechat". The first refusal is
// returned at once and the steps after it are not run.
Result<void> add_wechat_channel(ChannelsState& state) {
  if (auto r = state.traits.add("wechat", wechat_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("wechat", framed_runner(wechat_frame(), run_wechat)); !r) return r;
  return state.senders.add("wechat", std::make_shared<WechatSender>(state));
}

}  // namespace qv::channels::wechat
