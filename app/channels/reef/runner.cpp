/*
 * Keeps one Reef connection running and sends replies over it. `attempt` gets the relay identity,
 * does the connected step, polls the mailbox and opens the inbox stream, then loops over pings,
 * friend syncs and frames until an error ends the pass. A frame hands no mail to the poll: it only
 * starts `reef_poll_mail`, which works from the stored cursor. `reef_deliver` runs apart from that
 * loop and builds its own relay from the settings, the handle registry and the stored state.
 * `add_reef_channel` gives both sides the same `ReefTimestamps`.
 */
#include "app/channels/reef/runner.h"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/blocking.h"
#include "app/async/run_on.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reef/account.h"
#include "app/channels/reef/mail.h"
#include "app/channels/runner/websocket.h"
#include "app/core/log.h"

namespace qv::channels::reef {

namespace {

using namespace std::chrono_literals;

constexpr auto kPing = 45s;
constexpr auto kSync = 300s;
// Looked at only when a ping is due. With no frame since second 0, the checks at 45 and 90 pass
// and the one at 135 ends the connection.
constexpr auto kSilence = 100s;
constexpr std::string_view kStreamClosed = "The Reef relay closed the inbox stream.";
constexpr std::string_view kStreamFailed = "The Reef inbox stream failed.";

std::uint64_t now_s(const ChannelsState& state) { return reef_now(state); }

// An entry event for a peer not pinned yet syncs the friends first, so mail from a friend
// accepted a moment ago is answered at once.
Task<Result<void>> on_text_frame(ChannelsState& state, const TransportPass& pass, const ReefRelay& relay,
                                 const std::string& text) {
  // The caller has already counted this frame as a sign of life, so nothing is left to do.
  if (text == "pong") co_return ok();
  // Text that does not parse, or has another type, is passed over without an error, since an error
  // here would end the whole connection.
  const OrderedJson frame = parse_ordered_json_or_discarded(text);
  if (!frame.is_object() || !frame.contains("type") || frame["type"] != "entry") co_return ok();
  // An entry event without its entry skips the friend check but still starts a poll.
  const OrderedJson entry = frame.contains("entry") ? frame["entry"] : OrderedJson();
  if (entry.is_object() && entry.contains("kind") && entry["kind"] == "message" && entry.contains("peer") &&
      entry["peer"].is_string()) {
    const OrderedJson stored = co_await reef_load_state(state, pass.connection.id);
    if (!reef_pins(stored).contains(entry["peer"].get<std::string>())) {
      auto synced = co_await reef_sync_friends(state, pass.connection.id, pass.settings, relay);
      if (!synced) co_return std::move(synced).error();
    }
  }
  co_return co_await reef_poll_mail(state, pass.connection, relay);
}

// Returns ok only when the identity step is waiting; every other way out is an error.
Task<Result<void>> attempt(TransportPass& pass, std::shared_ptr<ReefTimestamps> timestamps) {
  ChannelsState& state = pass.state;
  auto identity = co_await reef_identity_step(state, pass.connection.id, pass.settings, std::move(timestamps));
  if (!identity) co_return std::move(identity).error();
  // Waiting is no failure: the pass is marked finished and no stream is opened.
  if (std::holds_alternative<ReefWaiting>(*identity)) {
    pass.finished = true;
    co_return ok();
  }
  const ReefRelay relay = std::get<ReefRelay>(std::move(*identity));
  if (auto connected = co_await reef_connected_step(state, pass.connection.id, pass.settings, relay); !connected)
    co_return connected;
  if (auto polled = co_await reef_poll_mail(state, pass.connection, relay); !polled) co_return polled;

  // The signature carries the current time, so the address is made just before it is used.
  auto url = reef_inbox_url(relay, now_s(state));
  if (!url) co_return std::move(url).error();
  auto opened = co_await ChannelSocket::connect(*url, std::chrono::milliseconds(30'000));
  if (!opened) co_return fail("Could not open the Reef inbox stream.");
  // Shared with the inbox, which reads from the socket while the loop below sends pings on it.
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  SocketInbox inbox(socket, ex);
  // Mail that came after the first poll but before the stream was open may have raised no event
  // here, so the mailbox is read once more.
  if (auto polled = co_await reef_poll_mail(state, pass.connection, relay); !polled) co_return polled;
  mark_connected(state, pass.connection.id);
  append_app_log("Reef connected");

  auto last_frame = channel_steady(state);
  auto next_ping = last_frame + kPing;
  auto next_sync = last_frame + kSync;
  for (;;) {
    // A ping or pong counts as a frame too.
    if (inbox.control_arrived()) last_frame = channel_steady(state);
    const auto now = channel_steady(state);
    if (now >= next_ping) {
      // Counted from the last deadline and not from `now`, so slow work in a round does not shift
      // the schedule.
      next_ping += kPing;
      if (now - last_frame > kSilence) co_return fail("The Reef relay stopped answering.");
      if (auto sent = co_await socket->send_text("ping"); !sent) co_return fail(std::string(kStreamFailed));
      // Starting the round again reads the clock and the control frames afresh before any wait.
      continue;
    }
    if (now >= next_sync) {
      next_sync += kSync;
      auto synced = co_await reef_sync_friends(state, pass.connection.id, pass.settings, relay);
      if (!synced) co_return std::move(synced).error();
      if (*synced) append_app_log("Reef friend keys changed");
      // Polled after the sync, so that mail from a friend whose key has just arrived is read with
      // that key pinned.
      if (auto polled = co_await reef_poll_mail(state, pass.connection, relay); !polled) co_return polled;
      continue;
    }
    // Both deadlines lie after `now` here, because a due one restarts the round. With `now` at 50,
    // the ping due at 90 and the sync at 300, the wait is 40 seconds.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_ping, next_sync) - now);
    auto incoming = co_await inbox.next(state, wait);
    // Two levels: an empty outer value means no frame came in time, an empty inner one means the
    // stream has ended.
    if (!incoming) continue;
    if (!*incoming) {
      if (socket->last_end() == ChannelSocket::ReadEnd::closed) co_return fail(std::string(kStreamClosed));
      co_return fail(std::string(kStreamFailed));
    }
    last_frame = channel_steady(state);
    // Other frames prove the relay is alive but are not parsed.
    if (!(*incoming)->text) continue;
    if (auto handled = co_await on_text_frame(state, pass, relay, (*incoming)->data); !handled) co_return handled;
  }
}

}  // namespace

// The inbox takes its executor from `attempt`, so its reader and the loop share this strand and do
// not run at the same moment.
Task<Result<void>> run_reef_with(TransportPass& pass, std::shared_ptr<ReefTimestamps> timestamps) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, attempt(pass, std::move(timestamps)));
}

Task<Result<void>> run_reef(TransportPass& pass) { return run_reef_with(pass, std::make_shared<ReefTimestamps>()); }

RunnerFrame reef_frame() {
  // Matched by its beginning, so the failure text may go on with details.
  return RunnerFrame{.failure_log = "Reef channel unavailable",
                     .stop_when = {{StopTest::Kind::starts_with, kReefBadIdentity}}};
}

Task<SendResult> reef_deliver(ChannelsState& state, std::shared_ptr<ReefTimestamps> timestamps,
                              ChannelSettings settings, std::string chat, std::string text) {
  auto base = reef_relay_url(settings);
  if (!base) co_return std::move(base).error();
  auto handle = reef_handle(settings);
  if (!handle) co_return std::move(handle).error();
  // The relay is part of the key, so the same handle at two relays stays two connections. The key
  // must be built exactly as it was when the handle was entered.
  const auto holder = reef_handles(state).find(fmt::format("{}\n{}", *base, *handle));
  if (!holder) co_return fail("Reef is still connecting.");
  // Both reads touch storage and so run on the blocking pool; the id is copied into the closure.
  auto read = [&state, id = *holder] {
    return std::pair{read_channel_secret(state.credentials(), id, "_session"), load_connection_state(state.store, id)};
  };
  auto [secret, stored] = co_await run_blocking_on(state.runtime(), std::move(read));
  const auto keys = secret ? reef_keys(*secret) : std::nullopt;
  // Keys without an epoch count as not registered, and this is reported before a failed state
  // read.
  if (!keys || !keys->epoch) co_return fail("This Reef handle is not registered yet.");
  if (!stored) co_return std::move(stored).error();
  ReefRelay relay{.keys = *keys, .base = *base, .timestamps = std::move(timestamps)};
  co_return co_await reef_send(std::move(relay), reef_pins(*stored), std::move(chat), std::move(text), now_s(state));
}

namespace {

// Ignores the first argument of `send`: the connection is found through the relay and handle in
// the settings. The state is held by reference and must outlive the sender.
class ReefSender final : public ChannelSender {
 public:
  ReefSender(ChannelsState& state, std::shared_ptr<ReefTimestamps> timestamps)
      : state_(state), timestamps_(std::move(timestamps)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return reef_deliver(state_, timestamps_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  ChannelsState& state_;
  std::shared_ptr<ReefTimestamps> timestamps_;
};

}  // namespace

// Stops at the first refusal and returns it; what was entered before stays entered. The run
// closure holds the timestamps, so they carry over from one pass to the next.
Result<void> add_reef_channel(ChannelsState& state) {
  auto timestamps = std::make_shared<ReefTimestamps>();
  TransportRun run = [timestamps](TransportPass& pass) { return run_reef_with(pass, timestamps); };
  if (auto r = state.runner_catalogue.add("reef", framed_runner(reef_frame(), std::move(run))); !r) return r;
  if (auto r = state.probes.add("reef", &check_reef_settings); !r) return r;
  return state.senders.add("reef", std::make_shared<ReefSender>(state, timestamps));
}

}  // namespace qv::channels::reef
