/*
 * Keeps one Feishu event session running and turns its frames into messages to answer.
 * run_feishu_with obtains a token, the bot's id and a WebSocket address, connects, and then loops
 * over pings, arrivals and acknowledgements. An event's payload passes through
 * feishu_parse_message, the `since` check and admit_runner_id before it enters the queue.
 * feishu_turn, a task of its own, takes messages from that queue one at a time and replies over
 * HTTP, so a slow answer does not hold up the socket loop. The queue is closed when the session
 * ends, whichever way it ends.
 */
#include "app/channels/feishu/events.h"

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/runner/websocket.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::feishu {

using namespace std::chrono_literals;

namespace {

// Returns a reference into `value`, so the document must outlive the result. A missing path gives
// a shared null instead of an exception, and asking that null for a further path gives null again,
// which lets callers chain lookups without checking each step.
const Json& at(const Json& value, const char* pointer) {
  static const Json null;
  const Json::json_pointer p(pointer);
  if (!value.is_object() || !value.contains(p)) return null;
  return value.at(p);
}

// A number or other type counts as absent and is not converted. Callers compare the result with a
// filled optional, so an absent field never equals the wanted text.
std::optional<std::string> string_at(const Json& value, const char* pointer) {
  const Json& v = at(value, pointer);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Steps by whole code points, because a name may consist of white space that takes several bytes
// in UTF-8.
bool has_non_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    if (!is_unicode_space(cp.value)) return true;
    i += cp.size;
  }
  return false;
}

// A JSON number or a text of digits with an optional "+".
std::uint64_t create_time_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this serves signed values built in
  // code. Negative ones fall through to 0.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (!value.is_string()) return 0;
  std::string_view t = value.get_ref<const std::string&>();
  if (t.starts_with('+')) t.remove_prefix(1);
  // Nineteen digits is the longest length that always fits: 9999999999999999999 is below the
  // 64-bit limit of 18446744073709551615, so std::stoull cannot throw for range. Twenty digits
  // could exceed it and give 0 here.
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return std::stoull(std::string(t));
}

constexpr std::string_view kFeishuPlatform = "Feishu";

// Settings, connection and queue are taken by value because this task is separate from the session
// that started it and may still be answering when that session ends. `state` is only a reference
// and has to outlive the task.
Task<void> feishu_turn(ChannelsState& state, ChannelConnection connection, FeishuSettings feishu,
                       std::shared_ptr<BoundedQueue<FeishuMessage>> queue, http::HttpClientOptions options) {
  // The client is a value: building it cannot fail, so no queued message is lost to it.
  const LimitedClient client = feishu_client(30s, std::move(options));
  while (auto message = co_await queue->pop()) {
    InboundMessage inbound;
    inbound.sender_id = message->sender_id;
    inbound.sender_name = message->sender_id;
    inbound.chat_key = message->chat_id;
    inbound.text = message->text;
    // Captures the current message and the client by reference. That holds because
    // answer_queued_message is awaited before the next pop replaces `message`.
    QueuedReplySend send = [&](GateReply reply) -> Task<Result<void>> {
      // The id becomes part of the URL path, where a character such as "/" or "?" would change the
      // address being called.
      if (auto id = feishu_id_ok(message->message_id); !id) co_return std::move(id).error();
      const std::string url = feishu.api_base + "/open-apis/im/v1/messages/" + message->message_id + "/reply";
      for (const std::string& piece : text_pieces(reply.text, 4000)) {
        // Feishu takes `content` as a string that itself holds JSON, so the inner object is dumped
        // first and then escaped again with the whole body.
        std::optional<OrderedJson> body =
            OrderedJson{{"msg_type", "text"}, {"content", OrderedJson{{"text", piece}}.dump()}};
        std::string method = "POST";
        std::string to = url;
        auto sent =
            co_await feishu_request(std::move(method), client, feishu, std::move(to), std::move(body), state.tokens);
        // The first failed piece ends the reply. Pieces sent before it stay in the chat.
        if (!sent) co_return std::move(sent).error();
      }
      co_return ok();
    };
    // Awaiting here keeps the answers in the order the messages were queued.
    co_await answer_queued_message(state, connection, kFeishuPlatform, std::move(inbound), std::move(send));
  }
}

