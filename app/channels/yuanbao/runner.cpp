/*
 * Runs the bot's connection pass by pass and registers the channel. A pass signs in, opens the
 * socket, sends the auth-bind and waits for its answer; only then is the connection published for
 * yuanbao_send. From there a single loop takes both socket messages and replies to write from one
 * event queue, fed by a detached reader and by the senders, so the map of waiting confirmations
 * has no lock. When the loop ends, the entry is withdrawn before the queue is drained.
 * RunnerMemory is carried from pass to pass, so old or repeated pushes are still recognised after
 * a reconnect.
 */
#include "app/channels/yuanbao/runner.h"

#include <map>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/runner/frame.h"
#include "app/channels/yuanbao/messages.h"
#include "app/channels/yuanbao/protocol.h"
#include "app/channels/yuanbao/yuanbao.h"
#include "app/core/log.h"
#include "app/core/random.h"

namespace qv::channels::yuanbao {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kClosed = "Yuanbao closed the bot connection.";

// What outlives one connection: `since`, the seen ids and the reply worker with its App ID.
struct RunnerMemory {
  std::optional<std::uint64_t> since;
  RecentIds seen;
  std::shared_ptr<YuanbaoInbox> worker;
  std::string worker_app;
  ~RunnerMemory() {
    if (worker) worker->close();
  }
};

Task<void> read_socket(std::shared_ptr<ChannelSocket> socket, std::shared_ptr<YuanbaoEvents> events) {
  while (true) {
    // The read has no deadline; a socket gone quiet is noticed by the heartbeats in
    // Connection::run.
    auto message = co_await socket->read(std::chrono::steady_clock::time_point::max());
    const bool ended = !message;
    // A failed read is pushed too, as the last event, so the loop learns that the socket ended.
    // The reader also stops once the queue is closed.
    if (!co_await events->push(YuanbaoEvent(std::move(message))) || ended) co_return;
  }
}

Task<void> close_socket(std::shared_ptr<ChannelSocket> socket) { co_await socket->close(); }

// The socket's reader and what it fed, closed (and the socket with it) when the connection
// ends, also when the run is cut off at an await: every reply still waiting then hears that.
class BoundSocket {
 public:
  BoundSocket(std::shared_ptr<ChannelSocket> socket, const asio::any_io_executor& ex)
      : socket_(std::move(socket)), events_(std::make_shared<YuanbaoEvents>(ex, kUnboundedQueue)), ex_(ex) {
    // The reader holds its own shared pointers, so it may outlive this object until its read ends.
    asio::co_spawn(ex_, read_socket(socket_, events_), asio::detached);
  }
  ~BoundSocket() {
    events_->close();
    pending.clear();
    // A destructor cannot await, so the closing runs as its own task, which takes the socket over
    // and keeps it alive until it is closed.
    asio::co_spawn(ex_, close_socket(std::move(socket_)), asio::detached);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  ChannelSocket& socket() { return *socket_; }
  // Takes no more requests and fails those still queued and those waiting for a confirmation.
  Task<void> drain() {
    // Closing first turns new pushes away, while events already queued can still be popped.
    // Closing the wait of each request found there lets its sender stop at once and not after 30
    // s.
    events_->close();
    pending.clear();
    while (auto event = co_await events_->pop())
      if (auto* request = std::get_if<YuanbaoRequest>(&*event)) request->outcome->close();
  }
  const std::shared_ptr<YuanbaoEvents>& events() const { return events_; }
  Task<Result<void>> send(std::string frame) {
    if (auto sent = co_await socket_->send_binary(std::move(frame)); !sent) co_return fail("The Yuanbao connection was lost.");
    co_return ok();
  }

  // The replies written and not yet confirmed, by message id.
  struct Waits {
    // Closing a wait is what tells yuanbao_send that the connection dropped, so an entry must be
    // answered or closed before it is let go.
    std::map<std::string, std::shared_ptr<YuanbaoReplyWait>> by_id;
    void clear() {
      for (auto& [id, wait] : by_id) wait->close();
      by_id.clear();
    }
    ~Waits() { clear(); }
  } pending;

 private:
  std::shared_ptr<ChannelSocket> socket_;
  std::shared_ptr<YuanbaoEvents> events_;
  asio::any_io_executor ex_;
};

// The next event, or none when `wait` passed first.
Task<std::optional<YuanbaoEvent>> next_event(ChannelsState& state, YuanbaoEvents& events, std::chrono::milliseconds wait) {
  auto popped = co_await pop_within(state, events, wait);
  if (!popped) co_return std::nullopt;
  // A closed queue is handed on as a failed read, so the callers have one way to see the end.
  if (!*popped) co_return std::optional<YuanbaoEvent>(YuanbaoEvent(Result<ChannelSocket::Message>(fail(std::string(kClosed)))));
  co_return std::move(*popped);
}

// Called after a failed read. The close code is kept when there is one, since yuanbao_close_text
// picks by it between a rejection, which stops the runner, and an ordinary end.
std::string socket_end(ChannelSocket& socket) {
  if (socket.last_end() == ChannelSocket::ReadEnd::closed && socket.close_frame())
    return yuanbao_close_text(socket.close_frame()->code);
  if (socket.last_end() == ChannelSocket::ReadEnd::closed) return yuanbao_close_text(std::nullopt);
  return std::string(kClosed);
}

// Waits up to 10 s for the auth-bind answer.
Task<Result<void>> await_bind(ChannelsState& state, BoundSocket& bound) {
  // The deadline is fixed before the loop, so other traffic does not extend the 10 s. Text
  // messages, unreadable frames and answers to other commands are passed over.
  const auto deadline = channel_steady(state) + 10s;
  while (true) {
    const auto now = channel_steady(state);
    if (now >= deadline) co_return fail("Yuanbao did not confirm the sign-in in time.");
    auto event = co_await next_event(state, *bound.events(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!event) continue;
    auto* read = std::get_if<Result<ChannelSocket::Message>>(&*event);
    if (read == nullptr) continue;  // no reply is published before the bind
    if (!*read) co_return fail(socket_end(bound.socket()));
    if ((*read)->text) continue;
    auto frame = yuanbao_read_frame((*read)->data);
    if (!frame || frame->command_type != 1 || frame->command != "auth-bind") continue;
    auto bound_id = yuanbao_read_auth_reply(frame->body);
    if (!bound_id) co_return std::move(bound_id).error();
    co_return ok();
  }
}

// The published entry is withdrawn however the run ends, also when a shutdown destroys the
// run mid-wait: a left entry would hold a queue of a runtime that is gone.
struct Published {
  Published(YuanbaoSessions& s, std::string app, std::shared_ptr<YuanbaoEvents> e)
      : sessions(s), app_id(std::move(app)), events(std::move(e)) {}
  ~Published() { sessions.withdraw(app_id, events); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  YuanbaoSessions& sessions;
  std::string app_id;
  std::shared_ptr<YuanbaoEvents> events;
};

struct Connection {
  TransportPass& pass;
  RunnerMemory& memory;
  BoundSocket& bound;
  std::string bot_id;
  // Pings sent since the last ping answer.
  std::uint32_t missed = 0;

  // A push: acknowledged first when it asks, then read into the worker's queue.
  Task<Result<void>> push(const YuanbaoFrame& frame) {
    if (frame.need_ack)
      if (auto sent = co_await bound.send(yuanbao_request_record(frame.command, frame.message_id, frame.module)); !sent)
        co_return sent;
    // This text does not start with kYuanbaoRejected, so it does not meet the runner's stop test.
    if (frame.command == "kickout") co_return fail("Yuanbao signed this bot out (another client connected); reconnecting.");
    auto read = yuanbao_handle_push(frame.body);
    if (!read) co_return ok();
    if (read->time != 0) {
      // Below 10^12 the time is taken as seconds: 1,700,000,000 becomes 1,700,000,000,000 ms,
      // while a value already that large stays as it is. `since` is in ms as well.
      const std::uint64_t ms = read->time >= 1'000'000'000'000ULL ? read->time : read->time * 1000;
      if (ms < memory.since.value_or(0)) co_return ok();
    }
    // The age test comes first, so old pushes take no room among the seen ids. Those ids outlive
    // the connection, so a push sent again after a reconnect is not answered twice while its id is
    // kept.
    if (!yuanbao_seen_check(memory.seen, read->message_id)) co_return ok();
    auto message = yuanbao_parse_message(*read, bot_id);
    if (!message) co_return ok();
    if (!co_await memory.worker->push(std::move(*message))) co_return fail("The Yuanbao reply worker stopped.");
    co_return ok();
  }

  // Runs until the connection ends; the error is why.
  Task<Result<void>> run() {
    ChannelsState& state = pass.state;
    auto next_tick = channel_steady(state) + 30s;
    while (true) {
      const auto now = channel_steady(state);
      if (now >= next_tick) {
        // Pings go out at about 30 s and 60 s; if neither is answered, the run ends at 90 s. One
        // answer sets the count back to 0.
        if (missed >= 2) co_return fail("Yuanbao stopped answering heartbeats; reconnecting.");
        ++missed;
        if (auto sent = co_await bound.send(yuanbao_new_request("ping", random_hex(16), "conn_access")); !sent) co_return sent;
        next_tick = now + 30s;
        continue;
      }
      // The wait ends at the next tick, so a quiet socket does not delay the ping.
      auto event = co_await next_event(state, *bound.events(), std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now));
      if (!event) continue;
      if (auto* request = std::get_if<YuanbaoRequest>(&*event)) {
        if (auto sent = co_await bound.send(request->frame); !sent) {
          (void)co_await request->outcome->push(sent);
          co_return sent;
        }
        // Adding the wait after the write loses no answer, because answers are handled by this
        // same loop, which has not moved on yet.
        bound.pending.by_id.insert_or_assign(request->message_id, request->outcome);
        continue;
      }
      auto& read = std::get<Result<ChannelSocket::Message>>(*event);
      if (!read) co_return fail(socket_end(bound.socket()));
      if (read->text) continue;
      auto frame = yuanbao_read_frame(read->data);
      if (!frame) continue;
      if (frame->command_type == 1) {
        if (frame->command == "ping") {
          missed = 0;
        } else if (auto it = bound.pending.by_id.find(frame->message_id); it != bound.pending.by_id.end()) {
          // The wait is taken out before its outcome is pushed, so a second answer with the same
          // id finds nothing.
          auto wait = std::move(it->second);
          bound.pending.by_id.erase(it);
          (void)co_await wait->push(yuanbao_read_send_reply(frame->status, frame->body));
        }
      } else if (frame->command_type == 2) {
        if (auto handled = co_await push(*frame); !handled) co_return handled;
      }
    }
  }
};

Task<Result<void>> run_yuanbao(TransportPass& pass, RunnerMemory& memory, const YuanbaoSeams& seams) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto app_id = config_text(pass.settings, "appId");
  auto secret = secret_text(pass.settings, "appSecret");
  if (!app_id || !secret) {
    set_channel_status(state, id, "Needs setup");
    pass.finished = true;
    co_return ok();
  }
  if (!memory.since) memory.since = co_await yuanbao_save_since(state, id);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The worker is kept across reconnects, so messages already queued are still answered; a changed
  // App ID starts a new one.
  if (!memory.worker || memory.worker_app != *app_id) {
    // The old worker finishes what it had queued.
    if (memory.worker) memory.worker->close();
    // The queue has no size limit, so a slow turn does not hold up the connection's loop and its
    // heartbeats.
    memory.worker = std::make_shared<YuanbaoInbox>(ex, kUnboundedQueue);
    memory.worker_app = *app_id;
    if (state.runtime() != nullptr)
      state.runtime()->spawn(yuanbao_reply_worker(state, pass.connection, memory.worker), "yuanbao worker");
  }
  auto signed_in = co_await yuanbao_sign_in(*app_id, *secret, seams.http);
  if (!signed_in) co_return std::move(signed_in).error();
  // The App ID stands in for a missing bot id, which yuanbao_parse_message needs to tell the bot's
  // own messages and its mentions.
  const std::string bot_id = signed_in->bot_id.empty() ? *app_id : signed_in->bot_id;

  std::optional<std::string> trust = seams.websocket_trust_pem;
  const std::string url = seams.socket_url.value_or(yuanbao_socket_url());
  auto opened = co_await ChannelSocket::connect(url, 15s, std::move(trust));
  if (!opened) {
    // A timeout is told apart only by the end of the error text, so this test depends on the
    // wording ChannelSocket::connect uses.
    if (opened.error().message.ends_with("no answer in time")) co_return fail("Yuanbao did not open the bot connection in time.");
    co_return fail("Could not open the Yuanbao bot connection.");
  }
  BoundSocket bound(std::shared_ptr<ChannelSocket>(std::move(*opened)), ex);
  const std::string source = signed_in->source.empty() ? "bot" : signed_in->source;
  if (auto sent = co_await bound.send(yuanbao_auth_bind(bot_id, signed_in->token, source, random_hex(16))); !sent)
    co_return sent;
  if (auto confirmed = co_await await_bind(state, bound); !confirmed) co_return confirmed;

  mark_connected(state, id);
  append_app_log(fmt::format("Yuanbao connected as bot {}", bot_id));
  // Published only after the bind is confirmed, so no reply is written to a connection that has
  // not signed in.
  yuanbao_sessions(state).publish(*app_id, YuanbaoSessions::Live{bot_id, bound.events()});
  // Declared after `bound`, so if the run is destroyed early the entry goes before the queue is
  // closed.
  std::optional<Published> published(std::in_place, yuanbao_sessions(state), *app_id, bound.events());
  const auto confirmed_at = channel_steady(state);
  Connection connection{pass, memory, bound, bot_id};
  Result<void> ended = co_await connection.run();
  // The entry goes first, then the queue is drained: a sender looking now finds no connection and
  // looks again later, and one that already holds the queue is turned away or has its wait closed.
  published.reset();
  co_await bound.drain();
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(channel_steady(state) - confirmed_at);
  const std::string reason = ended ? std::string(kClosed) : ended.error().message;
  // Whole seconds are compared, so 59.9 s counts as 59 and 60 s is the first long run. A shorter
  // run, or a rejected bot after any time, returns the error, where the runner's prefix test can
  // see it.
  if (lasted.count() > 59 && !reason.starts_with(kYuanbaoRejected)) {
    // A long connection that ends is routine: open the next one soon, the status kept.
    append_app_log(fmt::format("Yuanbao connection ended: {}", reason));
    co_await channel_sleep(state, 1s);
    co_return ok();
  }
  co_return fail(reason);
}

}  // namespace

ChannelRunner yuanbao_runner(YuanbaoSeams seams) {
  RunnerFrame frame{.failure_log = "Yuanbao channel unavailable: {}",
                    .stop_when = {{StopTest::Kind::starts_with, kYuanbaoRejected}},
                    .after_clean = AfterCleanRun::again_from_two};
  return [frame = std::move(frame), seams = std::move(seams)](RunnerContext context) -> Task<void> {
    // Each start of the runner makes its own memory and the pass function shares it, so `since`,
    // the seen ids and the worker last over reconnects.
    auto memory = std::make_shared<RunnerMemory>();
    return framed_runner(frame, [memory, seams](TransportPass& pass) { return run_yuanbao(pass, *memory, seams); })(
        std::move(context));
  };
}

namespace {

class YuanbaoTraits final : public ChannelTraits {
 public:
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(required_config(settings, "appId", "Enter the App ID."));
    // The chat key is the target as it stands; yuanbao_send takes the prefix off.
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> yuanbao_traits() { return std::make_shared<YuanbaoTraits>(); }

namespace {

class YuanbaoSender final : public ChannelSender {
 public:
  explicit YuanbaoSender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    // The live connection is found by App ID alone, so the first argument is not used and the
    // settings decide which bot sends.
    auto app_id = config_text(settings, "appId");
    if (!app_id) co_return fail("Enter the App ID.");
    co_return co_await yuanbao_send(state_, std::move(*app_id), std::move(target), std::move(text));
  }

 private:
  ChannelsState& state_;
};

}  // namespace

// Stops at the first registration that fails; entries added before it stay. The sender keeps a
// reference to `state`, which must therefore outlive it.
Result<void> add_yuanbao_channel(ChannelsState& state) {
  if (auto r = state.traits.add("yuanbao", yuanbao_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("yuanbao", yuanbao_runner()); !r) return r;
  return state.senders.add("yuanbao", std::make_shared<YuanbaoSender>(state));
}

}  // namespace qv::channels::yuanbao
