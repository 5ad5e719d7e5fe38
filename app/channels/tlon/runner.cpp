// The connection loop of a Tlon connection: the session lives across attempts, a channel is
// opened and subscribed to the chat app, and the event stream is read; every DM post of
// another ship is one companion turn, answered before the stream is read on. It keeps its own
// loop rather than the runner frame: the session outlives an attempt, and an opened stream
// sets the wait before the next attempt back to 2 seconds.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/common/body_feed.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/outbox.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/channels/tlon/tlon.h"
#include "app/core/log.h"
#include "app/http/http.h"

namespace qv::channels::tlon {

namespace {

using namespace std::chrono_literals;

// Longest wait for new bytes on an open stream before read gives the attempt up.
constexpr auto kQuietLimit = 90s;
constexpr std::string_view kFailedStatus = "A message failed; see log";

// What one attempt needs, read afresh before each attempt so that changed settings take effect on
// the next one.
struct PassStart {
  ChannelConnection connection;
  ChannelSettings settings;
};

// Runs on a blocking thread, since it reads the store and the credentials. None ends the runner:
// the list could not be read, or the connection is gone or disabled.
std::optional<PassStart> read_start(ChannelsState& state, const RunnerContext& context) {
  auto listed = list_channel_connections(state);
  if (!listed) return std::nullopt;
  auto connection = take_connection_by_id(*listed, context.connection_id);
  if (!connection || !connection->enabled) return std::nullopt;
  ChannelSettings settings = load_channel_secrets(state.credentials(), connection->id, context.provider, connection->config);
  return PassStart{std::move(*connection), std::move(settings)};
}

// What outlives a single attempt. An empty session means the next attempt signs in; a session
// without a channel id means it opens and subscribes a new channel; with both present it only
// reopens the stream.
struct Loop {
  ChannelsState& state;
  std::optional<TlonSession> session;
  std::uint64_t delay = kFirstBackoffSeconds;
  ChannelConnection connection;
  // Ids of posts already settled, oldest first. Reloaded from the store each time a stream opens.
  std::vector<std::string> seen;

