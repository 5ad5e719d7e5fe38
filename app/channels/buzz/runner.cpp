/*
 * Runs one login of the bot to the relay, from key check to the end of the connection. attempt()
 * opens the socket, asks for the profile and rooms, loads stored progress, subscribes to the
 * rooms, and then races two tasks: read_into() moves socket messages into a shared inbox, and
 * Attempt::serve() takes them out, answers them and watches for silence. Whichever ends first ends
 * the attempt with an error text. The progress in Attempt is saved after each change, under an
 * identity of public key and relay address.
 */
#include "app/channels/buzz/runner.h"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/channels/buzz/buzz.h"
#include "app/channels/buzz/messages.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/runner/taken_messages.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::buzz {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// serve() pings every kTick and checks the silence limit only then, so a dead relay is noticed at
// a tick, not at the exact 90 seconds.
constexpr auto kTick = 30s;
constexpr auto kSilence = 90s;
// Cuts the relay's own wording before it goes into a log line or a failure text.
constexpr std::size_t kReasonChars = 160;

// Empty for anything that is not an array opening with a string, which includes text that did not
// parse as JSON; serve() skips such frames.
std::string frame_name(const OrderedJson& frame) {
  if (!frame.is_array() || frame.empty() || !frame[0].is_string()) return {};
  return frame[0].get<std::string>();
}

// A missing or non-string element gives the fallback: ["CLOSED","room-0"] has no element 2, so its
// reason becomes "subscription closed".
std::string text_at(const OrderedJson& frame, std::size_t at, std::string fallback) {
  if (frame.size() > at && frame[at].is_string()) return frame[at].get<std::string>();
  return fallback;
}

// The dumped text is a local of the coroutine, so it stays alive until the awaited send is done.
Task<Result<void>> send_frame(ChannelSocket& socket, const OrderedJson& frame) {
  const std::string text = frame.dump();
  co_return co_await socket.send_text(text);
}

// The newest verified profile's display name or name.
std::string profile_name(const std::vector<OrderedJson>& events) {
  const OrderedJson* newest = nullptr;
  // created_at and content are read without a type check, so an event has to pass verification
  // first. With equal times the later one in the list wins.
  for (const OrderedJson& event : events) {
    if (!nostr::buzz_verify_event(event)) continue;
    if (!newest || event["created_at"].get<std::uint64_t>() >= (*newest)["created_at"].get<std::uint64_t>())
      newest = &event;
  }
  if (!newest) return {};
  const OrderedJson content = parse_ordered_json_or_discarded((*newest)["content"].get<std::string>());
  if (!content.is_object()) return {};
  // display_name is tried first; one that is blank after trimming falls through to name.
  for (const char* key : {"display_name", "name"}) {
    if (content.contains(key) && content[key].is_string()) {
      std::string name = trim(content[key].get<std::string>());
      if (!name.empty()) return name;
    }
  }
  return {};
}

// Reads without a deadline, since serve() does the timing. The failed read is put in the inbox as
// well, so serve() can tell why the connection ended, and the loop stops there because a dead
// socket yields nothing more.
Task<void> read_into(ChannelSocket& socket, std::shared_ptr<TakenMessages> inbox) {
  for (;;) {
    auto message = co_await socket.read(Clock::time_point::max());
    const bool ended = !message;
    inbox->put(std::move(message));
    if (ended) co_return;
  }
}

// The state of one login. It holds references to the pass and the socket, so both must outlive it;
// attempt() keeps it in its own frame while serve() runs. It is filled by position, so the order
// of the fields matters.
struct Attempt {
  TransportPass& pass;
  ChannelSocket& socket;
  nostr::SecretKey key;
  BuzzBot bot;
  std::vector<std::string> rooms;
  bool every_message = false;
  std::string identity;
  // Changed only by message(), which saves it after each change.
  BuzzProgress progress;

