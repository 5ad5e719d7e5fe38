/*
 * Opens a logged-in socket to a Buzz relay and works out which rooms the bot serves. The settings
 * give a WebSocket address and an optional attestation tag; buzz_connect answers the relay's
 * challenge with them and hands the socket to its caller, from whom buzz_query and buzz_relay_info
 * borrow it. Frames are read through buzz_ws_read, which yields a value, a skip or an error, and
 * each loop holds one fixed deadline so that skipped frames cannot prolong a wait. Room discovery
 * fetches the relay's public key first, because that key decides which member lists count.
 */
#include "app/channels/buzz/buzz.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/channels/net/http_call.h"
#include "app/channels/probes/agent_probes.h"
#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels::buzz {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the relay's own wording when it is quoted in a login error.
constexpr std::size_t kReasonChars = 160;

bool iequal(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// An array whose first element is a string: the frame's name; empty otherwise.
std::string frame_name(const OrderedJson& frame) {
  if (!frame.is_array() || frame.empty() || !frame[0].is_string()) return {};
  return frame[0].get<std::string>();
}

// Expects a frame that frame_name has already accepted as an array; the size test keeps the index
// in range for short frames.
std::string text_or(const OrderedJson& frame, std::size_t at, std::string fallback) {
  if (frame.size() > at && frame[at].is_string()) return frame[at].get<std::string>();
  return fallback;
}

Task<Result<void>> send_frame(ChannelSocket& socket, const OrderedJson& frame) {
  // A named local stays in the coroutine frame until the send has finished, so the text outlives
  // the suspended call.
  const std::string text = frame.dump();
  co_return co_await socket.send_text(text);
}

// Accepts lower-case digits only, so relay_key lower-cases the published key before testing it.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The relay's information document: NIP-11 over http(s) at the socket's address.
Task<Result<std::string>> relay_key(const std::string& relay, std::chrono::milliseconds limit) {
  http::HttpRequest request{.method = "GET", .url = relay_http_url(relay)};
  request.headers.push_back({"Accept", "application/nostr+json"});
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not read the Buzz relay information.");
  const OrderedJson document = parse_ordered_json_or_discarded(answer->body);
  if (document.is_discarded()) co_return fail("The Buzz relay information is not JSON. Enter the Room IDs instead.");
  // Stays empty when "self" is missing or not a string, so absent and malformed keys both end in
  // the one error below.
  std::string key;
  if (document.is_object() && document.contains("self") && document["self"].is_string())
    key = to_lower(document["self"].get<std::string>());
  if (!is_hex64(key))
    co_return fail("This relay does not publish its key, so rooms cannot be discovered. Enter the Room IDs instead.");
  co_return key;
}

}  // namespace

Result<std::string> buzz_relay_url(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Relay URL.");
  std::string address = *url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.starts_with("https://")) address = "wss://" + address.substr(8);
  else if (address.starts_with("http://")) address = "ws://" + address.substr(7);
  const std::size_t prefix = address.starts_with("wss://") ? 6 : address.starts_with("ws://") ? 5 : 0;
  if (prefix == 0 || address.size() == prefix) return fail("Enter the Relay URL starting with wss:// or https://.");
  return address;
}

Result<std::optional<OrderedJson>> buzz_owner_tag(const ChannelSettings& settings) {
  auto text = config_text(settings, "auth_tag");
  // A missing setting is a success holding no tag, which buzz_connect tells apart from a malformed
  // one, an error.
  if (!text) return std::optional<OrderedJson>();
  OrderedJson tag = parse_ordered_json_or_discarded(*text);
  if (tag.is_discarded()) return fail("The Owner attestation is not valid JSON.");
  // The size is tested before tag[0] is read. This checks the shape alone: four strings, the first
  // being "auth".
  const bool shaped = tag.is_array() && tag.size() == 4 &&
                      std::all_of(tag.begin(), tag.end(), [](const OrderedJson& v) { return v.is_string(); }) &&
                      tag[0] == "auth";
  if (!shaped)
    return fail("The Owner attestation must be [\"auth\",\"<pubkey>\",\"<conditions>\",\"<signature>\"].");
  return std::optional<OrderedJson>(std::move(tag));
}