  // A clock before 1970 counts as 0, because a negative value would turn into a huge unsigned one.
  std::uint64_t now_ms() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.services.unix_ms())); }

  // Takes one post through a fixed order: look for a kept reply, otherwise run the turn and keep
  // its reply, then send, then settle. An error leaves the post out of the seen list, so it is
  // handled again if the ship delivers it again.
  Task<Result<void>> post(const TlonPost& post) {
    auto lookup = [&store = state.store, id = connection.id, key = post.id] { return outbox_get(store, id, key); };
    auto stored = co_await run_blocking_on(state.runtime(), std::move(lookup));
    if (!stored) co_return std::move(stored).error();
    std::optional<GateReply> reply;
    // A kept reply means an earlier pass finished the turn but did not settle the post. It is sent
    // again without a second companion turn.
    if (*stored) {
      reply = GateReply{(*stored)->reply_to, (*stored)->message};
    } else {
      InboundMessage inbound{.sender_id = post.peer, .sender_name = post.peer, .chat_key = post.peer, .text = post.text};
      auto outcome = co_await handle_channel_message(state, connection, std::move(inbound));
      if (!outcome) {
        // A failed turn does not fail the post: the apology becomes its reply and is kept and sent
        // like any other, so the turn is not run again.
        append_app_log(fmt::format("Tlon channel turn failed: {}", outcome.error().message));
        set_channel_status(state, connection.id, kFailedStatus);
        reply = GateReply{post.peer, std::string(kGateApology)};
      } else if (*outcome) {
        reply = std::move(**outcome);
      }
      if (reply) {
        // Kept before sending, so a send that fails or is cut off does not cost the reply.
        auto put = [&store = state.store, id = connection.id, key = post.id, r = *reply] {
          return outbox_put(store, id, key, r.target, r.text);
        };
        if (auto kept = co_await run_blocking_on(state.runtime(), std::move(put)); !kept) co_return kept;
      }
    }
    // A turn may end without a reply. Nothing is sent then, but the post is still settled below.
    if (reply) {
      std::function<std::uint64_t()> clock = [this] { return now_ms(); };
      auto sent = co_await tlon_send(state, *session, reply->target, reply->text, std::move(clock));
      if (!sent) {
        co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), connection.id, post.id,
                                       reply->text, sent.error());
        co_return Error(std::move(sent).error());
      }
    }
    // This changes the seen list on a blocking thread while the coroutine waits for it, so the
    // loop does not read the list meanwhile.
    auto settle = [this, key = post.id] { return tlon_mark_delivered(state, connection.id, seen, key); };
    co_return co_await run_blocking_on(state.runtime(), std::move(settle));
  }

  // Handles one stream event and acknowledges it last. When the post fails, the return comes
  // before last_event_id moves, so the next attempt still asks the ship to resume from the event
  // before it.
  Task<Result<void>> event(const TlonEvent& event) {
    const OrderedJson data = parse_ordered_json_or_discarded(event.data);
    if (data.is_discarded()) co_return ok();
    const auto response = data.is_object() && data.contains("response") && data["response"].is_string()
                              ? data["response"].get<std::string>()
                              : std::string();
    if (response == "diff" && data.contains("json")) {
      const auto found = tlon_parse_post(data["json"], session->ship);
      // A post already in the seen list skips the turn but is still acknowledged below.
      if (found && std::find(seen.begin(), seen.end(), found->id) == seen.end()) {
        if (auto handled = co_await post(*found); !handled) co_return handled;
      }
    } else if (response == "poke" && data.contains("err")) {
      append_app_log("Tlon refused a poke from this channel");
    } else if (response == "quit") {
      // The subscription is gone though the sign-in still holds, so only the channel is dropped.
      // The failure ends this stream and the next attempt subscribes on a new channel.
      session->channel_id.reset();
      co_return fail("Your ship ended the chat subscription. Subscribing again.");
    }
    if (!event.id) co_return ok();
    // An event without a usable id has returned above, since there is no number to acknowledge or
    // resume from.
    session->last_event_id = *event.id;
    OrderedJson ack = OrderedJson::array();
    ack.push_back(tlon_ack_action(*session, *event.id));
    co_return co_await tlon_channel_request(*session, std::move(ack));
  }

  // Drains the feed until something ends the stream, so it returns only with an error. The buffer
  // keeps an event's unfinished tail from one round to the next.
  Task<Result<void>> read(std::shared_ptr<BodyFeed> feed) {
    std::string buffer;
    bool open = false;
    for (;;) {
      BodyFeed::Taken taken = feed->take();
      if (taken.status != 0 && !open) {
        if (taken.status == 401 || taken.status == 403) {
          // The channel id lives in the session and goes with it, so the next attempt starts from
          // the login.
          session.reset();
          co_return fail("Your ship ended the session. Signing in again.");
        }
        if (taken.status == 404) {
          // The cookie is still good here; only the channel has to be made again.
          session->channel_id.reset();
          co_return fail("Your ship closed the channel. Reopening it.");
        }
        if (taken.status != 200) co_return fail(fmt::format("Your ship refused the event stream (HTTP {}).", taken.status));
        // Done once per stream, after HTTP 200. The seen ids are loaded before the bytes below are
        // parsed, otherwise posts settled earlier would be answered a second time.
        open = true;
        mark_connected(state, connection.id);
        delay = kFirstBackoffSeconds;
        append_app_log(fmt::format("Tlon connected as {}", session->ship));
        auto load = [this] { return tlon_load_state(state, connection.id); };
        auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
        if (!loaded) co_return std::move(loaded).error();
        seen = std::move(*loaded);
      }
      // Bytes come before the checks for an oversized or ended stream, so events that arrived with
      // the last bytes are still handled.
      if (!taken.bytes.empty()) {
        auto events = tlon_event_stream_read(buffer, taken.bytes);
        if (!events) co_return std::move(events).error();
        for (const TlonEvent& e : *events)
          if (auto handled = co_await event(e); !handled) co_return handled;
      }
      if (taken.oversized) co_return fail("Your ship sent an event larger than Quonvelli accepts.");
      if (taken.ended) {
        // An end before any accepted status means the ship was not reached. Once open, a false
        // value stands for a broken stream and a true one for a regular close.
        if (!open) co_return fail(http::unreachable("Could not reach your ship."));
        if (!*taken.ended) co_return fail("Your ship's event stream broke. Reconnecting.");
        co_return fail("Your ship closed the event stream. Reconnecting.");
      }
      // Waits only after an empty take; after a take with bytes the loop looks again at once.
      if (taken.bytes.empty() && !co_await feed->wait(kQuietLimit))
        co_return fail("Your ship's event stream went quiet. Reconnecting.");
    }
  }

  // Each stage is skipped when the session already holds its result. There is no successful
  // ending: even a stream closed in good order comes back as an error, which makes the caller wait
  // before trying again.
  Task<Result<void, TlonError>> attempt(const ChannelSettings& settings) {
    if (!session) {
      auto signed_in = co_await tlon_login(settings, now_ms());
      if (!signed_in) co_return std::move(signed_in).error();
      session = std::move(*signed_in);
    }
    if (!session->channel_id) {
      session->channel_id = tlon_channel_id(now_ms() / 1000);
      // An event id belongs to the channel that sent it, so the old one must not be used to resume
      // a new channel.
      session->last_event_id.reset();
      OrderedJson subscribe = OrderedJson::array();
      subscribe.push_back(tlon_subscribe_action(*session));
      auto subscribed = co_await tlon_channel_request(*session, std::move(subscribe));
      if (!subscribed) co_return TlonError(subscribed.error());
    }
    http::HttpRequest request{.method = "GET", .url = fmt::format("{}/~/channel/{}", session->url, *session->channel_id)};
    request.headers = {{"Cookie", session->cookie}, {"Accept", "text/event-stream"}};
    // Asks the ship to go on after the last event handled instead of from the start.
    if (session->last_event_id) request.headers.push_back({"Last-Event-ID", std::to_string(*session->last_event_id)});
    request.connect_timeout = 15s;
    // The stream is meant to stay open without end, so the usual limits on idle time and body size
    // do not fit. The quiet limit in read and the buffer cap in tlon_event_stream_read take their
    // place.
    request.idle_timeout = std::chrono::milliseconds(0);
    request.max_body_bytes = std::numeric_limits<std::size_t>::max();
    auto feed = BodyFeed::make(co_await asio::this_coro::executor);
    // One side fills the feed from the network and the other empties it. Index 1 means read ended
    // first and carries the reason.
    auto raced = co_await first_of(BodyFeed::run(feed, std::move(request)), read(feed));
    if (raced.index() == 1) co_return TlonError(std::get<1>(std::move(raced)).error());
    co_return TlonError("Your ship closed the event stream. Reconnecting.");
  }
};

}  // namespace