  ChannelsState& state() { return pass.state; }
  // A clock before 1970 is raised to 0 before the cast; a negative value would turn into a huge
  // unsigned time.
  std::uint64_t now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, state().services.unix_s())); }

  // The JSON and the id are copied into the job before it leaves for a blocking thread, so the
  // write works on a snapshot. Waiting for it keeps the saves in order.
  Task<void> save() {
    OrderedJson json = buzz_state_json(progress, identity);
    const std::string id = pass.connection.id;
    auto write = [&state = state(), id, json = std::move(json)] {
      // Best effort: at worst the next attempt answers a message again.
      if (auto saved = save_connection_state(state.store, id, json); !saved)
        append_app_log(fmt::format("Buzz channel state could not be saved: {}", saved.error().message));
    };
    co_await run_blocking_on(state().runtime(), std::move(write));
  }

  // Answers a challenge that arrives in the middle of a connection. The challenge goes back in a
  // freshly signed event together with the relay address, plus the owner tag when the settings
  // yield one. A frame without a challenge string is ignored and the connection goes on.
  Task<Result<void>> relogin(const OrderedJson& frame) {
    if (frame.size() < 2 || !frame[1].is_string()) co_return ok();
    auto relay = buzz_relay_url(pass.settings);
    if (!relay) co_return std::move(relay).error();
    auto owner = buzz_owner_tag(pass.settings);
    if (!owner) co_return std::move(owner).error();
    OrderedJson tags = OrderedJson::array();
    tags.push_back(OrderedJson::array({"relay", *relay}));
    tags.push_back(OrderedJson::array({"challenge", frame[1].get<std::string>()}));
    if (*owner) tags.push_back(**owner);
    // The event time is in seconds, hence the division of the millisecond clock.
    auto login = nostr::buzz_sign_event(key, 22242, tags, "", now_unix_ms() / 1000);
    if (!login) co_return std::move(login).error();
    OrderedJson answer = OrderedJson::array();
    answer.push_back("AUTH");
    answer.push_back(std::move(*login));
    co_return co_await send_frame(socket, answer);
  }

  // Takes one room event through duplicate check, parsing, gate and reply. Events without a string
  // id and an unsigned time are dropped, because progress could not record them.
  Task<Result<void>> message(const OrderedJson& frame) {
    if (frame.size() < 3 || !frame[2].is_object()) co_return ok();
    const OrderedJson& event = frame[2];
    if (!event.contains("id") || !event["id"].is_string() || !event.contains("created_at") ||
        !event["created_at"].is_number_unsigned())
      co_return ok();
    const std::string id = event["id"].get<std::string>();
    // Repeats are expected: each subscription asks again from one second before `since`, and the
    // ids of the bot's own replies are in this list too.
    if (std::find(progress.seen.begin(), progress.seen.end(), id) != progress.seen.end()) co_return ok();
    auto parsed = buzz_parse_message(event, bot, rooms, every_message);
    // Recorded and saved before the message is handled, also when it is not meant for the bot. A
    // restart in the middle of a reply therefore does not answer it a second time; the price is
    // that a message whose handling fails is not tried again.
    buzz_remember_seen(progress, id, event["created_at"].get<std::uint64_t>(), now());
    co_await save();
    if (!parsed) co_return ok();
    InboundMessage inbound{.sender_id = parsed->sender, .sender_name = parsed->sender_label, .chat_key = parsed->room,
                           .text = parsed->text};
    auto outcome = co_await handle_channel_message(state(), pass.connection, std::move(inbound));
    // Two layers: an error ends the attempt, while an empty outcome means there is nothing to send
    // back.
    if (!outcome) co_return std::move(outcome).error();
    if (!*outcome) co_return ok();
    // A message that belongs to no thread becomes the root of a new one.
    const std::string root = parsed->thread_root.value_or(parsed->event_id);
    auto published = co_await buzz_send(socket, key, (*outcome)->target, (*outcome)->text, root, parsed->event_id);
    if (!published) co_return std::move(published).error();
    // The reply's own event ids are recorded, so they are dropped if the relay sends them back
    // through the room subscription.
    for (const std::string& sent : *published) buzz_remember_seen(progress, sent, now(), now());
    co_await save();
    co_return ok();
  }

  // A returned error ends the connection. A refused event or a notice is therefore only logged,
  // while a closed subscription fails the attempt, since the bot would otherwise stay connected
  // with one room unheard. Unknown frame names are ignored.
  Task<Result<void>> handle(const OrderedJson& frame) {
    const std::string name = frame_name(frame);
    if (name == "EVENT") co_return co_await message(frame);
    if (name == "OK") {
      if (frame.size() >= 3 && frame[2] == false)
        append_app_log(fmt::format("Buzz relay refused an event: {}", cut_chars(text_at(frame, 3, ""), kReasonChars)));
    } else if (name == "NOTICE") {
      append_app_log("Buzz relay notice received");
    } else if (name == "CLOSED") {
      co_return fail(fmt::format("Buzz closed a room subscription: {}",
                                 cut_chars(text_at(frame, 2, "subscription closed"), kReasonChars)));
    } else if (name == "AUTH") {
      co_return co_await relogin(frame);
    }
    co_return ok();
  }

  // Handles one message at a time: the next is taken only after the reply to the previous one has
  // been sent. It returns only with a failure.
  Task<Result<void>> serve(std::shared_ptr<TakenMessages> inbox) {
    auto last_frame = channel_steady(state());
    auto next_tick = last_frame + kTick;
    // A pong to our ping, or the relay's own ping, is a frame received too: a quiet room
    // sends nothing else.
    auto control_seen = socket.last_control();
    for (;;) {
      // The signal is reset before the inbox is checked. A message put in after the check then
      // still wakes the wait below; a reset after the check could wipe out that wake-up.
      inbox->arrived().reset();
      // Control frames do not pass through the inbox, so the loop compares the last one with the
      // one it knew. This must come before the silence test, or a relay that only answers pings
      // would count as dead.
      if (const auto control = socket.last_control(); control != control_seen) {
        control_seen = control;
        last_frame = channel_steady(state());
      }
      if (auto message = inbox->take()) {
        // The inbox entry is a failed read: the reader's last one. An orderly close gets its own
        // text instead of the socket error.
        if (!*message) {
          if (socket.last_end() == ChannelSocket::ReadEnd::closed)
            co_return fail("The Buzz relay closed the connection.");
          co_return fail(fmt::format("Buzz WebSocket error: {}", message->error().message));
        }
        // Set before the content is looked at, so even a binary or unreadable message proves that
        // the relay is alive.
        last_frame = channel_steady(state());
        if (!(*message)->text) continue;
        const OrderedJson frame = parse_ordered_json_or_discarded((*message)->data);
        if (frame_name(frame).empty()) continue;
        auto handled = co_await handle(frame);
        if (!handled) co_return handled;
        continue;
      }
      const auto now = channel_steady(state());
      if (now >= next_tick) {
        next_tick += kTick;
        // With the last frame at second 10, the tick at 90 sees 80 seconds and pings again; the
        // tick at 120 sees 110 and fails.
        if (now - last_frame > kSilence) co_return fail("The Buzz relay stopped answering.");
        auto pinged = co_await socket.send_ping();
        if (!pinged) co_return pinged;
        continue;
      }
      // Sleeps until a message arrives or the next tick is due. The time left is positive here,
      // because a due tick was handled above.
      auto arrived = inbox->arrived().wait();
      auto ticked = channel_sleep(state(), std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now));
      (void)co_await first_of(std::move(arrived), std::move(ticked));
    }
  }
};

