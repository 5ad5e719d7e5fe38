/*
 * Connects one DingTalk app over a WebSocket, turns the robot messages that arrive into queued
 * turns and sends text back. The session loop in run_dingtalk_with parses a frame, queues the
 * message if it is new, then acknowledges the frame, so an answer that takes long does not hold up
 * the reading. A spawned worker takes messages from the queue in order and chooses between the
 * message's own webhook and the robot API. Webhooks are also kept in a locked cache in the channel
 * state, where DingtalkSender looks for one when a text is sent outside the worker. Nearly every
 * end of a session is an error, which makes the runner decide whether to connect again.
 */
#include "app/channels/dingtalk/stream.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::dingtalk {

using namespace std::chrono_literals;

namespace {

// A clock before 1970 counts as 0; cast unclamped, a negative value would wrap to a huge unsigned
// time and make every webhook look expired.
std::uint64_t now_ms(const ChannelsState& state) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_ms(), 0));
}

// A non-negative JSON integer, or a trimmed text of an optional "+" and digits; else 0.
std::uint64_t unsigned_of(const Json& value) {
  // Unsigned numbers are taken first because a value above the int64 range would not survive the
  // signed test below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (!value.is_string()) return 0;
  std::string t = trim(value.get_ref<const std::string&>());
  std::string_view v = t;
  if (v.starts_with('+')) v.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so stoull cannot
  // throw out of range. " +42 " gives 42, while "+", "4.2" and a text of twenty digits give 0.
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return std::stoull(std::string(v));
}

