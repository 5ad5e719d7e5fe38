// LINE's inbound side: the signed webhook, the events worth a turn with the bot's mentions
// taken out, one turn per event (loading animation, the sender's display name, the gate, the
// outbox, the reply), and the runner that registers the webhook address with LINE.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/line/line.h"
#include "app/channels/outbox.h"
#include "app/channels/roles.h"
#include "app/core/base64.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels::line {

namespace {

using namespace std::chrono_literals;

// For the loading animation and the name lookup, which run before the gate and so delay the reply.
constexpr auto kSideLimit = 5s;
constexpr auto kStartLimit = 15s;

// The clock for both the handover of a reply token and its age at sending. The two moments must
// come from the same source to be comparable.
std::chrono::steady_clock::time_point steady_now(const ChannelsState& state) {
  return state.services.time->steady();
}

// Half of a surrogate pair is not a character by itself, so it is ruled out before the space test.
bool space_unit(char16_t unit) { return (unit < 0xD800 || unit > 0xDFFF) && is_unicode_space(unit); }

// Joins surrogate pairs and replaces a lone half with U+FFFD, which can arise when a mention's
// range cuts through a pair. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600.
std::string utf8_of(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Index and length come from the webhook body. A wrapped sum would look like an early end, while
// the capped one is cut to the text's size by the caller.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Encodes the 32 raw digest bytes, not their hex form, which gives 44 characters.
std::string base64_hmac_sha256(std::string_view key, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), digest, &size);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

// An entry without a usable index or length gives none, so by itself it does not count as a
// mention of the bot.
std::optional<std::pair<std::uint64_t, std::uint64_t>> line_self_mention(const Json& mentionee) {
  if (json_member(mentionee, "isSelf") != true) return std::nullopt;
  auto index = json_u64(json_member(mentionee, "index"));
  auto length = json_u64(json_member(mentionee, "length"));
  if (!index || !length) return std::nullopt;
  return std::pair{*index, *length};
}

// Works in UTF-16 units, since the mention ranges count in them; byte offsets would cut wrongly
// after a non-ASCII character. In "Hi @Bot there" with range (3, 4), "Hi " is copied, `at` moves
// to 7, the space there is skipped because one was just written, and the result is "Hi there". A
// message holding nothing but the mention gives an empty string, not none.
std::optional<std::string> line_mention_text(std::string_view text, const Json& message) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  if (const Json& list = json_at(message, {"mention", "mentionees"}); list.is_array())
    for (const Json& entry : list)
      if (auto span = line_self_mention(entry)) spans.push_back(*span);
  if (spans.empty()) return std::nullopt;
  // The loop below copies from left to right and `at` only moves forward, so the spans must be in
  // order of their index.
  std::sort(spans.begin(), spans.end());
  const std::u16string units = utf16_of(text);
  const std::uint64_t size = units.size();
  std::u16string out;
  std::uint64_t at = 0;
  for (auto [index, length] : spans) {
    const std::uint64_t end = saturating_add(index, length);
    const std::uint64_t stop = std::min(end, size);
    // Skips a span whose end was already passed, such as a duplicate or one nested in an earlier
    // span.
    if (stop <= at) continue;
    if (index > at) out.append(units, at, std::min(index, size) - at);
    // Empty output counts as ending with a space, so a mention at the start leaves no gap before
    // the first word.
    const bool ends_with_space = out.empty() || space_unit(out.back());
    at = stop;
    // Nothing follows the mention, so there is no unit to look at and no word to keep apart.
    if (end >= size) continue;
    if (space_unit(units[at])) {
      // With a space on both sides one is dropped. With none on either side the branch below adds
      // one, so "a@Bot,b" becomes "a ,b".
      if (ends_with_space) ++at;
    } else if (!ends_with_space) {
      out.push_back(u' ');
    }
  }
  out.append(units, at, std::u16string::npos);
  return trim(utf8_of(out));
}