// The key is checked before the socket opens, so a bad key costs no connection. Failures up to the
// room list end the attempt, except the profile query: without a profile the bot has an empty
// name.
Task<Result<void>> attempt(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto secret = required_secret(pass.settings, "key");
  if (!secret) co_return std::move(secret).error();
  auto key = nostr::buzz_private_key(*secret);
  if (!key) co_return std::move(key).error();
  auto pubkey = nostr::buzz_public_key_hex(*key);
  if (!pubkey) co_return std::move(pubkey).error();
  auto relay = buzz_relay_url(pass.settings);
  if (!relay) co_return std::move(relay).error();
  const std::string identity = fmt::format("{}@{}", *pubkey, *relay);

  auto opened = co_await buzz_connect(pass.settings, *key);
  if (!opened) co_return std::move(opened).error();
  std::unique_ptr<ChannelSocket> socket = std::move(*opened);

  OrderedJson me = OrderedJson::object();
  me["kinds"] = OrderedJson::array({0});
  me["authors"] = OrderedJson::array({*pubkey});
  me["limit"] = 1;
  std::string me_id = "me";
  auto profile = co_await buzz_query(*socket, std::move(me_id), std::move(me));
  BuzzBot bot{*pubkey, buzz_npub(*pubkey), profile ? profile_name(*profile) : std::string()};

  auto rooms = co_await buzz_relay_info(*socket, *pubkey, pass.settings);
  if (!rooms) co_return std::move(rooms).error();

  const std::string id = pass.connection.id;
  // Runs on a blocking thread; the id is captured by value. A failed load counts as an empty
  // object, which makes progress start at `now` rather than at old messages.
  auto load = [&state, id] { return load_connection_state(state.store, id); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(load));
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.services.unix_s()));
  Attempt run{pass, *socket, *key, std::move(bot), std::move(*rooms), config_flag(pass.settings, "every_message", false),
              identity, buzz_stored_progress(stored ? *stored : OrderedJson::object(), identity, now)};

  // Subscriptions go out one by one, and the connection is marked connected only after the last
  // was sent.
  for (std::size_t i = 0; i < run.rooms.size(); ++i) {
    const OrderedJson subscription = buzz_room_subscription(i, run.rooms[i], run.progress.since);
    auto sent = co_await send_frame(*socket, subscription);
    if (!sent) co_return sent;
  }
  mark_connected(state, id);
  append_app_log(fmt::format("Buzz connected, watching {} room(s)", run.rooms.size()));

  // Shared by the reader and serve(), each holding its own reference. Reading starts only here,
  // after the queries above were awaited to their end.
  auto inbox = std::make_shared<TakenMessages>();
  auto served = co_await first_of(run.serve(inbox), read_into(*socket, inbox));
  // Index 0 is serve(), whose text names the cause; otherwise the reader finished first.
  if (served.index() == 0) co_return std::get<0>(std::move(served));
  co_return fail("The Buzz relay closed the connection.");
}

}  // namespace