// The deadline is a point in time, not a duration, so a caller can loop over skipped frames
// without restarting the clock. Binary frames and text that is not JSON come back as an empty
// optional; a failed read is an error that ends the caller's loop.
Task<Result<std::optional<OrderedJson>>> buzz_ws_read(ChannelSocket& socket, Clock::time_point deadline) {
  auto message = co_await socket.read(deadline);
  if (!message) {
    // The socket remembers why its last read ended, which separates a silent relay from a closed
    // connection.
    switch (socket.last_end()) {
      case ChannelSocket::ReadEnd::timed_out:
        co_return fail("The Buzz relay stopped answering.");
      case ChannelSocket::ReadEnd::closed:
        co_return fail("The Buzz relay closed the connection.");
      default:
        co_return fail(fmt::format("Buzz WebSocket error: {}", message.error().message));
    }
  }
  if (!message->text) co_return std::optional<OrderedJson>();
  OrderedJson value = parse_ordered_json_or_discarded(message->data);
  if (value.is_discarded()) co_return std::optional<OrderedJson>();
  co_return std::optional<OrderedJson>(std::move(value));
}

Task<Result<std::unique_ptr<ChannelSocket>>> buzz_connect(ChannelSettings settings, nostr::SecretKey key, BuzzLimits limits) {
  // Both settings are checked before the socket is opened, so a bad value fails without any
  // network traffic.
  auto relay = buzz_relay_url(settings);
  if (!relay) co_return std::move(relay).error();
  auto owner = buzz_owner_tag(settings);
  if (!owner) co_return std::move(owner).error();
  auto opened = co_await ChannelSocket::connect(*relay, limits.login);
  if (!opened) co_return fail(http::unreachable("Could not reach this Buzz relay."));
  std::unique_ptr<ChannelSocket> socket = std::move(*opened);
  // The clock starts after connecting, which was given limits.login of its own. With the default
  // of 20 seconds, the challenge and the answer share another 20 seconds.
  const auto deadline = Clock::now() + limits.login;

  std::string challenge;
  for (;;) {
    auto frame = co_await buzz_ws_read(*socket, deadline);
    if (!frame) co_return std::move(frame).error();
    // The outer Result carries a read error and the inner optional a frame to skip, hence the
    // double dereference to reach the JSON. Anything the relay sends before its challenge is
    // ignored.
    if (!*frame || frame_name(**frame) != "AUTH") continue;
    if ((*frame)->size() < 2 || !(**frame)[1].is_string()) co_return fail("The Buzz relay sent an empty challenge.");
    challenge = (**frame)[1].get<std::string>();
    break;
  }

  OrderedJson tags = OrderedJson::array();
  // The tag carries the normalized address, the same one the socket was opened with, rather than
  // the text of the setting.
  tags.push_back(OrderedJson::array({"relay", *relay}));
  tags.push_back(OrderedJson::array({"challenge", challenge}));
  // The attestation has to join the tags before signing, since a Nostr event's id and signature
  // cover its tags.
  if (*owner) tags.push_back(**owner);
  auto login = nostr::buzz_sign_event(key, 22242, tags, "", now_unix_ms() / 1000);
  if (!login) co_return std::move(login).error();
  // Copied out before the event is moved into the answer; the loop below needs it to recognize the
  // relay's reply.
  const std::string login_id = (*login)["id"].get<std::string>();
  OrderedJson answer = OrderedJson::array();
  answer.push_back("AUTH");
  answer.push_back(std::move(*login));
  if (auto sent = co_await send_frame(*socket, answer); !sent) co_return std::move(sent).error();

  for (;;) {
    auto frame = co_await buzz_ws_read(*socket, deadline);
    if (!frame) co_return std::move(frame).error();
    if (!*frame) continue;
    const OrderedJson& value = **frame;
    const std::string name = frame_name(value);
    if (name == "NOTICE" || name == "CLOSED") {
      // The text comes last in both kinds of frame, at index 1 in a NOTICE and index 2 in a
      // CLOSED, so back() serves both. A name was found, so the array is not empty.
      const std::string reason = value.back().is_string() ? value.back().get<std::string>() : "relay notice";
      co_return fail(fmt::format("Buzz authentication failed: {}", cut_chars(reason, kReasonChars)));
    }
    // An OK names the event it answers; one for a different id says nothing about this login.
    if (name != "OK" || value.size() < 2 || !value[1].is_string() || value[1] != login_id) continue;
    // Ownership passes to the caller here. On the error returns the unique_ptr destroys the socket
    // instead.
    if (value.size() > 2 && value[2] == true) co_return std::move(socket);
    const std::string reason = cut_chars(text_or(value, 3, "not allowed"), kReasonChars);
    // Derived only for the error text, so that the user can pass the key on to the workspace
    // owner.
    auto pubkey = nostr::buzz_public_key_hex(key);
    if (!pubkey) co_return std::move(pubkey).error();
    co_return fail(fmt::format(
        "The Buzz relay refused this bot key ({}). Ask the workspace owner to add public key {} as a member.", reason,
        *pubkey));
  }
}