// Keeps text messages from users other than the bot. In groups and rooms the bot must be
// mentioned, while a one-to-one chat needs no mention. Entries that fail a test are skipped one by
// one, so an unusable event does not cost the others in the same body.
std::vector<LineEvent> line_events(const Json& body, std::string_view bot_user_id, std::uint64_t now_s) {
  std::vector<LineEvent> out;
  const Json& events = json_member(body, "events");
  if (!events.is_array()) return out;
  for (const Json& event : events) {
    if (json_member(event, "type") != "message" || json_member(event, "mode") == "standby") continue;
    const Json& message = json_member(event, "message");
    if (!message.is_object() || json_member(message, "type") != "text") continue;
    const Json& source = json_member(event, "source");
    auto user = json_text(source, "userId");
    if (!user || *user == bot_user_id) continue;
    const Json& source_type = json_member(source, "type");
    std::string chat;
    bool group = true;
    if (source_type == "group" && json_member(source, "groupId").is_string()) {
      chat = json_member(source, "groupId").get<std::string>();
    } else if (source_type == "room" && json_member(source, "roomId").is_string()) {
      chat = json_member(source, "roomId").get<std::string>();
    } else if (source_type == "user") {
      // In a one-to-one chat the chat id is the user's own id. show_loading relies on this
      // equality to recognise such chats.
      chat = *user;
      group = false;
    } else {
      continue;
    }
    const Json& raw = json_member(message, "text");
    const std::string said = raw.is_string() ? raw.get<std::string>() : std::string();
    std::string text;
    if (!group) {
      text = trim(said);
    } else if (auto mentioned = line_mention_text(said, message)) {
      text = std::move(*mentioned);
    } else {
      continue;
    }
    // Covers a missing text as well as a message that held only the mention.
    if (text.empty()) continue;
    // The key serves the duplicate filter and names the reply's outbox row, so an event with
    // neither id is dropped.
    auto key = json_text(event, "webhookEventId");
    if (!key) key = json_text(message, "id");
    if (!key) continue;
    auto stamp = json_u64(json_member(event, "timestamp"));
    // The timestamp is in milliseconds and is cut to whole seconds: 1700000000999 becomes
    // 1700000000.
    out.push_back({.key = std::move(*key),
                   .sender_id = std::move(*user),
                   .chat_id = std::move(chat),
                   .text = std::move(text),
                   .reply_token = json_text(event, "replyToken"),
                   .time = stamp ? *stamp / 1000 : now_s});
  }
  return out;
}

// The HMAC is taken over the body exactly as received; parsing and writing the JSON again could
// change its bytes and break the match. A missing or blank header fails before anything is
// computed.
bool line_signature_ok(const IngressRequest& request, std::string_view channel_secret) {
  auto header = request_header(request, "x-line-signature");
  if (!header) return false;
  const std::string presented = trim(*header);
  if (presented.empty()) return false;
  return constant_time_equal(presented, base64_hmac_sha256(channel_secret, request.body));
}