// "since" of the state, written once as now when the state has none.
Task<std::uint64_t> session_since(ChannelsState& state, const std::string& connection_id) {
  // The lambdas refer to locals of this coroutine, which stay alive because each blocking call is
  // awaited before going on.
  auto load = [&state, &connection_id] { return load_connection_state(state.store, connection_id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  OrderedJson object = loaded && loaded->is_object() ? std::move(*loaded) : OrderedJson::object();
  // A stored value wins over the clock, so a message sent while the channel was reconnecting is
  // still new enough to be answered, while those from before the first session stay ignored.
  if (auto it = object.find("since"); it != object.end() && it->is_number_unsigned()) co_return it->get<std::uint64_t>();
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_ms(), 0));
  // Set inside the loaded object, so other keys of the state are written back unchanged.
  object["since"] = now;
  auto save = [&state, &connection_id, &object] { return save_connection_state(state.store, connection_id, object); };
  // A failed save is only logged. This session goes on with `now`, and if nothing was stored the
  // next one picks a later time.
  if (auto saved = co_await run_blocking_on(state.runtime(), std::move(save)); !saved)
    append_app_log(fmt::format("Feishu channel state could not be saved: {}", saved.error().message));
  co_return now;
}

}  // namespace

std::pair<std::string, bool> feishu_resolve_mentions(std::string_view text, const Json& mentions,
                                                     const std::optional<std::string>& bot_open_id) {
  // Pointers into `mentions`, valid while the caller's document lives. Entries without a usable
  // key are left out, since replacing an empty key has no meaning.
  std::vector<const Json*> ordered;
  if (mentions.is_array())
    for (const auto& m : mentions)
      if (m.is_object() && m.contains("key") && m["key"].is_string() && !m["key"].get_ref<const std::string&>().empty())
        ordered.push_back(&m);
  // Longer keys go first because one key can be the start of another. With "@_user_1" named Ann
  // replaced first, "@_user_10" would turn into "@Ann0" and its own entry would no longer match.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
    return (*a)["key"].get_ref<const std::string&>().size() > (*b)["key"].get_ref<const std::string&>().size();
  });
  std::string out(text);
  bool mentioned = false;
  for (const Json* m : ordered) {
    const std::string& key = (*m)["key"].get_ref<const std::string&>();
    const auto id = string_at(*m, "/id/open_id");
    // The test for a known bot id matters: two empty optionals compare equal, so without it a
    // mention lacking an id would count as the bot whenever the bot's id is unknown.
    if (bot_open_id && id == bot_open_id) {
      // An entry in the list is not enough; its key has to occur in the text. This is checked
      // before the replacement removes it.
      if (out.find(key) != std::string::npos) mentioned = true;
      replace_every(out, key, "");
      continue;
    }
    const auto name = string_at(*m, "/name");
    replace_every(out, key, "@" + (name && has_non_space(*name) ? *name : std::string("someone")));
  }
  return {single_spaced(out), mentioned};
}

