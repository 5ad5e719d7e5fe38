/*
 * Talks to Nostr relays over WebSockets in both directions. For incoming events, one task per
 * relay keeps a subscription open through relay_loop, and read_frames pushes what arrives into the
 * NostrEventQueue, which its consumer drains with take() and wait(). For outgoing text, nostr_send
 * splits, encrypts and signs, then publishes each piece to all relays at once on sockets of their
 * own. The relay tasks share a NostrRelayShared: its cursor decides where a new subscription
 * starts, its count of open subscriptions when the reconnecting status is shown.
 */
#include "app/channels/nostr/relays.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/all_of.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/lifecycle.h"
#include "app/channels/runner/frame.h"
#include "app/channels/runner/websocket.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::nostr {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPublishLimit = 10s;
constexpr auto kConnectLimit = 15s;
constexpr auto kPingAfter = 60s;
constexpr auto kSilenceLimit = 150s;
constexpr std::size_t kPieceChars = 4000;
constexpr std::size_t kClosedReasonChars = 120;

bool is_frame(const OrderedJson& frame, std::string_view name) {
  // The order of the tests matters: an empty array has no element 0, and get_ref throws on a value
  // that is not a string.
  return frame.is_array() && !frame.empty() && frame[0].is_string() && frame[0].get_ref<const std::string&>() == name;
}

// Held while a relay's subscription is open: the last one to go shows the reconnecting status,
// unless the run is ending (its queue closed) and the status is no longer the relays' to say.
class ConnectedRelay {
 public:
  ConnectedRelay(std::shared_ptr<NostrRelayShared> shared, std::shared_ptr<NostrEventQueue> queue)
      : shared_(std::move(shared)), queue_(std::move(queue)) {
    ++shared_->connected;
  }
  ~ConnectedRelay() {
    // Decrement and test are one atomic step, so only the relay that brings the count to 0 writes
    // the status. With two open, the first to go leaves 1 and changes nothing.
    if (--shared_->connected == 0 && !queue_->closed())
      set_channel_status(shared_->state, shared_->connection_id, kNostrReconnecting);
  }
  ConnectedRelay(const ConnectedRelay&) = delete;
  ConnectedRelay& operator=(const ConnectedRelay&) = delete;

 private:
  std::shared_ptr<NostrRelayShared> shared_;
  std::shared_ptr<NostrEventQueue> queue_;
};

// Every frame of a subscription until the socket ends or the relay closes the subscription.
Task<std::string> read_frames(const std::string& relay, ChannelSocket& socket, const std::shared_ptr<NostrEventQueue>& queue,
                              Clock::time_point& last_frame) {
  for (;;) {
    auto message = co_await socket.read(Clock::time_point::max());
    if (!message) {
      if (socket.last_end() == ChannelSocket::ReadEnd::closed) co_return fmt::format("{} closed the connection.", relay);
      co_return fmt::format("{}: {}", relay, message.error().message);
    }
    last_frame = Clock::now();
    if (!message->text) continue;
    OrderedJson frame = parse_ordered_json_or_discarded(message->data);
    if (is_frame(frame, "EVENT") && frame.size() >= 3) {
      // push waits while the queue is full, and this socket is not read meanwhile, so the
      // consumer's pace holds the relay back.
      if (!co_await queue->push(std::move(frame[2]))) co_return "The Nostr event queue closed.";
    } else if (is_frame(frame, "CLOSED")) {
      const std::string why =
          frame.size() > 2 && frame[2].is_string() ? cut_chars(frame[2].get<std::string>(), kClosedReasonChars) : "";
      co_return fmt::format("{} closed the subscription: {}", relay, why);
    }
  }
}