namespace {

constexpr std::string_view kTurnFailed = "LINE channel turn failed: {}";

// The loading animation for an approved sender in a one-to-one chat; its outcome is ignored.
Task<void> show_loading(ChannelsState& state, const ChannelConnection& connection, const ChannelSettings& settings,
                        const LineEvent& event, const http::HttpClientOptions& options) {
  if (event.chat_id != event.sender_id) co_return;
  auto token = secret_text(settings, "access_token");
  if (!token) co_return;
  auto look = [&state, &connection, &event] { return sender_role(state.store, connection.id, event.sender_id); };
  auto role = co_await run_blocking_on(state.runtime(), std::move(look));
  // A failed lookup, a sender without a role and a blocked one all end here, so none of them sees
  // the animation.
  if (!role || !*role || **role == SenderRole::blocked) co_return;
  OrderedJson body = OrderedJson::object();
  body["chatId"] = event.chat_id;
  body["loadingSeconds"] = 60;
  std::string method = "POST", path = "/chat/loading/start";
  LimitedClient client = line_client(kSideLimit, options);
  std::optional<OrderedJson> sent_body = std::move(body);
  (void)co_await line_request(std::move(client), std::move(method), std::move(path), *token, std::move(sent_body));
}

// A missing token, an unusable id, a failed request or an absent name all give the fallback, so
// the lookup cannot stop the turn.
Task<std::string> display_name(const ChannelSettings& settings, const LineEvent& event,
                               const http::HttpClientOptions& options) {
  const std::string fallback = "LINE user";
  auto token = secret_text(settings, "access_token");
  if (!token || event.chat_id.empty() || !line_chat_id_valid(event.sender_id)) co_return fallback;
  std::string path;
  // LINE's group ids begin with C and room ids with R. Members are looked up through the chat they
  // wrote in, and others through their own profile.
  if (event.chat_id.starts_with('C')) path = fmt::format("/group/{}/member/{}", event.chat_id, event.sender_id);
  else if (event.chat_id.starts_with('R')) path = fmt::format("/room/{}/member/{}", event.chat_id, event.sender_id);
  else path = fmt::format("/profile/{}", event.sender_id);
  std::string method = "GET";
  LimitedClient client = line_client(kSideLimit, options);
  std::optional<OrderedJson> none;
  auto profile = co_await line_request(std::move(client), std::move(method), std::move(path), *token, std::move(none));
  if (!profile) co_return fallback;
  co_return json_trimmed_text(*profile, "displayName").value_or(fallback);
}

// Runs as a task of its own after the webhook has answered, so it owns copies of everything but
// `state`, which must outlive it. The reply is stored before it is sent and deleted once sent; if
// the program stops in between, the stored row is there for the replay in run_line.
Task<void> line_turn(ChannelsState& state, ChannelConnection connection, ChannelSettings settings, LineEvent event,
                     std::chrono::steady_clock::time_point handed_over, http::HttpClientOptions options) {
  co_await show_loading(state, connection, settings, event, options);
  std::string name = co_await display_name(settings, event, options);
  InboundMessage inbound{.sender_id = event.sender_id, .sender_name = std::move(name), .chat_key = event.chat_id,
                         .text = event.text};
  // Three outcomes: an error sets the status and is answered with an apology in the same chat, an
  // empty result ends the turn silently, and a reply goes on to the outbox.
  auto gate = co_await handle_channel_message(state, connection, std::move(inbound));
  GateReply reply;
  if (!gate) {
    append_app_log(fmt::format(fmt::runtime(kTurnFailed), gate.error().message));
    set_channel_status(state, connection.id, kMessageFailedStatus);
    reply = GateReply{event.chat_id, std::string(kGateApology)};
  } else if (!*gate) {
    co_return;
  } else {
    reply = std::move(**gate);
  }
  const std::string& id = connection.id;
  auto put = [&state, &id, &event, &reply] { return outbox_put(state.store, id, event.key, reply.target, reply.text); };
  // Failing to store the reply is only logged. The send still goes ahead, just without a stored
  // copy to fall back on.
  if (auto kept = co_await run_blocking_on(state.runtime(), std::move(put)); !kept)
    append_app_log(fmt::format("LINE outbox unavailable: {}", kept.error().message));
  std::optional<LineReplyToken> token;
  // The token answers the chat the event came from. A reply that the gate addresses to another
  // chat must be pushed.
  if (event.reply_token && reply.target == event.chat_id) token = LineReplyToken{*event.reply_token, handed_over};
  // The time is read here, after the gate, so the token's age includes all the work of this turn.
  auto sent = co_await line_send(settings, reply.target, reply.text, std::move(token), steady_now(state), options);
  if (!sent) {
    // The error carries the number of bytes that went, from which the part still owed can be told
    // apart from the part already delivered.
    co_await keep_undelivered_rest(state, "LINE", id, event.key, reply.text, sent.error());
    append_app_log(fmt::format("LINE reply not delivered: {}", sent.error().message));
    set_channel_status(state, id, sent.error().message);
    co_return;
  }
  // A row left behind after a successful send could be replayed at a later start, so a failed
  // delete is logged and shown in the status.
  auto drop = [&state, &id, &event] { return outbox_delete(state.store, id, event.key); };
  if (auto dropped = co_await run_blocking_on(state.runtime(), std::move(drop)); !dropped) {
    append_app_log(fmt::format("LINE reply not delivered: {}", dropped.error().message));
    set_channel_status(state, id, dropped.error().message);
  }
}

}  // namespace

// Checks the signature before parsing the body. Each event is admitted in order and awaited, then
// its turn is spawned, so the answer to LINE does not wait for any reply to be written. Events
// that are dropped or cannot be checked still end in 200.
Task<IngressResponse> line_webhook(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                   IngressRequest request, std::string channel_secret, std::string bot_user_id,
                                   http::HttpClientOptions options) {
  if (!line_signature_ok(request, channel_secret)) co_return text_response(401, "Invalid signature");
  const Json body = parse_json_or_discarded(request.body);
  if (body.is_discarded()) co_return text_response(400, "Bad JSON");
  // A clock before 1970 is raised to 0, because a negative value would turn into a huge unsigned
  // time.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
  for (LineEvent& event : line_events(body, bot_user_id, now)) {
    auto admitted = co_await admit_platform_message(state, connection.id, event.key, event.time);
    if (admitted.intake == PlatformIntake::state_unavailable) {
      // The event cannot be checked for duplicates, so it gets no turn; the loop goes on with the
      // next one.
      append_app_log(fmt::format("LINE state unavailable: {}", admitted.error));
      continue;
    }
    if (admitted.intake == PlatformIntake::drop) continue;
    // Each turn gets its own copies of the connection and settings, and takes its event by move.
    // The handover time is fixed here, before the turn begins to run.
    state.runtime()->spawn(line_turn(state, connection, settings, std::move(event), steady_now(state), options),
                           "LINE message");
  }
  co_return text_response(200, "OK");
}