// The contains test has to come before the indexing: operator[] on a const object does not insert
// a missing key, it is undefined behaviour.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// Gives the moment from which this connection takes messages. The first run stores the current
// time; later runs find it and return it unchanged, so messages sent while the program was down
// are still newer than it. The lambdas capture by reference, which holds because each is awaited
// before this coroutine's frame goes away.
Task<std::uint64_t> dingtalk_save_since(ChannelsState& state, const std::string& connection_id) {
  auto load = [&state, &connection_id] { return load_connection_state(state.store, connection_id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  // A stored object keeps its other members, since the save below writes the whole object back. A
  // failed load or a value of another type starts from an empty one.
  OrderedJson object = loaded && loaded->is_object() ? std::move(*loaded) : OrderedJson::object();
  if (auto it = object.find("since"); it != object.end() && it->is_number_integer() &&
                                       (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    co_return it->get<std::uint64_t>();
  const std::uint64_t now = now_ms(state);
  object["since"] = now;
  auto save = [&state, &connection_id, &object] { return save_connection_state(state.store, connection_id, object); };
  if (auto saved = co_await run_blocking_on(state.runtime(), std::move(save)); !saved)
    append_app_log(fmt::format("DingTalk channel state could not be saved: {}", saved.error().message));
  // A failed save is logged and the run goes on with this time; the next run then finds no stored
  // value and takes a later one.
  co_return now;
}

constexpr std::string_view kDingTalkPlatform = "DingTalk";

// Runs as a task of its own until pop gives nothing. The connection, settings, queue and options
// are its own copies because the session that spawned it can end first; the state is a reference
// and must outlive it.
Task<void> dingtalk_turn_worker(ChannelsState& state, ChannelConnection connection, DingTalkSettings dingtalk,
                                std::shared_ptr<BoundedQueue<DingTalkMessage>> queue, http::HttpClientOptions options) {
  // The client is a value: building it cannot fail, so no queued message is lost to it.
  const LimitedClient client = dingtalk_client(30s, std::move(options));
  while (auto message = co_await queue->pop()) {
    InboundMessage inbound;
    inbound.chat_key = message->chat_key;
    inbound.sender_name = message->sender_name;
    inbound.sender_id = message->sender_id;
    inbound.text = message->text;
    // Captures the current message and the client by reference, so it may be called only while the
    // awaited answer below is running.
    QueuedReplySend send = [&](GateReply reply) -> Task<Result<void>> {
      // Checked when the reply is ready, not when the message came, because the webhook can run
      // out while the answer is being made. The robot API then takes over with the reply's own
      // target.
      if (dingtalk_webhook_usable(*message, now_ms(state))) {
        std::string url = message->webhook->first;
        co_return co_await dingtalk_reply(client, std::move(url), std::move(reply.text));
      }
      co_return co_await dingtalk_send(client, dingtalk, std::move(reply.target), std::move(reply.text), state.tokens);
    };
    // Awaited before the next pop, so a session answers its messages one after another in the
    // order they were queued.
    co_await answer_queued_message(state, connection, kDingTalkPlatform, std::move(inbound), std::move(send));
  }
}

}  // namespace

// The added slash ends the host name. Without it a longer host that merely begins with the same
// characters would pass the prefix test.
bool dingtalk_webhook_allowed(std::string_view url) {
  const std::string legacy = std::string(kDingtalkLegacyBase) + "/";
  const std::string open = std::string(kDingtalkApiBase) + "/";
  return url.starts_with(legacy) || url.starts_with(open);
}

void DingtalkWebhooks::remember(std::string_view client_id, std::string_view chat_key, std::string url,
                                std::uint64_t expires_ms, std::uint64_t now) {
  qv::MutexLock lock(mu_);
  // Cleaning up waits until the cache is full. At 500 entries the expired ones go first; if none
  // has expired, the entry with the smallest key goes, which need not be the oldest. The insert
  // then brings the size back to at most 500.
  if (hooks_.size() >= kDingtalkWebhooksKept)
    std::erase_if(hooks_, [now](const auto& entry) { return entry.second.second <= now; });
  if (hooks_.size() >= kDingtalkWebhooksKept) hooks_.erase(hooks_.begin());
  // A later message of the same chat replaces the earlier webhook and its expiry.
  hooks_.insert_or_assign(fmt::format("{}|{}", client_id, chat_key), std::pair{std::move(url), expires_ms});
}

std::optional<std::string> DingtalkWebhooks::find(std::string_view client_id, std::string_view chat_key, std::uint64_t now) {
  qv::MutexLock lock(mu_);
  auto it = hooks_.find(fmt::format("{}|{}", client_id, chat_key));
  // With now at 1,000,000 an expiry of 1,300,000 is turned down and 1,300,001 is accepted. An
  // entry turned down stays in the map until remember clears it or replaces it.
  if (it == hooks_.end() || now + 300'000 >= it->second.second) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released.
  return it->second.first;
}

DingtalkWebhooks& dingtalk_webhooks(ChannelsState& state) { return state.adapters.get<DingtalkWebhooks>(); }

namespace {

// DingTalk's errcodes that a later try may not meet: its system being busy (-1) and a robot
// sending too fast (130101).
bool dingtalk_code_passes(std::int64_t code) { return code == -1 || code == 130101; }

}  // namespace

// Posts the pieces in order and stops at the first one that fails, so earlier pieces may already
// be in the chat when an error comes back. The address is tested here as well, whatever the caller
// did before.
Task<SendResult> dingtalk_reply(LimitedClient client, std::string url, std::string text) {
  if (!dingtalk_webhook_allowed(url)) co_return SendError(fail("DingTalk sent a reply address Quonvelli will not use."));
  for (const ReplyPiece& piece : reply_pieces(text, 4000)) {
    http::HttpRequest request{.method = "POST", .url = url};
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = OrderedJson{{"msgtype", "text"}, {"text", OrderedJson{{"content", piece.text}}}}.dump();
    auto answer = co_await limited_call(client, std::move(request));
    if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach DingTalk.", answer)));
    const Json parsed = parse_json_or_discarded(answer->body);
    const Json body = parsed.is_discarded() ? Json(nullptr) : parsed;
    const int status = answer->status;
    // The status gives a first code, and an errcode in the body replaces it, since DingTalk can
    // refuse inside a successful HTTP answer. HTTP 200 without an errcode gives 0 and moves on to
    // the next piece; HTTP 200 with 130101 is a refusal.
    std::int64_t code = status >= 200 && status <= 299 ? 0 : -1;
    const auto errcode = json_i64(json_member(body, "errcode"));
    if (errcode) code = *errcode;
    if (code == 0) continue;
    Error refused = fail(
        fmt::format("DingTalk refused the reply (HTTP {}, code {}): {}", status, code, dingtalk_error_text(body)));
    // An errcode DingTalk names refuses this reply, unless it is busy or the robot sent too
    // fast; without one the status decides.
    if (errcode && !status_passes(status))
      co_return piece.failed(SendError(std::move(refused), status, !dingtalk_code_passes(code)));
    // Also reached with an errcode when the HTTP status is itself one that passes; the status then
    // outranks the errcode.
    co_return piece.failed(SendError(std::move(refused), status));
  }
  co_return SendResult();
}

Task<SendResult> dingtalk_send(LimitedClient client, DingTalkSettings dingtalk, std::string chat_key, std::string text,
                               AccessTokenCache& tokens) {
  // The length test turns away a prefix with nothing after it: "user:" has five characters and
  // names nobody, while "user:ab" gives the id "ab".
  const bool user = chat_key.starts_with("user:") && chat_key.size() > 5;
  const bool group = chat_key.starts_with("group:") && chat_key.size() > 6;
  const auto pieces = reply_pieces(text, 4000);
  // Text that yields no pieces is a success even for a chat this function cannot address, so the
  // test comes before the one on the prefix.
  if (pieces.empty()) co_return SendResult();
  // A "chat:" key from dingtalk_chat_key ends here: it has no staff id for the robot API, so such
  // a chat can be answered through its webhook alone.
  if (!user && !group) co_return fail("This DingTalk chat can only be answered right after its sender writes.");
  const std::string id = chat_key.substr(user ? 5 : 6);
  const std::string key = token_cache_key("dingtalk", dingtalk.client_id, dingtalk.client_secret);
  for (const ReplyPiece& piece : pieces) {
    // msgParam is itself JSON carried as a string, so the content is dumped here and escaped a
    // second time when the body is dumped.
    const std::string param = OrderedJson{{"content", piece.text}}.dump();
    OrderedJson body = user ? OrderedJson{{"robotCode", dingtalk.client_id},
                                          {"userIds", OrderedJson::array({id})},
                                          {"msgKey", "sampleText"},
                                          {"msgParam", param}}
                            : OrderedJson{{"robotCode", dingtalk.client_id},
                                          {"openConversationId", id},
                                          {"msgKey", "sampleText"},
                                          {"msgParam", param}};
    // Declared inside the piece loop, so a token that runs out halfway through a long text costs
    // that piece one retry and leaves later pieces theirs.
    bool retried = false;
    while (true) {
      // Asked for within the retry loop, so that after a 401 the next round does not reuse the
      // token just dropped.
      auto token = co_await dingtalk_token(client, dingtalk, tokens);
      if (!token) co_return piece.failed(std::move(token).error());
      http::HttpRequest request{.method = "POST",
                                .url = std::string(kDingtalkApiBase) +
                                       (user ? "/v1.0/robot/oToMessages/batchSend" : "/v1.0/robot/groupMessages/send")};
      request.headers = {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", *token}};
      request.body = body.dump();
      auto answer = co_await limited_call(client, std::move(request));
      if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach DingTalk.", answer)));
      const Json parsed = parse_json_or_discarded(answer->body);
      // The first 401 drops the cached token and tries the same piece again. A second one falls
      // through to the refusal at the end of the loop, which keeps this from going round forever.
      if (answer->status == 401 && !retried) {
        tokens.forget("dingtalk", key);
        retried = true;
        continue;
      }
      // A 2xx status is not yet a delivery: the body can list the person among those not reached.
      // An empty or absent list counts as delivered.
      if (answer->status >= 200 && answer->status <= 299) {
        auto listed = [&parsed](const char* list) {
          return parsed.is_object() && parsed.contains(list) && parsed[list].is_array() && !parsed[list].empty();
        };
        // An unknown person or one the robot may not write to stays so; a rate limit passes.
        const bool refused = listed("invalidStaffIdList") || listed("forbiddenStaffIdList");
        if (refused || listed("flowControlledStaffIdList"))
          co_return piece.failed(
              SendError(fail("DingTalk would not deliver to this person (unknown, rate-limited or not allowed)."),
                        answer->status, refused));
        // Leaves the retry loop, not the piece loop; the next piece follows.
        break;
      }
      // A token refused twice is the connection's trouble, never this text's.
      co_return piece.failed(
          SendError(fail(fmt::format("DingTalk refused the message (HTTP {}): {}", answer->status,
                                     dingtalk_error_text(parsed.is_discarded() ? Json(nullptr) : parsed))),
                    answer->status, answer->status == 401 ? std::optional<bool>(false) : std::nullopt));
    }
  }
  co_return SendResult();
}

// The prefix decides later how the chat can be reached. A group gives "group:" and the
// conversation id, a direct chat "user:" and the staff id, and a direct chat without a staff id
// "chat:" and the conversation id. dingtalk_send reads the first two back.
std::string dingtalk_chat_key(bool group, std::string_view conversation_id, const std::optional<std::string>& staff_id) {
  if (group) return fmt::format("group:{}", conversation_id);
  if (staff_id) return fmt::format("user:{}", *staff_id);
  return fmt::format("chat:{}", conversation_id);
}

// Gives a message only for text that someone else wrote to the robot, directly or by mentioning it
// in a group. Everything else yields nothing, without an error; the session still acknowledges
// such a frame if it has a message id.
std::optional<DingTalkMessage> dingtalk_parse_callback(const Json& frame) {
  if (!frame.is_object() || text_member(frame, "type") != std::optional<std::string>("CALLBACK")) return std::nullopt;
  const Json headers = frame.contains("headers") ? frame["headers"] : Json();
  if (text_member(headers, "topic") != std::optional<std::string>("/v1.0/im/bot/messages/get")) return std::nullopt;
  auto data = text_member(frame, "data");
  if (!data) return std::nullopt;
  // The data member is a string that holds a second JSON document, hence the second parse.
  const Json m = parse_json_or_discarded(*data);
  if (!m.is_object() || text_member(m, "msgtype") != std::optional<std::string>("text")) return std::nullopt;
  auto sender = text_member(m, "senderId");
  // A message whose sender is the robot itself is dropped, or the robot would answer its own text.
  // When chatbotUserId is absent the comparison is false and the message stays.
  if (!sender || sender->empty() || text_member(m, "chatbotUserId") == sender) return std::nullopt;
  std::string kind;
  // Accepted as text or as a number, so "2" and 2 both mean a group; a negative number leaves the
  // kind empty and the message is dropped.
  if (m.contains("conversationType")) {
    const Json& t = m["conversationType"];
    if (t.is_string()) kind = t.get<std::string>();
    else if (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0)) kind = std::to_string(t.get<std::uint64_t>());
  }
  if (kind != "1" && kind != "2") return std::nullopt;
  const bool group = kind == "2";
  // In a group the message must carry isInAtList as a true boolean; a missing member or one of
  // another type drops it.
  if (group && !(m.contains("isInAtList") && m["isInAtList"].is_boolean() && m["isInAtList"].get<bool>())) return std::nullopt;
  const Json text_object = m.contains("text") ? m["text"] : Json();
  auto content = text_member(text_object, "content");
  if (!content) return std::nullopt;
  std::string text = single_spaced(*content);
  if (text.empty()) return std::nullopt;
  auto conversation = text_member(m, "conversationId");
  if (!conversation || conversation->empty()) return std::nullopt;
  std::optional<std::string> staff;
  // The member may be missing, which leads to a "chat:" key. If it is there but empty or not a
  // string, the whole message is dropped.
  if (m.contains("senderStaffId")) {
    staff = text_member(m, "senderStaffId");
    if (!staff || staff->empty()) return std::nullopt;
  }
  DingTalkMessage out;
  // A webhook with an address that is not allowed is left out while the message is kept; its reply
  // then goes through the robot API.
  if (auto hook = text_member(m, "sessionWebhook"); hook && dingtalk_webhook_allowed(*hook))
    out.webhook = std::pair{*hook, m.contains("sessionWebhookExpiredTime") ? unsigned_of(m["sessionWebhookExpiredTime"]) : 0};
  // Required because the session uses it to recognise a message that DingTalk delivers again.
  auto id = text_member(m, "msgId");
  if (!id || id->empty()) return std::nullopt;
  out.message_id = *id;
  // The staff id is preferred, so in a direct chat the sender and the "user:" key name the same
  // id.
  out.sender_id = staff ? *staff : *sender;
  const std::string nick = trim(text_member(m, "senderNick").value_or(""));
  out.sender_name = nick.empty() ? out.sender_id : nick;
  out.chat_key = dingtalk_chat_key(group, *conversation, staff);
  out.text = std::move(text);
  // A missing or unreadable time becomes 0, which the session treats as older than its starting
  // time.
  out.created = m.contains("createAt") ? unsigned_of(m["createAt"]) : 0;
  return out;
}

// A frame without a messageId gets no acknowledgement. A SYSTEM frame has its own data sent back,
// or "{}" if it has none; other frames get a null response. The data goes out as a string of JSON,
// not as a nested object.
std::optional<OrderedJson> dingtalk_ack_frame(const Json& frame) {
  if (!frame.is_object() || !frame.contains("headers")) return std::nullopt;
  auto id = text_member(frame["headers"], "messageId");
  if (!id) return std::nullopt;
  std::string data = R"({"response":null})";
  if (text_member(frame, "type") == std::optional<std::string>("SYSTEM")) data = text_member(frame, "data").value_or("{}");
  return OrderedJson{{"code", 200},
                     {"headers", OrderedJson{{"contentType", "application/json"}, {"messageId", *id}}},
                     {"message", "OK"},
                     {"data", data}};
}

bool dingtalk_webhook_usable(const DingTalkMessage& message, std::uint64_t now) {
  if (!message.webhook) return false;
  const std::uint64_t expires = message.webhook->second;
  // An expiry of 0 means no limit. Otherwise ten seconds are kept for the request itself: with an
  // expiry of 100,000 the webhook is usable at 89,999 and no longer at 90,000.
  return expires == 0 || expires > now + 10'000;
}

// A session returns success only when its settings are missing, so stopping after a clean run
// means waiting for setup. Lost connections come back as errors instead and are not stopped unless
// their text starts with kDingtalkRejected.
RunnerFrame dingtalk_frame() {
  return RunnerFrame{.failure_log = "DingTalk channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kDingtalkRejected}},
                     .long_run_reset = std::chrono::seconds(120),
                     .after_clean = AfterCleanRun::stop,
                     .long_run_keeps_status = true};
}

Task<Result<void>> run_dingtalk(TransportPass& pass) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles the temporary's lifetime, and
  // the end of a session freed its strings as invalid pointers, aborting the program at quit
  // or at the session's reconnect.
  DingtalkSessionSeams seams;
  co_return co_await run_dingtalk_with(pass, std::move(seams));
}

Task<Result<void>> run_dingtalk_with(TransportPass& pass, DingtalkSessionSeams seams) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  // Missing settings are no failure: the pass is marked finished and ends cleanly.
  if (!config_text(pass.settings, "clientId") || !secret_text(pass.settings, "clientSecret")) {
    set_channel_status(state, id, "Needs setup");
    pass.finished = true;
    co_return ok();
  }
  auto dingtalk = dingtalk_settings(pass.settings);
  if (!dingtalk) co_return std::move(dingtalk).error();
  const LimitedClient client = dingtalk_client(30s, seams.http);
  // Fixed before the stream opens, so a message written while the connection is being made is not
  // taken for an old one.
  const std::uint64_t since = co_await dingtalk_save_since(state, id);
  auto address = co_await dingtalk_open_stream(client, *dingtalk);
  if (!address) co_return std::move(address).error();
  std::optional<std::string> trust = seams.websocket_trust_pem;
  auto opened = co_await ChannelSocket::connect(*address, std::chrono::milliseconds(30'000), std::move(trust));
  if (!opened) co_return fail("Could not open the DingTalk Stream connection.");
  // Shared because the inbox below holds the socket too.
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));
  mark_connected(state, id);
  append_app_log(fmt::format("DingTalk connected for app {}", dingtalk->client_id));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<BoundedQueue<DingTalkMessage>>(ex, kUnboundedQueue);
  // Closes the queue on every way out of this function, including an exception. Without that the
  // worker would wait in pop for messages that can no longer come.
  struct QueueCloser {
    std::shared_ptr<BoundedQueue<DingTalkMessage>> queue;
    ~QueueCloser() { queue->close(); }
  } queue_closer{queue};
  if (state.runtime() != nullptr)
    state.runtime()->spawn(dingtalk_turn_worker(state, pass.connection, *dingtalk, queue, seams.http), "dingtalk worker");
  SocketInbox inbox(socket, ex);
  auto last_frame = channel_steady(state);
  auto next_tick = last_frame;  // a keep-alive goes out right after connecting
  while (true) {
    // A pong (or a ping) of the peer counts as a frame.
    last_frame = std::max(last_frame, socket->last_control());
    const auto now = channel_steady(state);
    if (now >= next_tick) {
      // Tested before the ping, once a tick. If the last frame came at 0 and the ticks fall on 30,
      // 60, 90 and 120 seconds, 120 is not yet over the limit and the session fails at the tick of
      // 150.
      if (now - last_frame > kDingtalkSilence) co_return fail("DingTalk stopped answering; reconnecting.");
      if (auto pinged = co_await socket->send_ping(); !pinged) co_return fail("DingTalk Stream connection dropped.");
      next_tick = now + kDingtalkTick;
      continue;
    }
    // Waits no longer than until the next tick, so a quiet connection still sends its pings.
    auto incoming = co_await inbox.next(state, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now));
    // No outer value means the wait ran out; an outer value with nothing inside means the socket
    // has ended.
    if (!incoming) continue;
    if (!*incoming) {
      if (socket->close_frame_received()) co_return fail("DingTalk closed the Stream connection.");
      co_return fail("DingTalk Stream connection dropped.");
    }
    // Taken before the content is looked at, so a frame that is skipped below still proves that
    // the peer is alive.
    last_frame = channel_steady(state);
    const ChannelSocket::Message& message = **incoming;
    if (!message.text) continue;
    const Json frame = parse_json_or_discarded(message.data);
    if (frame.is_discarded()) continue;
    // DingTalk announces that it will end this connection. Returning an error makes the runner
    // open another one; this frame is not acknowledged.
    if (frame.is_object() && text_member(frame, "type") == std::optional<std::string>("SYSTEM") &&
        frame.contains("headers") && text_member(frame["headers"], "topic") == std::optional<std::string>("disconnect"))
      co_return fail("DingTalk asked to reconnect.");
    // The id is offered to admit_runner_id last, so messages that are too old do not reach it.
    if (auto inbound = dingtalk_parse_callback(frame);
        inbound && inbound->created >= since && admit_runner_id(pass.context, inbound->message_id)) {
      // Must come before the push, which moves the message and its webhook away.
      if (inbound->webhook)
        dingtalk_webhooks(state).remember(dingtalk->client_id, inbound->chat_key, inbound->webhook->first,
                                          inbound->webhook->second, now_ms(state));
      (void)co_await queue->push(std::move(*inbound));
    }
    // Sent for frames that gave no message as well, and right after queueing, without waiting for
    // the turn.
    if (auto ack = dingtalk_ack_frame(frame))
      if (auto sent = co_await socket->send_text(ack->dump()); !sent) co_return fail("DingTalk Stream connection dropped.");
  }
}

namespace {

// Sends text outside the worker, where no received message is at hand. The target is the chat key
// under which the session stored the webhook, so a recent chat can be answered that way, even a
// "chat:" one; otherwise the robot API is used.
class DingtalkSender final : public ChannelSender {
 public:
  explicit DingtalkSender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    auto dingtalk = dingtalk_settings(settings);
    if (!dingtalk) co_return std::move(dingtalk).error();
    const LimitedClient client = dingtalk_client(30s);
    if (auto url = dingtalk_webhooks(state_).find(dingtalk->client_id, target, now_ms(state_)))
      co_return co_await dingtalk_reply(client, std::move(*url), std::move(text));
    co_return co_await dingtalk_send(client, std::move(*dingtalk), std::move(target), std::move(text), state_.tokens);
  }

 private:
  // Not owned: the state holds this sender in its registry and has to outlive it.
  ChannelsState& state_;
};

}  // namespace

// The first failure is returned at once, so the sender is not entered when the runner could not
// be.
Result<void> add_dingtalk_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("dingtalk", framed_runner(dingtalk_frame(), run_dingtalk)); !r) return r;
  return state.senders.add("dingtalk", std::make_shared<DingtalkSender>(state));
}

}  // namespace qv::channels::dingtalk