// Repeats read_start, attempt and backoff until the connection is gone or disabled, the login code
// is missing, or an error is lasting.
Task<void> run_tlon(RunnerContext context) {
  ChannelsState& state = *context.channels;
  Loop loop{.state = state, .session = std::nullopt, .delay = kFirstBackoffSeconds, .connection = {}, .seen = {}};
  // A runner stopped from outside (the connection disabled, changed or removed) unwinds here
  // without awaiting anything more: its channel is deleted by a task of its own.
  struct CloseWhenCancelled {
    Loop& loop;
    bool ended = false;
    ~CloseWhenCancelled() {
      AsyncRuntime* runtime = loop.state.runtime();
      if (ended || !runtime || !loop.session || !loop.session->channel_id) return;
      // The session is taken by value because the Loop is being destroyed while this task may
      // still run, and tlon_close_channel itself only holds a reference.
      auto close = [](TlonSession session, std::uint64_t now_ms) -> Task<void> {
        co_await tlon_close_channel(session, now_ms);
      };
      runtime->spawn(close(*loop.session, loop.now_ms()), "closing a Tlon channel");
    }
  } closer{loop};
  for (;;) {
    auto read = [&state, &context] { return read_start(state, context); };
    auto start = co_await run_blocking_on(context.runtime ? context.runtime : state.runtime(), std::move(read));
    if (!start) break;
    if (!secret_text(start->settings, "code")) {
      set_channel_status(state, context.connection_id, kStatusNeedsSetup);
      break;
    }
    loop.connection = std::move(start->connection);
    auto outcome = co_await loop.attempt(start->settings);
    // A loop stopped from outside ends without a failure of its own: its status is the stopper's.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (outcome) continue;
    const TlonError& error = outcome.error();
    append_app_log(fmt::format("Tlon channel unavailable: {}", error.message));
    set_channel_status(state, context.connection_id, error.message);
    // Only the person can fix these (the URL, the code, the ship): no retry.
    if (error.lasting) break;
    co_await reconnect_backoff(state, loop.delay);
  }
  // Set before the awaited close, so the destructor does not start a second one.
  closer.ended = true;
  if (loop.session && loop.session->channel_id) co_await tlon_close_channel(*loop.session, loop.now_ms());
}

// Registers the runner for incoming posts and the sender for texts delivered outside it. When the
// runner cannot be added, the sender is not added either.
Result<void> add_tlon_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("tlon", ChannelRunner(&run_tlon)); !r) return r;
  return state.senders.add("tlon", std::make_shared<StateTextSender<&tlon_deliver>>(state));
}

}  // namespace qv::channels::tlon