// Sends a REQ and collects the EVENT frames that carry this subscription's name until EOSE
// arrives. The limit covers the whole exchange, not each frame, and on a timeout or refusal the
// events gathered so far are dropped with the error.
Task<Result<std::vector<OrderedJson>>> buzz_query(ChannelSocket& socket, std::string subscription, OrderedJson filter,
                                                  std::chrono::milliseconds limit) {
  OrderedJson request = OrderedJson::array();
  request.push_back("REQ");
  request.push_back(subscription);
  request.push_back(std::move(filter));
  if (auto sent = co_await send_frame(socket, request); !sent) co_return std::move(sent).error();
  const auto deadline = Clock::now() + limit;
  std::vector<OrderedJson> events;
  for (;;) {
    auto frame = co_await buzz_ws_read(socket, deadline);
    if (!frame) co_return std::move(frame).error();
    if (!*frame) continue;
    const OrderedJson& value = **frame;
    const std::string name = frame_name(value);
    // An empty name also covers frames that are not arrays, so the indexing after it is valid.
    // Frames of other subscriptions are passed over.
    if (name.empty() || value.size() < 2 || !value[1].is_string() || value[1] != subscription) continue;
    if (name == "EVENT" && value.size() > 2) {
      events.push_back(value[2]);
    } else if (name == "EOSE") {
      // Without a CLOSE the relay would keep the subscription open and send new matches on a
      // socket the caller goes on using. After a CLOSED frame none is needed, as the relay has
      // ended it already.
      OrderedJson close = OrderedJson::array();
      close.push_back("CLOSE");
      close.push_back(subscription);
      if (auto sent = co_await send_frame(socket, close); !sent) co_return std::move(sent).error();
      co_return std::move(events);
    } else if (name == "CLOSED") {
      co_return fail(fmt::format("Buzz refused a query: {}", text_or(value, 2, "closed")));
    }
  }
}

std::vector<std::string> buzz_room_list(std::string_view text) {
  std::vector<std::string> rooms;
  std::string piece;
  // Empty pieces are dropped, so "A1, b2" gives "a1" at the comma, nothing at the space and "b2"
  // from the call after the loop. Order and duplicates are kept.
  const auto take = [&] {
    std::string room = to_lower(trim(piece));
    if (!room.empty()) rooms.push_back(std::move(room));
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\n') take();
    else piece.push_back(c);
  }
  take();
  return rooms;
}