// A ping after each quiet minute; a relay silent for longer than 150 seconds is given up.
Task<std::string> keep_alive(const std::string& relay, ChannelSocket& socket, const Clock::time_point& last_frame) {
  for (;;) {
    co_await sleep_for(kPingAfter);
    // last_frame moves only when the reader gets a message, so the socket's last control frame is
    // taken in too. A relay last heard at 0 passes the checks at about 60 and 120 seconds and is
    // given up at the one near 180, the first past 150.
    const auto heard = std::max(last_frame, socket.last_control());
    if (Clock::now() - heard > kSilenceLimit) co_return fmt::format("{} stopped answering.", relay);
    if (auto pinged = co_await socket.send_ping(); !pinged) co_return pinged.error().message;
  }
}

// One subscription from connecting to its end; the sentence says why it ended.
Task<std::string> subscribe_once(const std::string& relay, const std::shared_ptr<NostrRelayShared>& shared,
                                 const std::shared_ptr<NostrEventQueue>& queue, std::uint64_t& delay) {
  auto connecting = ChannelSocket::connect(relay);
  auto waiting = sleep_for(kConnectLimit);
  auto raced = co_await first_of(std::move(connecting), std::move(waiting));
  if (raced.index() == 1) co_return fmt::format("{} did not answer in time.", relay);
  auto opened = std::get<0>(std::move(raced));
  if (!opened) co_return opened.error().message;
  std::unique_ptr<ChannelSocket> socket = std::move(*opened);
  // Built anew for each connection from the cursor as it stands now, so a reconnect resumes near
  // the latest handled message and not at the start of the run.
  const OrderedJson request = nostr_subscription(shared->public_hex, nostr_since(shared->cursor.load(), shared->floor));
  if (auto sent = co_await socket->send_text(request.dump()); !sent) co_return sent.error().message;

  // Made only once the request is sent, so a relay that fails earlier does not touch the count.
  ConnectedRelay guard(shared, queue);
  mark_connected(shared->state, shared->connection_id);
  // The delay belongs to relay_loop and lasts from one call to the next. Failed connections leave
  // it as it has grown; this reset makes the wait after a working subscription short again.
  delay = kFirstBackoffSeconds;
  append_app_log(fmt::format("Nostr relay connected: {}", relay));
  // The reader and the pings share the socket: one read and one write in flight at a time.
  Clock::time_point last_frame = Clock::now();
  auto reading = read_frames(relay, *socket, queue, last_frame);
  auto pinging = keep_alive(relay, *socket, last_frame);
  auto ended = co_await first_of(std::move(reading), std::move(pinging));
  co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
}

// The relay's "OK" for the event; the socket is closed once it came.
// What a relay's refusal says of the event itself, sent again: its words before the colon.
bool refusal_stands(std::string_view why) {
  // Only the start counts, in this exact case: "blocked: not on the list" gives true,
  // "rate-limited: slow down" and a bare "refused" give false.
  for (std::string_view prefix : {"invalid:", "blocked:", "restricted:", "pow:"})
    if (why.starts_with(prefix)) return true;
  return false;
}

// Passes over frames that do not answer this event, such as an "OK" for another id. It has no
// limit of its own; nostr_publish races it against the time left.
Task<SendResult> publish_answer(const std::string& relay, ChannelSocket& socket, const std::string& id) {
  for (;;) {
    auto message = co_await socket.read(Clock::time_point::max());
    if (!message) {
      if (socket.last_end() == ChannelSocket::ReadEnd::closed)
        co_return SendError(fail(fmt::format("{} closed before confirming the reply.", relay)));
      co_return SendError(std::move(message).error());
    }
    if (!message->text) continue;
    const OrderedJson answer = parse_ordered_json_or_discarded(message->data);
    if (!is_frame(answer, "OK") || answer.size() < 2 || answer[1] != id) continue;
    co_await socket.close();
    // Only a JSON true accepts. After ["OK", id, false] the reason becomes "refused", which
    // matches no lasting prefix, so the refusal is not final.
    if (answer.size() > 2 && answer[2] == true) co_return SendResult();
    const std::string why = answer.size() > 3 && answer[3].is_string() ? answer[3].get<std::string>() : "refused";
    co_return SendError(fail(fmt::format("{} refused the reply: {}", relay, why)), 0, refusal_stands(why));
  }
}

