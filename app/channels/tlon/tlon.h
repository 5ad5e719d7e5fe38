#pragma once
// Tlon direct messages through the user's own Urbit ship: the login with the ship's +code,
// the Eyre channel (actions as JSON PUTs, events on a server-sent event stream), DM posts as
// pokes of the chat app, and the reading of the ship's events and rich text. Only DMs between
// ships are read or written, never group channels.
//
// Thread safety: a session belongs to one task at a time; the set of answered DM invitations
// is kept in the channel state under its own lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::tlon {

// A failure, and whether only the person can fix it (a bad URL, login code or ship setting),
// so that the connection stops instead of trying again.
struct TlonError : Error {
  explicit TlonError(std::string message, bool lasting = false) : Error(std::move(message)), lasting(lasting) {}
  TlonError(const Error& error) : Error(error) {}  // NOLINT: any plain failure is worth a retry
  bool lasting = false;
};

struct TlonSession {
  std::optional<std::uint64_t> last_event_id;
  std::string url;     // as entered, trimmed, without trailing "/"
  std::string cookie;  // "urbauth-~ship=value", sent back as it came
  std::string ship;    // "~name"
  std::optional<std::string> channel_id;
  std::uint64_t next_action_id = 0;  // starts at the login time in Unix milliseconds
};

// "~name" for 1 to 64 of a-z and "-", neither first nor last "-", after trimming and dropping
// leading "~"; none otherwise.
std::optional<std::string> tlon_ship_name(std::string_view text);
// "{unix seconds}-quonvelli-{12 hex digits}".
std::string tlon_channel_id(std::uint64_t unix_seconds);
// The Urbit date of Unix milliseconds, in dotted decimal groups of three.
std::string tlon_post_time(std::uint64_t unix_ms);
// The verses of one reply chunk: a verse per paragraph, a break between its lines.
OrderedJson tlon_paragraph_verses(std::string_view chunk);

// `now_ms` is the program clock in Unix milliseconds.
Task<Result<TlonSession, TlonError>> tlon_login(ChannelSettings settings, std::uint64_t now_ms);
// A failure carries the ship's HTTP status; an ended session never stands for the request.
Task<Result<void, SendError>> tlon_channel_request(const TlonSession& session, OrderedJson actions);
OrderedJson tlon_subscribe_action(TlonSession& session);
OrderedJson tlon_ack_action(TlonSession& session, std::uint64_t event_id);
// The poke's action id.
Task<Result<std::uint64_t, SendError>> tlon_poke(TlonSession& session, std::string app, std::string mark,
                                                 OrderedJson json);
// Posts the text to the ship as DMs, answering the DM invitation first once per channel state.
// A recipient that is no ship name refuses for good.
Task<SendResult> tlon_send(ChannelsState& state, TlonSession& session, std::string target, std::string text,
                           std::function<std::uint64_t()> now_ms);
// Deletes the session's channel; the outcome does not matter.
Task<void> tlon_close_channel(const TlonSession& session, std::uint64_t now_ms);
// Login, a fresh channel, the send, and the channel deleted again.
Task<SendResult> tlon_deliver(ChannelsState& state, ChannelSettings settings, std::string target, std::string text);
// The settings check on save: the login.
Task<Result<void>> check_tlon_login(ChannelSettings settings);

struct TlonEvent {
  std::optional<std::uint64_t> id;
  std::string data;
};
// Appends a chunk (without carriage returns) and cuts off every complete event.
Result<std::vector<TlonEvent>> tlon_event_stream_read(std::string& buffer, std::string_view chunk);

struct TlonPost {
  std::string id;
  std::string peer;  // "~name"
  std::string text;
};
// A DM post of another ship in a chat update; none for anything else.
std::optional<TlonPost> tlon_parse_post(const OrderedJson& update, std::string_view our_ship);
// The plain text of a story of verses.
std::string tlon_story_text(const OrderedJson& story);

inline constexpr std::size_t kTlonSeenKept = 300;
// The "seen" list of the connection's state; empty when it has none.
Result<std::vector<std::string>> tlon_load_state(ChannelsState& state, std::string_view connection_id);
// Records the post as handled ({"seen": […]}, the newest 300) and drops its stored reply.
Result<void> tlon_mark_delivered(ChannelsState& state, std::string_view connection_id, std::vector<std::string>& seen,
                                 const std::string& post_id);

// The connection loop of a Tlon connection.
Task<void> run_tlon(RunnerContext context);
// Enters Tlon's runner, its sender and its settings check.
Result<void> add_tlon_channel(ChannelsState& state);

}  // namespace qv::channels::tlon