// Anything that is not an addressed text from a person gives nullopt, which the session treats as
// nothing to answer and still acknowledges. The checks run from the envelope inwards, and a
// missing level reads as null and fails the next check.
std::optional<FeishuMessage> feishu_parse_message(const Json& payload, const std::optional<std::string>& bot_open_id) {
  if (string_at(payload, "/header/event_type") != std::optional<std::string>("im.message.receive_v1")) return std::nullopt;
  const Json& event = at(payload, "/event");
  if (string_at(event, "/sender/sender_type") != std::optional<std::string>("user")) return std::nullopt;
  auto sender = string_at(event, "/sender/sender_id/open_id");
  // The bot's own messages are dropped here, which keeps it from answering itself.
  if (!sender || sender->empty() || (bot_open_id && *sender == *bot_open_id)) return std::nullopt;
  const Json& message = at(event, "/message");
  if (!message.is_object() || string_at(message, "/message_type") != std::optional<std::string>("text")) return std::nullopt;
  auto content = string_at(message, "/content");
  if (!content) return std::nullopt;
  // `content` arrives as JSON inside a string, so it needs a second parse. Bad JSON gives a
  // discarded value, which is not an object and ends here.
  const Json parsed = parse_json_or_discarded(*content);
  if (!parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string()) return std::nullopt;
  auto [text, mentioned] = feishu_resolve_mentions(parsed["text"].get_ref<const std::string&>(), at(message, "/mentions"), bot_open_id);
  const auto chat_type = string_at(message, "/chat_type");
  // With no bot id `mentioned` stays false, so group messages are ignored while direct ones still
  // work. Other chat types are not addressed either.
  const bool addressed = chat_type == std::optional<std::string>("p2p") || (chat_type == std::optional<std::string>("group") && mentioned);
  // A message holding nothing but the bot's mention is empty once that is removed, and gets no
  // answer.
  if (!addressed || text.empty()) return std::nullopt;
  FeishuMessage out;
  // The contains check has to come first: indexing a const object by a missing key is undefined in
  // this JSON library. The header's time serves only when the message has none. An unreadable time
  // becomes 0, which the session's `since` check normally drops.
  out.create_time = create_time_of(message.contains("create_time") ? message["create_time"] : at(payload, "/header/create_time"));
  auto message_id = string_at(message, "/message_id");
  auto chat_id = string_at(message, "/chat_id");
  if (!message_id || message_id->empty() || !chat_id || chat_id->empty()) return std::nullopt;
  out.message_id = std::move(*message_id);
  out.sender_id = std::move(*sender);
  out.chat_id = std::move(*chat_id);
  out.text = std::move(text);
  return out;
}

std::optional<std::chrono::seconds> feishu_ping_interval(const Json& config) {
  if (!config.is_object() || !config.contains("PingInterval")) return std::nullopt;
  const Json& v = config["PingInterval"];
  if (!v.is_number_integer()) return std::nullopt;
  // Signed and unsigned values are tested apart, because a very large unsigned number read as
  // signed could look negative.
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() == 0 : v.get<std::int64_t>() <= 0) return std::nullopt;
  const std::uint64_t seconds = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Clamped while still unsigned, so the conversion to signed seconds cannot overflow. An interval
  // of 5 becomes 10, and 900 becomes 600.
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 10, 600));
}

