/*
 * Connects a bot account to a Mattermost server: messages come in over a WebSocket, replies go out
 * as REST posts. A run checks the token over REST, opens the socket, sends the token as its first
 * request and then loops over pings, replies to its requests and events. An event that is a direct
 * message from someone else gets a full turn before the loop reads on, and the reply is handed to
 * the connection's outbox. The sender registered at the end posts text with nothing but the
 * connection's settings.
 */
#include "app/channels/mattermost/mattermost.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/channels/common/connect.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/reply_turn.h"
#include "app/channels/waiting_replies.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::mattermost {

namespace {

using namespace std::chrono_literals;

// Bounds each step on its own (the account check, the socket's opening and each post), not the
// whole run.
constexpr std::chrono::seconds kRunLimit{30};
// The socket is asked for a sign of life this often, and given up when nothing at all (a
// frame, a ping or a pong) came for the silence limit.
constexpr std::chrono::seconds kPingEvery{30};
constexpr std::chrono::seconds kSilence{90};
constexpr std::string_view kUrlShape = "Enter the Server URL starting with http:// or https://, without /api/v4.";

}  // namespace

std::string mattermost_api_base(std::string_view url) {
  // Loops because cutting the suffix can uncover another slash or suffix: "host//api/v4/" loses
  // its last slash, then the 7 characters of "/api/v4", then the slash left over, and ends as
  // "host".
  std::string base = trim(url);
  for (;;) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.ends_with("/api/v4")) return base;
    base.resize(base.size() - 7);
  }
}

Task<Result<MattermostBot>> mattermost_me(std::string server, std::string token, std::chrono::milliseconds limit) {
  http::HttpRequest request{.method = "GET", .url = server + "/api/v4/users/me"};
  request.headers = {{"Authorization", "Bearer " + token}};
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach this Mattermost server.", answer));
  // On this call both codes mean the token is refused, and the fixed sentence is what makes the
  // runner stop.
  if (answer->status == 401 || answer->status == 403) co_return fail(std::string(kMattermostTokenRejected));
  if (!http_success(answer->status))
    co_return fail(
        fmt::format("Mattermost answered /users/me with HTTP {}. Check the Server URL and try again.", answer->status));
  const Json me = parse_json_or_discarded(answer->body);
  if (me.is_discarded()) co_return fail("Mattermost returned invalid JSON.");
  auto id = optional_string_member(me, "id");
  // The id is required because mattermost_parse_event recognises the bot's own posts by it. A
  // missing username just falls back to "bot".
  if (!id || id->empty()) co_return fail("Mattermost did not return the bot account details.");
  co_return MattermostBot{*id, optional_string_member(me, "username").value_or("bot")};
}

// Turns one socket event into a message to answer, or none. Malformed input gives none as well, so
// a bad event is passed over and does not end the run.
std::optional<InboundMessage> mattermost_parse_event(const Json& event, std::string_view bot_id) {
  if (optional_string_member(event, "event") != "posted") return std::nullopt;
  const Json& data = json_member(event, "data");
  // Channel type "D" is a direct message; posts in channels and group chats are left alone.
  if (!data.is_object() || optional_string_member(data, "channel_type") != "D") return std::nullopt;
  auto post_text = optional_string_member(data, "post");
  if (!post_text) return std::nullopt;
  // The post arrives as JSON text inside the JSON event, so it has to be parsed a second time.
  const Json post = parse_json_or_discarded(*post_text);
  if (!post.is_object()) return std::nullopt;
  // Ordinary posts have an empty type; the server's own notices, such as someone joining, carry
  // one.
  if (auto type = optional_string_member(post, "type"); type && !type->empty()) return std::nullopt;
  auto user = optional_string_member(post, "user_id");
  // The bot's own replies come back as events too, and answering them would make it talk to
  // itself.
  if (!user || *user == bot_id) return std::nullopt;
  auto message = optional_string_member(post, "message");
  if (!message || trim(*message).empty()) return std::nullopt;
  auto channel = optional_string_member(post, "channel_id");
  if (!channel) return std::nullopt;
  auto name = optional_string_member(data, "sender_name");
  InboundMessage out;
  out.sender_id = *user;
  // A missing or blank display name is replaced by the user id, so the sender always has a name.
  out.sender_name = name && !trim(*name).empty() ? *name : *user;
  out.chat_key = *channel;
  out.text = trim(*message);
  return out;
}