RunnerFrame line_frame() {
  return RunnerFrame{.failure_log = "LINE channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kLineTokenRejected}}};
}

namespace {

// Registers the address with LINE and gives the listening status, or the run's error.
Task<Result<std::string>> register_webhook(const std::string& endpoint, const std::string& token,
                                           const http::HttpClientOptions& options) {
  // LINE accepts only https webhook addresses, so no request is made. The run still listens, and
  // the status says what is needed.
  if (!endpoint.starts_with("https://")) co_return std::string("Listening · LINE needs an https:// Public URL");
  const LimitedClient client = line_client(kStartLimit, options);
  OrderedJson body = OrderedJson::object();
  body["endpoint"] = endpoint;
  std::string put = "PUT", get = "GET", path = "/channel/webhook/endpoint";
  std::optional<OrderedJson> sent_body = std::move(body), none;
  Result<Json> shown = co_await line_request(client, std::move(put), path, token, std::move(sent_body));
  // The answer that counts comes from this second call, since it carries the `active` flag read
  // below. It is skipped when the PUT failed.
  if (shown) shown = co_await line_request(client, std::move(get), path, token, std::move(none));
  if (!shown) {
    // Only a rejected token becomes an error and ends the run. Other failures become the status
    // text, and the connection goes on listening.
    if (shown.error().message == kLineTokenRejected) co_return std::move(shown).error();
    co_return fmt::format("Listening · webhook address not registered: {}", shown.error().message);
  }
  if (json_member(*shown, "active") == true) co_return std::string("Listening");
  co_return std::string("Listening · turn on Use webhook in the LINE console");
}

// Order matters. The secrets and the bot's id come first, since line_webhook needs them to check
// requests and to skip the bot's own messages. The route opens before LINE is told the address, so
// requests have somewhere to go. Stored replies are sent before the loop starts, and so before new
// turns begin. The run ends without error when the queue gives no further request.
Task<Result<void>> run_line(TransportPass& pass, http::HttpClientOptions options) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto channel_secret = required_secret(pass.settings, "channel_secret");
  if (!channel_secret) co_return std::move(channel_secret).error();
  auto token = required_secret(pass.settings, "access_token");
  if (!token) co_return std::move(token).error();
  LimitedClient start_client = line_client(kStartLimit, options);
  auto bot = co_await line_bot_info(std::move(start_client), *token);
  if (!bot) co_return std::move(bot).error();
  auto route = co_await open_baselined_route(state, id, pass.settings);
  if (!route) co_return std::move(route).error();
  // Replayed replies carry no reply token, so they are pushed. The lambda holds its own copy of
  // the settings and options.
  ReplySend replay = [&state, settings = pass.settings, options](std::string target, std::string text) {
    return line_send(settings, std::move(target), std::move(text), std::nullopt, steady_now(state), options);
  };
  co_await replay_stored_replies(state, id, std::move(replay), "LINE saved reply not delivered: {}");
  auto status = co_await register_webhook(route->endpoint, *token, options);
  if (!status) {
    // The listening loop is not reached on this path, so the route opened above is taken down
    // before the error is returned.
    route->queue.reset();
    co_await state.ingress.remove_route_async(id);
    co_return std::move(status).error();
  }
  announce_listening(state, id, route->endpoint, *status, "LINE webhook listening");
  while (auto request = co_await route->queue->next()) {
    // Taken out first, because the request is moved into line_webhook below and the answer is
    // still owed afterwards.
    auto reply = request->reply;
    if (request->method != "POST") {
      reply->answer(text_response(405, "Method not allowed"));
      continue;
    }
    auto answer = co_await line_webhook(state, pass.connection, pass.settings, std::move(*request), *channel_secret,
                                        *bot, options);
    reply->answer(std::move(answer));
  }
  co_return ok();
}

}  // namespace

// The options are copied into each run, so the returned function can be called again for a
// restart.
TransportRun line_run(http::HttpClientOptions options) {
  return [options = std::move(options)](TransportPass& pass) { return run_line(pass, options); };
}

namespace {

// Sends messages that do not answer a webhook event, so there is no reply token and every batch is
// pushed.
class LineSender final : public ChannelSender {
 public:
  explicit LineSender(http::HttpClientOptions options) : options_(std::move(options)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    // Without a reply token the time passed here has no effect; line_send reads it only to work
    // out a token's age.
    return line_send(std::move(settings), std::move(target), std::move(text), std::nullopt,
                     std::chrono::steady_clock::now(), options_);
  }

 private:
  http::HttpClientOptions options_;
};

}  // namespace

// The sender is entered only after the runner was accepted. Both are filed under "line", the id of
// the catalogue row, and each holds its own copy of the options.
Result<void> add_line_channel(ChannelsState& state, http::HttpClientOptions options) {
  if (auto r = state.runner_catalogue.add("line", framed_runner(line_frame(), line_run(options))); !r) return r;
  return state.senders.add("line", std::make_shared<LineSender>(options));
}

}  // namespace qv::channels::line
