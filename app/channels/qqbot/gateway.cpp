#include "app/channels/qqbot/gateway.h"

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/runner/frame.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"

namespace qv::channels::qqbot {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDropped = "QQ gateway dropped.";
constexpr std::string_view kQqPlatform = "QQ";
using MessageQueue = BoundedQueue<QqMessage>;

const Json& at_path(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* at = &object;
  for (auto key : keys) at = &json_member(*at, key);
  return *at;
}

std::optional<std::string> openid_at(const Json& value) {
  if (!value.is_string() || !qqbot_valid_openid(value.get_ref<const std::string&>())) return std::nullopt;
  return value.get<std::string>();
}

std::uint64_t now_ms(const ChannelsState& state) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_ms(), 0));
}

// The state's `since`, or now written into it beside its other keys.
Task<std::uint64_t> qqbot_save_since(ChannelsState& state, const std::string& connection_id) {
  auto load = [&state, &connection_id] { return load_connection_state(state.store, connection_id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  OrderedJson object = loaded && loaded->is_object() ? std::move(*loaded) : OrderedJson::object();
  if (auto it = object.find("since"); it != object.end() && it->is_number_unsigned()) co_return it->get<std::uint64_t>();
  const std::uint64_t now = now_ms(state);
  object["since"] = now;
  auto save = [&state, &connection_id, &object] { return save_connection_state(state.store, connection_id, object); };
  if (auto saved = co_await run_blocking_on(state.runtime(), std::move(save)); !saved)
    append_app_log(fmt::format("QQ channel state could not be saved: {}", saved.error().message));
  co_return now;
}

Task<void> qqbot_reply_worker(ChannelsState& state, ChannelConnection connection, QqBotSettings qq,
                              std::shared_ptr<MessageQueue> queue, http::HttpClientOptions options) {
  const LimitedClient client = qq_client(30s, std::move(options));
  while (auto message = co_await queue->pop()) {
    InboundMessage inbound;
    inbound.chat_key = message->chat_key;
    inbound.sender_name = message->sender;
    inbound.sender_id = message->sender;
    inbound.text = message->text;
    QueuedReplySend send = [&](GateReply reply) -> Task<Result<void>> {
      std::optional<std::string> answering = message->id;
      co_return co_await qqbot_send(state, client, qq, std::move(reply.target), std::move(reply.text),
                                    std::move(answering));
    };
    co_await answer_queued_message(state, connection, kQqPlatform, std::move(inbound), std::move(send));
  }
}

// The frames of one connection, read until it fails; the gateway session is the runner's.
class QqConnection {
 public:
  QqConnection(TransportPass& pass, QqBotSettings qq, LimitedClient client, QqGatewaySession& session,
               std::uint64_t since, std::shared_ptr<MessageQueue> queue)
      : pass_(pass), qq_(std::move(qq)), client_(std::move(client)), session_(session), since_(since),
        queue_(std::move(queue)) {}

  Task<Result<void>> run(std::shared_ptr<ChannelSocket> socket) {
    ChannelsState& state = pass_.state;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    SocketInbox inbox(socket, ex);
    std::chrono::milliseconds period = 30s;
    bool hello = false;
    auto last_frame = channel_steady(state);
    auto next_tick = last_frame;  // the first tick comes at once
    while (true) {
      last_frame = std::max(last_frame, socket->last_control());
      const auto now = channel_steady(state);
      if (now >= next_tick) {
        if (now - last_frame > qqbot_silence_limit(period)) co_return fail("QQ stopped answering; reconnecting.");
        if (hello) {
          OrderedJson beat{{"op", 1}, {"d", session_.seq ? OrderedJson(*session_.seq) : OrderedJson(nullptr)}};
          if (auto sent = co_await socket->send_text(beat.dump()); !sent) co_return fail(std::string(kDropped));
        }
        next_tick = now + period;
        continue;
      }
      auto incoming = co_await inbox.next(state, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now));
      if (!incoming) continue;
      if (!*incoming) {
        if (socket->close_frame_received()) co_return closed(socket->close_frame());
        co_return fail(std::string(kDropped));
      }
      last_frame = channel_steady(state);
      const ChannelSocket::Message& message = **incoming;
      if (!message.text) continue;
      const Json frame = parse_json_or_discarded(message.data);
      auto op = json_u64(json_member(frame, "op"));
      if (!frame.is_object() || !op) continue;
      if (*op == 10) {
        period = qqbot_heartbeat_period(frame);
        next_tick = channel_steady(state) + period;
        hello = true;
        auto token = co_await qqbot_token(client_, qq_, state.tokens);
        if (!token) co_return std::move(token).error();
        if (auto sent = co_await socket->send_text(qqbot_identify(session_, *token).dump()); !sent)
          co_return fail(std::string(kDropped));
      } else if (*op == 0) {
        co_await dispatch(frame);
      } else if (*op == 7) {
        co_return fail("QQ asked to reconnect.");
      } else if (*op == 9) {
        const Json& d = json_member(frame, "d");
        if (!(d.is_boolean() && d.get<bool>())) session_ = QqGatewaySession{};
        co_return fail("QQ ended the gateway session; reconnecting.");
      }
    }
  }

 private:
  Error closed(const std::optional<ChannelSocket::CloseFrame>& close) {
    if (!close) return fail("QQ closed the gateway.");
    if (qqbot_close_ends_session(close->code)) session_ = QqGatewaySession{};
    if (close->code == 4004) qqbot_forget_token(pass_.state.tokens, qq_);
    append_app_log(fmt::format("QQ gateway closed with code {}", close->code));
    return fail(qqbot_close_text(close->code));
  }

  Task<void> dispatch(const Json& frame) {
    if (auto s = json_u64(json_member(frame, "s"))) session_.seq = *s;
    const Json& t = json_member(frame, "t");
    const std::string type = t.is_string() ? t.get<std::string>() : std::string();
    const Json& d = json_member(frame, "d");
    if (type == "READY" || type == "RESUMED") {
      if (const Json& id = json_member(d, "session_id"); id.is_string()) session_.session_id = id.get<std::string>();
      mark_connected(pass_.state, pass_.connection.id);
      append_app_log(fmt::format("QQ {} for app {}", type == "READY" ? "connected" : "resumed", qq_.app_id));
      co_return;
    }
    auto message = qqbot_parse_message(type, d);
    if (!message || message->time_ms < since_ || !admit_runner_id(pass_.context, message->id)) co_return;
    qq_reply_refs(pass_.state).remember(qq_.app_id, message->chat_key, message->id, channel_steady(pass_.state));
    (void)co_await queue_->push(std::move(*message));  // never waits: the queue has no bound
  }

  TransportPass& pass_;
  QqBotSettings qq_;
  LimitedClient client_;
  QqGatewaySession& session_;
  std::uint64_t since_;
  std::shared_ptr<MessageQueue> queue_;
};

Task<Result<void>> run_qqbot(TransportPass& pass, QqGatewaySession& session, const QqSeams& seams) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  if (!config_text(pass.settings, "appId") || !secret_text(pass.settings, "appSecret")) {
    set_channel_status(state, id, "Needs setup");
    pass.finished = true;
    co_return ok();
  }
  auto qq = qqbot_settings(pass.settings);
  if (!qq) co_return std::move(qq).error();
  const LimitedClient client = qq_client(30s, seams.http);
  const std::uint64_t since = co_await qqbot_save_since(state, id);
  auto address = co_await qqbot_gateway_url(client, *qq, state.tokens);
  if (!address) co_return std::move(address).error();
  std::optional<std::string> trust = seams.websocket_trust_pem;
  auto opened = co_await ChannelSocket::connect(*address, std::chrono::milliseconds(30'000), std::move(trust));
  if (!opened) co_return fail("Could not open the QQ gateway.");
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<MessageQueue>(ex, kUnboundedQueue);
  // The worker finishes what was queued once the connection is gone.
  struct QueueCloser {
    std::shared_ptr<MessageQueue> queue;
    ~QueueCloser() { queue->close(); }
  } queue_closer{queue};
  if (state.runtime() != nullptr)
    state.runtime()->spawn(qqbot_reply_worker(state, pass.connection, *qq, queue, seams.http), "qqbot worker");
  QqConnection connection(pass, *qq, client, session, since, queue);
  co_return co_await connection.run(std::move(socket));
}

}  // namespace

std::chrono::milliseconds qqbot_heartbeat_period(const Json& hello) {
  auto interval = json_u64(at_path(hello, {"d", "heartbeat_interval"}));
  if (!interval) return 33'000ms;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*interval, 5'000, 120'000) * 4 / 5);
}

std::chrono::milliseconds qqbot_silence_limit(std::chrono::milliseconds period) { return 3 * period + 10s; }

OrderedJson qqbot_identify(const QqGatewaySession& session, std::string_view token) {
  const std::string bearer = fmt::format("QQBot {}", token);
  if (session.session_id && session.seq)
    return OrderedJson{{"op", 6}, {"d", {{"token", bearer}, {"session_id", *session.session_id}, {"seq", *session.seq}}}};
  // Bit 25 alone: the group and C2C message events.
  return OrderedJson{
      {"op", 2},
      {"d",
       {{"token", bearer},
        {"intents", 33554432},
        {"shard", OrderedJson::array({0, 1})},
        {"properties", {{"$os", "windows"}, {"$browser", "quonvelli"}, {"$device", "quonvelli"}}}}}};
}

std::uint64_t qqbot_time_ms(std::string_view text) {
  auto ms = rfc3339_unix_ms(text);
  return ms && *ms > 0 ? static_cast<std::uint64_t>(*ms) : 0;
}

std::optional<QqMessage> qqbot_parse_message(std::string_view type, const Json& d) {
  QqMessage out;
  std::optional<std::string> author;
  if (type == "C2C_MESSAGE_CREATE") {
    author = openid_at(at_path(d, {"author", "user_openid"}));
    if (!author) return std::nullopt;
    out.chat_key = "c2c:" + *author;
  } else if (type == "GROUP_AT_MESSAGE_CREATE") {
    author = openid_at(at_path(d, {"author", "member_openid"}));
    auto group = openid_at(json_member(d, "group_openid"));
    if (!author || !group) return std::nullopt;
    out.chat_key = "group:" + *group;
  } else {
    return std::nullopt;
  }
  if (const Json& bot = at_path(d, {"author", "bot"}); bot.is_boolean() && bot.get<bool>()) return std::nullopt;
  const Json& content = json_member(d, "content");
  if (!content.is_string()) return std::nullopt;
  std::string text = trim(content.get_ref<const std::string&>());
  // Group messages begin with the bot's mention, "<@...>", sometimes several.
  while (text.starts_with("<@") && text.find('>') != std::string::npos) text = trim(text.substr(text.find('>') + 1));
  out.text = single_spaced(text);
  if (out.text.empty()) return std::nullopt;
  auto id = json_text(d, "id");
  if (!id) return std::nullopt;
  out.id = std::move(*id);
  out.sender = std::move(*author);
  if (const Json& stamp = json_member(d, "timestamp"); stamp.is_string()) out.time_ms = qqbot_time_ms(stamp.get<std::string>());
  return out;
}

bool qqbot_close_ends_session(int code) { return code == 4006 || code == 4007 || (code >= 4900 && code <= 4913); }

std::string qqbot_close_text(int code) {
  switch (code) {
    case 4004:
      return "QQ refused the access token; refreshing.";
    case 4008:
      return "QQ is rate limiting this bot; waiting.";
    case 4013:
    case 4014:
      return "QQ has not granted this bot the C2C and group @-message events.";
    case 4914:
      return "This QQ bot is offline or sandbox-only. Turn on Sandbox, or publish the bot.";
    case 4915:
      return "QQ has banned this bot.";
    default:
      return fmt::format("QQ closed the gateway (code {}).", code);
  }
}

ChannelRunner qqbot_runner(QqSeams seams) {
  RunnerFrame frame{.failure_log = "QQ channel unavailable: {}",
                    .stop_when = {{StopTest::Kind::starts_with, kQqRejected}},
                    .long_run_reset = std::chrono::seconds(120),
                    .after_clean = AfterCleanRun::stop};
  return [frame = std::move(frame), seams = std::move(seams)](RunnerContext context) -> Task<void> {
    // One gateway session per runner, so a reconnect resumes where the last connection ended.
    auto session = std::make_shared<QqGatewaySession>();
    return framed_runner(frame, [session, seams](TransportPass& pass) { return run_qqbot(pass, *session, seams); })(
        std::move(context));
  };
}

std::shared_ptr<const ChannelTraits> qqbot_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{
      .reply_window =
          ReplyWindow{3'300'000, "QQ only allows a message within an hour of the person's last message.", false}});
}

namespace {

class QqbotSender final : public ChannelSender {
 public:
  explicit QqbotSender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    auto qq = qqbot_settings(settings);
    if (!qq) co_return std::move(qq).error();
    // Named: g++ 12 frees a temporary argument of an awaited coroutine call wrongly.
    const LimitedClient client = qq_client(30s);
    co_return co_await qqbot_send(state_, client, std::move(*qq), std::move(target), std::move(text), std::nullopt);
  }

 private:
  ChannelsState& state_;
};

}  // namespace

Result<void> add_qqbot_channel(ChannelsState& state) {
  if (auto r = state.traits.add("qqbot", qqbot_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("qqbot", qqbot_runner()); !r) return r;
  return state.senders.add("qqbot", std::make_shared<QqbotSender>(state));
}

}  // namespace qv::channels::qqbot