Task<SendResult> mattermost_send(std::string server, std::string token, std::string channel_id, std::string text) {
  // Pieces are posted one after another and the first failure ends the send, so the pieces before
  // it are already in the channel. The error is built through the failed piece.
  for (ReplyPiece& piece : reply_pieces(text, kMattermostPieceChars)) {
    OrderedJson body = OrderedJson::object();
    body["channel_id"] = channel_id;
    body["message"] = std::move(piece.text);
    // Asks the server not to let an @name inside the reply notify people.
    body["props"] = OrderedJson{{"disable_mentions", true}};
    http::HttpRequest request{.method = "POST", .url = server + "/api/v4/posts"};
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.total_timeout = kRunLimit;
    auto answer = co_await http_call(std::move(request));
    if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach this Mattermost server.", answer)));
    if (!http_success(answer->status)) co_return piece.failed(mattermost_post_refusal(answer->status));
  }
  co_return SendResult();
}

SendError mattermost_post_refusal(int status) {
  // Only a 401 blames the token here, whereas the account check reads a 403 that way too. A 403 on
  // a post can concern just the channel, so it gets the general sentence with its status.
  if (status == 401) return SendError(fail(std::string(kMattermostTokenRejected)), status, false);
  return SendError(fail(fmt::format("Mattermost refused the reply (HTTP {}).", status)), status);
}

Task<Result<void>> run_mattermost(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto server = mattermost_settings(pass.settings);
  if (!server) co_return std::move(server).error();
  auto token = required_secret(pass.settings, "token");
  if (!token) co_return std::move(token).error();
  // Checked over REST before the socket opens, so a wrong address or token fails with a clear
  // sentence. The result also supplies the bot id that the event filter needs.
  auto bot = co_await mattermost_me(*server, *token, kRunLimit);
  if (!bot) co_return std::move(bot).error();

  std::string ws_url;
  if (server->starts_with("https://")) ws_url = "wss://" + server->substr(8);
  else if (server->starts_with("http://")) ws_url = "ws://" + server->substr(7);
  else co_return fail(std::string(kUrlShape));
  ws_url += "/api/v4/websocket";
  auto opened = co_await ws_connect(std::move(ws_url), kRunLimit);
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<ChannelSocket> socket(std::move(*opened));
  SocketInbox inbox(socket, co_await asio::this_coro::executor);
  OrderedJson challenge = OrderedJson::object();
  // Number 1 belongs to the challenge, and the reply handling below relies on that. Pings raise
  // the counter before using it, so they start at 2.
  challenge["seq"] = 1;
  challenge["action"] = "authentication_challenge";
  challenge["data"] = OrderedJson{{"token", *token}};
  auto sent = co_await ws_send_text(*socket, challenge);
  if (!sent) co_return sent;

  bool authenticated = false;
  std::uint64_t seq = 1;
  auto heard = channel_steady(state);
  auto next_ping = heard + kPingEvery;
  for (;;) {
    // Pings and pongs do not arrive as messages, so the inbox is asked about them separately; they
    // count as a sign of life too.
    if (inbox.control_arrived()) heard = channel_steady(state);
    const auto now = channel_steady(state);
    // Tested before the ping. If nothing is heard after second 0, pings go out at 30 and 60, and
    // at 90 the run ends instead of sending a third.
    if (now - heard >= kSilence) co_return fail("No answer from Mattermost in 90 seconds; reconnecting.");
    if (now >= next_ping) {
      // The server answers its "ping" action with a reply to the same seq.
      OrderedJson ping = OrderedJson::object();
      ping["seq"] = ++seq;
      ping["action"] = "ping";
      if (auto pinged = co_await ws_send_text(*socket, ping); !pinged) co_return pinged;
      next_ping = now + kPingEvery;
      // Sending may have taken time, so the clock is read again before the next wait is worked
      // out.
      continue;
    }
    // Waits until the nearer deadline: last heard at 0 with a ping due at 60 means waiting until
    // 60, not 90.
    const auto until = std::min(next_ping, heard + kSilence);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // Less than a millisecond left would round down to 0, so the wait is at least 1 ms.
    auto incoming = co_await inbox.next(state, std::max(wait, std::chrono::milliseconds(1)));
    // Neither a message nor an error came, so the loop goes back to its deadlines.
    if (!incoming) continue;
    if (!*incoming) {
      if (socket->last_end() == ChannelSocket::ReadEnd::closed) co_return fail("Mattermost closed the connection.");
      co_return fail(fmt::format("Mattermost WebSocket error: {}", incoming->error().message));
    }
    // Any message counts as a sign of life, even one that is skipped below.
    heard = channel_steady(state);
    const ChannelSocket::Message& message = **incoming;
    if (!message.text) continue;
    const Json frame = parse_json_or_discarded(message.data);
    if (!frame.is_object()) continue;
    // Replies to this side's own requests carry seq_reply; everything else is treated as an event.
    if (frame.contains("seq_reply")) {
      const auto reply_to = json_u64(frame["seq_reply"]);
      const std::string status = optional_string_member(frame, "status").value_or("");
      // Only the answer to the challenge decides on the token; any later failed reply, even
      // one that names the challenge again, is the server's trouble with that one request.
      if (!authenticated && reply_to == 1u) {
        // Any status but "OK", a missing one included, counts as a refused token, and that
        // sentence stops the runner.
        if (status != "OK") co_return fail(std::string(kMattermostTokenRejected));
        authenticated = true;
        mark_connected(state, pass.connection.id);
        append_app_log(fmt::format("Mattermost connected as @{}", bot->username));
      } else if (status != "OK") {
        append_app_log(fmt::format("Mattermost refused request {} ({}); the connection stays up.",
                                   reply_to ? std::to_string(*reply_to) : std::string("?"), status));
      }
      continue;
    }
    auto inbound = mattermost_parse_event(frame, bot->id);
    if (!inbound) continue;
    // The turn runs inside the loop, so messages are answered one at a time and no ping goes out
    // meanwhile.
    auto reply = co_await handle_channel_message(state, pass.connection, std::move(*inbound));
    if (!reply) co_return std::move(reply).error();
    if (*reply) {
      // Kept in the outbox like every reply of the connection: one the server refuses for its
      // token waits for it, the token's sentence showing, while the socket stays open.
      auto queued = co_await queue_reply(state, pass.connection.id, (*reply)->target, (*reply)->text);
      // A dropped reply ends the run, and so does any stated reason other than the refused token;
      // that reason becomes the run's error.
      if (queued.fate == QueuedReply::Fate::dropped ||
          (!queued.why.empty() && queued.why != kMattermostTokenRejected))
        co_return fail(std::move(queued.why));
    }
    // A long turn is no silence: the wait starts again once the loop reads again.
    heard = channel_steady(state);
  }
}