Task<void> relay_loop(std::string relay, std::shared_ptr<NostrRelayShared> shared, std::shared_ptr<NostrEventQueue> queue) {
  std::uint64_t delay = kFirstBackoffSeconds;
  for (;;) {
    const std::string ended = co_await subscribe_once(relay, shared, queue, delay);
    append_app_log(fmt::format("Nostr relay unavailable: {}", ended));
    if (queue->closed()) co_return;
    co_await reconnect_backoff(shared->state, delay);
  }
}

}  // namespace

// The event is moved only once there is room, so it is still whole on each turn of the loop. Being
// woken is no promise: another relay may have filled the place first, hence the new check under
// the lock.
Task<bool> NostrEventQueue::push(OrderedJson event) {
  for (;;) {
    if (closed()) co_return false;
    {
      MutexLock lock(mu_);
      if (events_.size() < kCapacity) {
        events_.push_back(std::move(event));
        break;
      }
      // Reset under the lock that take() pops under: a pop after this raises the signal again, so
      // the wait below cannot miss it.
      room_.reset();
    }
    (void)co_await until_stopped(room_.wait(), closed_signal_);
  }
  arrived_.request();
  co_return true;
}

std::optional<OrderedJson> NostrEventQueue::take() {
  std::optional<OrderedJson> out;
  {
    MutexLock lock(mu_);
    if (events_.empty()) {
      // Cleared under the lock push() appends under, so an event added afterwards raises it again
      // and wait() returns.
      arrived_.reset();
      return std::nullopt;
    }
    out.emplace(std::move(events_.front()));
    events_.pop_front();
  }
  room_.request();
  return out;
}

Task<void> NostrEventQueue::wait() { (void)co_await until_stopped(arrived_.wait(), closed_signal_); }

void NostrEventQueue::close() {
  // Requested first, so whoever the two later signals wake already finds closed() true.
  closed_signal_.request();
  room_.request();
  arrived_.request();
}

OrderedJson nostr_subscription(std::string_view public_hex, std::uint64_t since) {
  OrderedJson filter = OrderedJson::object();
  filter["kinds"] = OrderedJson::array({4});
  filter["#p"] = OrderedJson::array({std::string(public_hex)});
  filter["since"] = since;
  OrderedJson out = OrderedJson::array();
  out.push_back("REQ");
  out.push_back(kNostrSubscription);
  out.push_back(std::move(filter));
  return out;
}

std::uint64_t nostr_since(std::uint64_t cursor, std::uint64_t floor) {
  // Compared before subtracting because the type is unsigned and 100 - 120 would wrap to a huge
  // number. With floor 900, cursor 1000 gives 900 and cursor 5000 gives 4880.
  return std::max(cursor > 120 ? cursor - 120 : 0, floor);
}

Task<SendResult> nostr_publish(std::string relay, OrderedJson event) {
  co_return co_await nostr_publish(std::move(relay), std::move(event), std::chrono::milliseconds(kPublishLimit));
}

Task<SendResult> nostr_publish(std::string relay, OrderedJson event, std::chrono::milliseconds limit) {
  // One deadline for connecting, sending and the answer: if connecting takes 3 of 10 seconds, the
  // wait for the "OK" gets 7 less the time spent sending.
  const auto deadline = Clock::now() + limit;
  const std::string id = event.value("id", "");
  // The deadline covers the connection too.
  auto connecting = ChannelSocket::connect(relay);
  auto waiting = sleep_for(limit);
  auto raced = co_await first_of(std::move(connecting), std::move(waiting));
  if (raced.index() == 1) co_return SendError(fail(fmt::format("{} did not confirm the reply in time.", relay)));
  auto opened = std::get<0>(std::move(raced));
  if (!opened) co_return SendError(std::move(opened).error());
  std::unique_ptr<ChannelSocket> socket = std::move(*opened);
  OrderedJson frame = OrderedJson::array();
  frame.push_back("EVENT");
  frame.push_back(std::move(event));
  if (auto sent = co_await socket->send_text(frame.dump()); !sent) co_return SendError(std::move(sent).error());
  auto answering = publish_answer(relay, *socket, id);
  auto left = sleep_for(deadline - Clock::now());
  auto answered = co_await first_of(std::move(answering), std::move(left));
  if (answered.index() == 1) co_return SendError(fail(fmt::format("{} did not confirm the reply in time.", relay)));
  co_return std::get<0>(std::move(answered));
}