std::vector<std::string> buzz_member_rooms(const std::vector<OrderedJson>& events, std::string_view relay_key,
                                           std::string_view bot_pubkey) {
  std::vector<std::string> rooms;
  for (const OrderedJson& event : events) {
    // Kind and author repeat the query's filter, so an event the relay sends outside that filter
    // is not counted. Both tests are cheap and come before the signature check.
    if (!event.is_object() || !event.contains("kind") || !event["kind"].is_number_unsigned() ||
        event["kind"].get<std::uint64_t>() != 39002)
      continue;
    if (!event.contains("pubkey") || !event["pubkey"].is_string() ||
        !iequal(event["pubkey"].get<std::string>(), relay_key))
      continue;
    if (!nostr::buzz_verify_event(event)) continue;
    const OrderedJson& tags = event["tags"];
    if (!tags.is_array()) continue;
    // A member tag has the key at index 1 and the role at index 3, so shorter tags cannot match.
    // The role is trimmed and compared without regard to case: " Bot" counts.
    const bool member = std::any_of(tags.begin(), tags.end(), [&](const OrderedJson& tag) {
      return tag.is_array() && tag.size() >= 4 && tag[0] == "p" && tag[1].is_string() &&
             iequal(tag[1].get<std::string>(), bot_pubkey) && tag[3].is_string() &&
             iequal(trim(tag[3].get<std::string>()), "bot");
    });
    if (!member) continue;
    // The first "d" tag names the room. If it has no string value the event is skipped, even when
    // another "d" tag follows.
    const auto d = std::find_if(tags.begin(), tags.end(), [](const OrderedJson& tag) {
      return tag.is_array() && !tag.empty() && tag[0] == "d";
    });
    if (d == tags.end() || d->size() < 2 || !(*d)[1].is_string()) continue;
    std::string room = to_lower(trim((*d)[1].get<std::string>()));
    if (!room.empty()) rooms.push_back(std::move(room));
  }
  return rooms;
}

Task<Result<std::vector<std::string>>> buzz_relay_info(ChannelSocket& socket, std::string bot_pubkey,
                                                       ChannelSettings settings, BuzzLimits limits) {
  if (auto written = config_text(settings, "rooms")) {
    // A setting such as " , " names no room and falls through to discovery. Rooms written by hand
    // are returned without asking the relay whether the bot belongs to them.
    std::vector<std::string> rooms = buzz_room_list(*written);
    if (!rooms.empty()) co_return rooms;
  }
  auto relay = buzz_relay_url(settings);
  if (!relay) co_return std::move(relay).error();
  auto key = co_await relay_key(*relay, limits.information);
  if (!key) co_return std::move(key).error();
  OrderedJson filter = OrderedJson::object();
  filter["kinds"] = OrderedJson::array({39002});
  filter["authors"] = OrderedJson::array({*key});
  // Narrows the answer to lists that mention the bot in any role; buzz_member_rooms then keeps
  // those with the bot role.
  filter["#p"] = OrderedJson::array({bot_pubkey});
  filter["limit"] = 1000;
  auto events = co_await buzz_query(socket, "rooms", std::move(filter), limits.query);
  if (!events) co_return std::move(events).error();
  std::vector<std::string> rooms = buzz_member_rooms(*events, *key, bot_pubkey);
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(rooms.begin(), rooms.end());
  rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
  if (rooms.empty())
    co_return fail(fmt::format(
        "This bot has no room yet. A room owner runs: buzz channels add-member --channel <ROOM> --pubkey {} --role bot",
        bot_pubkey));
  co_return rooms;
}

Task<Result<void>> check_buzz_settings(ChannelSettings settings, BuzzLimits limits) {
  // The key is parsed and its public half derived before connecting, so a mistyped key fails
  // without reaching the relay.
  auto secret = required_secret(settings, "key");
  if (!secret) co_return std::move(secret).error();
  auto key = nostr::buzz_private_key(*secret);
  if (!key) co_return std::move(key).error();
  auto pubkey = nostr::buzz_public_key_hex(*key);
  if (!pubkey) co_return std::move(pubkey).error();
  auto socket = co_await buzz_connect(settings, *key, limits);
  if (!socket) co_return std::move(socket).error();
  auto rooms = co_await buzz_relay_info(**socket, *pubkey, settings, limits);
  // The result of the room lookup is looked at only after closing, so that a failed lookup does
  // not skip the close.
  co_await (*socket)->close();
  if (!rooms) co_return std::move(rooms).error();
  co_return ok();
}

}  // namespace qv::channels::buzz