RunnerFrame mattermost_frame() {
  // Matches by prefix, so a sentence that adds detail after the token refusal stops the runner as
  // well.
  return RunnerFrame{.failure_log = "Mattermost channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kMattermostTokenRejected}}};
}

namespace {

Task<SendResult> send_reply(ChannelSettings settings, std::string channel, std::string text) {
  auto url = config_text(settings, "url");
  if (!url) co_return fail("Enter the Server URL.");
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  // Normalises the address on each send, so a saved URL that still ends in "/api/v4" does not get
  // that path twice.
  co_return co_await mattermost_send(mattermost_api_base(*url), *token, std::move(channel), std::move(text));
}

class MattermostTraits final : public ChannelTraits {
 public:
  // Checks that both settings are present before a message is sent, and changes the caller's
  // settings: the URL is written back without its trailing slashes. An "/api/v4" suffix stays for
  // send_reply to cut.
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    ASSIGN_OR_RETURN(auto url, required_config(settings, "url", "Enter the Server URL."));
    settings.config["url"] = without_trailing_slashes(url);
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> mattermost_traits() { return std::make_shared<MattermostTraits>(); }

// Registers traits, runner and sender in that order and stops at the first one that fails. The
// sender takes no state, since send_reply gets all it needs from the settings passed with each
// call.
Result<void> add_mattermost_channel(ChannelsState& state) {
  if (auto r = state.traits.add("mattermost", mattermost_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("mattermost", framed_runner(mattermost_frame(), run_mattermost)); !r)
    return r;
  return state.senders.add("mattermost", std::make_shared<TextSender<&send_reply>>());
}

}  // namespace qv::channels::mattermost