Task<SendResult> nostr_send(NostrKeys keys, std::vector<std::string> relays, std::string recipient_hex,
                            std::string text, std::function<std::uint64_t()> now) {
  const auto shared = nostr_shared_key(keys, recipient_hex);
  // A chat whose key is no point of the curve never takes a message.
  if (!shared) co_return SendError(fail("This Nostr recipient key is not valid."), 0, true);
  // Pieces go out in order, and the first one that no relay takes ends the send, so no later piece
  // is published after a gap.
  for (const ReplyPiece& piece : reply_pieces(text, kPieceChars)) {
    auto content = nip04_encrypt(piece.text, *shared);
    if (!content) co_return piece.failed(std::move(content).error());
    OrderedJson tags = OrderedJson::array({OrderedJson::array({"p", recipient_hex})});
    auto event = nostr_sign_event(keys, 4, tags, *content, now());
    if (!event) co_return piece.failed(std::move(event).error());
    std::vector<Task<SendResult>> publications;
    for (const std::string& relay : relays) publications.push_back(nostr_publish(relay, *event));
    const auto outcomes = co_await all_of(std::move(publications));
    std::optional<SendError> first;
    bool taken = false;
    // Refused for good only when every relay refused the event for good.
    bool stands = !outcomes.empty();
    for (const auto& outcome : outcomes) {
      if (outcome && *outcome) {
        taken = true;
        continue;
      }
      // The outer result is the task's, the relay's verdict lies inside it. A task that failed
      // without a verdict counts as a passing failure, and one "rate-limited:" among "blocked:"
      // answers is enough to make stands false.
      const bool refused = outcome && outcome->error().refused_for_good();
      stands = stands && refused;
      if (!first) first = outcome ? outcome->error() : SendError(fail("Could not publish the reply."));
    }
    if (taken) continue;
    // The first error in relay order is the one reported. With no relays there is none, so this
    // text is used, and stands is false, which leaves the failure open to another try.
    SendError failure = first.value_or(SendError(fail("No Nostr relay accepted the reply.")));
    failure.for_good = stands;
    co_return piece.failed(std::move(failure));
  }
  co_return SendResult();
}

Task<void> nostr_relay_task(std::string relay, std::shared_ptr<NostrRelayShared> shared,
                            std::shared_ptr<NostrEventQueue> queue) {
  // Closing the queue is the only way a relay task ends; it unwinds whatever it waits on.
  const StopSignal& closed = queue->closed_signal();
  (void)co_await until_stopped(relay_loop(std::move(relay), std::move(shared), queue), closed);
}

Task<void> nostr_relay_fanout(std::vector<std::string> relays, std::shared_ptr<NostrRelayShared> shared,
                              std::shared_ptr<NostrEventQueue> queue) {
  std::vector<Task<bool>> tasks;
  // The lambda captures nothing and takes the task as a parameter, which lives in the coroutine's
  // frame; a capture would die with the temporary lambda.
  for (std::string& relay : relays)
    tasks.push_back([](Task<void> task) -> Task<bool> {
      co_await std::move(task);
      co_return true;
    }(nostr_relay_task(relay, shared, queue)));
  (void)co_await all_of(std::move(tasks));
}

}  // namespace qv::channels::nostr