void buzz_remember_seen(BuzzProgress& progress, const std::string& id, std::uint64_t at, std::uint64_t now) {
  if (std::find(progress.seen.begin(), progress.seen.end(), id) == progress.seen.end()) progress.seen.push_back(id);
  while (progress.seen.size() > kBuzzSeenKept) progress.seen.erase(progress.seen.begin());
  // With now 1000 and `since` 990, an event dated 5000 moves `since` to 1060 and one dated 900
  // leaves it at 990. Without the cap, one far-future time would make later subscriptions skip
  // real messages.
  progress.since = std::max(progress.since, std::min(at, now + 60));
}

// Each part is checked by itself: a missing or mistyped `since` stays at `now` while the ids are
// still taken, and entries that are not strings are dropped.
BuzzProgress buzz_stored_progress(const OrderedJson& stored, std::string_view identity, std::uint64_t now) {
  BuzzProgress out{.seen = {}, .since = now};
  if (!stored.is_object() || !stored.contains("identity") || !stored["identity"].is_string() ||
      stored["identity"].get<std::string>() != identity)
    return out;
  if (stored.contains("seen") && stored["seen"].is_array())
    for (const OrderedJson& id : stored["seen"])
      if (id.is_string()) out.seen.push_back(id.get<std::string>());
  if (stored.contains("since") && stored["since"].is_number_unsigned()) out.since = stored["since"].get<std::uint64_t>();
  return out;
}

OrderedJson buzz_state_json(const BuzzProgress& progress, std::string_view identity) {
  OrderedJson out = OrderedJson::object();
  out["identity"] = std::string(identity);
  out["since"] = progress.since;
  out["seen"] = progress.seen;
  return out;
}

OrderedJson buzz_room_subscription(std::size_t index, std::string_view room, std::uint64_t since) {
  OrderedJson filter = OrderedJson::object();
  filter["kinds"] = OrderedJson::array({9, 40002});
  filter["#h"] = OrderedJson::array({std::string(room)});
  // Steps back one second so that events sharing the last one's second are asked for again; the
  // seen list removes the repeats. Zero is kept, as 0 - 1 would wrap to the largest unsigned
  // value.
  filter["since"] = since == 0 ? 0 : since - 1;
  OrderedJson out = OrderedJson::array();
  out.push_back("REQ");
  out.push_back(fmt::format("room-{}", index));
  out.push_back(std::move(filter));
  return out;
}

Task<Result<void>> run_buzz(TransportPass& pass) {
  // The socket's reads and writes all complete on this strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, attempt(pass));
}

// The stop rule compares the start of the failure text with kBuzzBadKey, so the message of the key
// check has to begin with that constant to match.
RunnerFrame buzz_frame() {
  return RunnerFrame{.failure_log = "Buzz channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kBuzzBadKey}}};
}

// Runner and sender go in under the same id; the sender is added only once the runner was
// accepted.
Result<void> add_buzz_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("buzz", framed_runner(buzz_frame(), run_buzz)); !r) return r;
  return state.senders.add("buzz", std::make_shared<TextSender<&buzz_deliver>>());
}

}  // namespace qv::channels::buzz