// An answer without a readable `code` counts as -1, which ends in the general failure at the
// bottom and not in success.
Result<FeishuEndpoint> feishu_event_endpoint(const Json& answer) {
  const std::int64_t code = answer.is_object() ? json_i64(json_member(answer, "code")).value_or(-1) : -1;
  if (code == 0) {
    auto url = string_at(answer, "/data/URL");
    if (!url || url->size() <= 5 || !url->starts_with("wss://")) return fail("Feishu did not return an event connection address.");
    FeishuEndpoint endpoint;
    endpoint.url = *url;
    endpoint.ping_interval = feishu_ping_interval(at(answer, "/data/ClientConfig")).value_or(kFeishuDefaultPing);
    if (const auto q = url->find('?'); q != std::string::npos) {
      std::string_view rest = std::string_view(*url).substr(q + 1);
      // Walks the query one "&" piece at a time. For "device_id=x&service_id=42" the first piece
      // does not match, and the second gives 42 after its 11-character prefix is cut. Without such
      // a piece `service` stays 0.
      while (true) {
        const auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (piece.starts_with("service_id=")) {
          const auto digits = create_time_of(Json(std::string(piece.substr(11))));
          endpoint.service = digits;
          break;
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
      }
    }
    return endpoint;
  }
  const std::string message = answer_message(answer, "msg");
  // The text has to begin with kFeishuRejected, because the stop test in feishu_frame compares
  // that prefix. The other failures below do not match it.
  if (code == 403 || code == 514) return fail(fmt::format("{} ({})", kFeishuRejected, message));
  if (code == 1000040350) return fail("Feishu allows no more long connections for this app. Close another client using it.");
  return fail(fmt::format("Feishu would not open an event connection (code {}): {}", code, message));
}

// The stop test looks at the start of the failure text, since both feishu_token and
// feishu_event_endpoint add Feishu's own message in brackets behind the fixed sentence.
RunnerFrame feishu_frame() {
  return RunnerFrame{.failure_log = "Feishu channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kFeishuRejected}},
                     .long_run_reset = std::chrono::seconds(120),
                     .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_feishu(TransportPass& pass) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles the temporary's lifetime, and
  // the end of a session freed its strings as invalid pointers, aborting the program at quit
  // or at the session's reconnect.
  FeishuSessionSeams seams;
  co_return co_await run_feishu_with(pass, std::move(seams));
}

Task<Result<void>> run_feishu_with(TransportPass& pass, FeishuSessionSeams seams) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  // Missing settings are not a failure: the pass is marked finished and returns cleanly, with the
  // status telling the user what is needed.
  if (!config_text(pass.settings, "appId") || !secret_text(pass.settings, "appSecret")) {
    set_channel_status(state, id, "Needs setup");
    pass.finished = true;
    co_return ok();
  }
  auto feishu = feishu_settings(pass.settings);
  if (!feishu) co_return std::move(feishu).error();
  const LimitedClient client = feishu_client(30s, seams.http);
  // Fetched before anything else so that wrong credentials end the session here. The value itself
  // is not needed, as later calls find the token through the cache.
  if (auto token = co_await feishu_token(client, *feishu, state.tokens); !token) co_return std::move(token).error();
  std::optional<std::string> bot;
  // Not having the bot's id is survivable: direct messages need no mention, so the session goes on
  // without it.
  if (auto info = co_await feishu_bot_info(client, *feishu, state.tokens)) bot = std::move(*info);
  else append_app_log(fmt::format("Feishu bot identity unavailable; group mentions are ignored: {}", info.error().message));
  const std::uint64_t since = co_await session_since(state, id);

  // The App Secret goes in the body, never in the address.
  http::HttpRequest request{.method = "POST", .url = feishu->api_base + "/callback/ws/endpoint?locale=en"};
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = OrderedJson{{"AppID", feishu->app_id}, {"AppSecret", feishu->app_secret}}.dump();
  auto answer = co_await limited_call(client, std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach Feishu.", answer));
  const Json parsed = parse_json_or_discarded(answer->body);
  // A body that is not JSON carries no Feishu code, so the HTTP status is the one useful thing
  // left to report.
  if (parsed.is_discarded()) co_return fail(fmt::format("Feishu answered the connection request with HTTP {}.", answer->status));
  auto endpoint = feishu_event_endpoint(parsed);
  if (!endpoint) co_return std::move(endpoint).error();
  std::optional<std::string> trust = seams.websocket_trust_pem;
  auto opened = co_await ChannelSocket::connect(endpoint->url, std::chrono::milliseconds(30'000), std::move(trust));
  if (!opened) co_return fail("Could not open the Feishu event connection.");
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));
  mark_connected(state, id);
  append_app_log(fmt::format("Feishu connected for app {}", feishu->app_id));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Unbounded, so that a backlog of unanswered messages does not stop the loop below from pinging
  // and acknowledging.
  auto queue = std::make_shared<BoundedQueue<FeishuMessage>>(ex, kUnboundedQueue);
  // Closes the queue on each of the many returns below. The worker loops until pop yields nothing,
  // and its own shared pointer keeps the queue alive until then.
  struct QueueCloser {
    std::shared_ptr<BoundedQueue<FeishuMessage>> queue;
    ~QueueCloser() { queue->close(); }
  } queue_closer{queue};
  if (state.runtime() != nullptr) state.runtime()->spawn(feishu_turn(state, pass.connection, *feishu, queue, seams.http), "feishu worker");
  SocketInbox inbox(socket, ex);

  std::chrono::seconds interval = endpoint->ping_interval;
  auto last_arrival = channel_steady(state);
  auto next_tick = last_arrival;  // the first tick comes at once
  FeishuParts parts;
  // Replaces whatever the socket reports with one fixed sentence, so a failed ping and a failed
  // acknowledgement end the session with the same text.
  const auto send = [&socket](const FeishuFrame& frame) -> Task<Result<void>> {
    auto sent = co_await socket->send_binary(feishu_encode_frame(frame));
    if (!sent) co_return fail(std::string(kFeishuDropped));
    co_return ok();
  };
  while (true) {
    const auto now = channel_steady(state);
    if (now >= next_tick) {
      // Silence is judged only when a ping is due. At 120 s the limit is 390 s, so after a last
      // arrival at 0 the tick at 360 s still pings and the one at 480 s ends the session.
      if (now - last_arrival > feishu_silence_limit(interval)) co_return fail(std::string(kFeishuSilent));
      const FeishuFrame ping = feishu_ping_frame(endpoint->service);
      if (auto sent = co_await send(ping); !sent) co_return sent;
      next_tick = now + interval;
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    auto incoming = co_await inbox.next(state, wait);
    // Nothing came within the wait, so the loop returns to the tick check. An outer value with an
    // empty inside, handled next, means the connection has ended.
    if (!incoming) continue;
    if (!*incoming) {
      if (socket->close_frame_received()) co_return fail(std::string(kFeishuClosed));
      co_return fail(std::string(kFeishuDropped));
    }
    // Set before the frame is examined, so even a text or undecodable message proves the server is
    // alive.
    last_arrival = channel_steady(state);
    const ChannelSocket::Message& message = **incoming;
    if (message.text) continue;
    auto frame = feishu_decode_frame(message.data);
    if (!frame) continue;
    const auto decoded_at = std::chrono::steady_clock::now();
    // Method 0 frames are control frames. Only a pong with a payload matters, as it may carry a
    // new ping interval, and none of them is acknowledged.
    if (frame->method == 0) {
      if (frame->header("type") != std::optional<std::string>("pong") || !frame->payload) continue;
      const Json config = parse_json_or_discarded(*frame->payload);
      if (config.is_discarded()) continue;
      if (auto changed = feishu_ping_interval(config); changed && *changed != interval) {
        interval = *changed;
        // Counted anew from now, so that a shorter interval takes effect at once and not after the
        // old wait has run out.
        next_tick = channel_steady(state) + interval;
      }
      continue;
    }
    if (frame->method != 1) continue;
    // `parts` collects payloads that arrive split over several frames. Until one is whole there is
    // nothing to handle, and the loop goes on without an acknowledgement.
    auto whole = feishu_frame_headers(parts, *frame, channel_steady(state));
    if (!whole) continue;
    if (frame->header("type") == std::optional<std::string>("event")) {
      const Json payload = parse_json_or_discarded(*whole);
      if (!payload.is_discarded()) {
        auto inbound = feishu_parse_message(payload, bot);
        // The order matters: a message that is too old is never offered to admit_runner_id. The
        // push comes before the acknowledgement below, so Feishu is not told an event was received
        // before it is queued.
        if (inbound && inbound->create_time >= since && admit_runner_id(pass.context, inbound->message_id))
              (void)co_await queue->push(std::move(*inbound));
      }
    }
    // Measures the time from decoding to this point. The companion's answer is not included, since
    // the worker writes it later.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - decoded_at);
    // Sent for other data types, unreadable payloads and ignored messages as well, since
    // acknowledging means received and not answered.
    const FeishuFrame ack = feishu_ack_frame(*frame, static_cast<std::uint64_t>(millis.count()));
    if (auto sent = co_await send(ack); !sent) co_return sent;
  }
}

}  // namespace qv::channels::feishu
