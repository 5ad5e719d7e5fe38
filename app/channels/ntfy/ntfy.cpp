/*
 * Runs a connection to one ntfy topic in both directions. run_ntfy loads the saved cursor, opens
 * the streaming request and races the transport that fills a BodyFeed against Session::read, which
 * empties it, cuts it into lines and passes the messages among them to Session::answer. That step
 * asks the gate for a reply, publishes it with ntfy_send and then saves the new cursor, one
 * message at a time and in stream order. A run ends with an error even when the stream merely
 * closed. The error texts matter too, because ntfy_frame picks out two of them.
 */
#include "app/channels/ntfy/ntfy.h"

#include <fmt/format.h>

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/body_feed.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/outbox.h"
#include "app/channels/web/open_probes.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::ntfy {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnreachable = "Could not reach the ntfy server.";

// The server is joined as it stands, so a slash at its end would be doubled. The topic is encoded
// because it forms one path segment, to which run_ntfy appends "/json".
std::string topic_url(const web::NtfySettings& ntfy) {
  return fmt::format("{}/{}", ntfy.server, http::percent_encode(ntfy.topic));
}

// The cursor the stored state names; the first start takes what is published from now on.
std::string since_of(const OrderedJson& state, std::int64_t now_s) {
  const OrderedJson* since = nullptr;
  if (state.is_object())
    if (auto it = state.find("since"); it != state.end()) since = &*it;
  return ntfy_start_since(since != nullptr ? *since : OrderedJson(), now_s);
}

// Returns the two shared constants unchanged, since ntfy_frame tests for exactly these texts;
// adding the status to them would stop the match.
std::string subscribe_refusal(int status) {
  if (status == 401 || status == 403) return std::string(kNtfyTokenRejected);
  if (status == 404) return std::string(kNtfyTopicMissing);
  return fmt::format("ntfy {} while subscribing to the topic.", status);
}

struct Session {
  TransportPass& pass;
  web::NtfySettings ntfy;
  std::string since;

  // One message: the gate and the reply, then the cursor. A failure ends the run before the
  // cursor moves, so the next subscription brings the message again. The reply is kept in the
  // outbox under the message's id meanwhile: the message's next delivery sends what of it did
  // not go, with no second turn.
  Task<Result<void>> answer(NtfyMessage message) {
    ChannelsState& state = pass.state;
    const std::string id = pass.connection.id;
    // An event without an id can serve neither as a cursor nor as an outbox key. It takes the
    // plain gate path, keeps nothing after a failed send and leaves the saved cursor where it was.
    const bool keyed = !message.id.empty();
    InboundMessage inbound = ntfy_inbound_message(pass.settings, ntfy.topic, message.text);
    GateOutcome reply;
    if (keyed)
      reply = co_await kept_reply(state, pass.connection, message.id, std::move(inbound), GateFailed::retry);
    else
      reply = co_await handle_channel_message(state, pass.connection, std::move(inbound));
    if (!reply) co_return std::move(reply).error();
    // An empty outcome means there is nothing to publish; a message with an id still counts as
    // handled and moves the cursor.
    if (*reply) {
      auto sent = co_await ntfy_send(pass.settings, (*reply)->text);
      if (!sent) {
        if (keyed) co_await keep_undelivered_rest(state, "ntfy", id, message.id, (*reply)->text, sent.error());
        co_return std::move(sent).error();
      }
    }
    if (!keyed) co_return ok();
    since = message.id;
    OrderedJson saved = OrderedJson::object();
    saved["since"] = since;
    // The cursor is saved before the row is deleted. The other way round, a failed save would
    // bring the message back with its stored reply gone, and a second turn would run. The lambda
    // borrows locals of this coroutine, which live on because the call is awaited.
    auto settle = [&state, &id, &saved, &message]() -> Result<void> {
      if (auto written = save_connection_state(state.store, id, saved); !written) return written;
      return outbox_delete(state.store, id, message.id);
    };
    co_return co_await run_blocking_on(state.runtime(), std::move(settle));
  }

  Task<Result<void>> read(std::shared_ptr<BodyFeed> feed) {
    std::string buffer;
    bool connected = false;
    for (;;) {
      BodyFeed::Taken taken = feed->take();
      // The status is tested before the bytes are used, so the body of an error or redirect answer
      // is not parsed as events.
      if (taken.status != 0 && taken.status >= 300) co_return fail(subscribe_refusal(taken.status));
      if (taken.status != 0 && !connected) {
        connected = true;
        mark_connected(pass.state, pass.connection.id);
      }
      buffer += taken.bytes;
      // The limit is checked before the buffer is split, so it covers all the bytes held, not just
      // an unfinished line.
      if (taken.oversized || buffer.size() > kNtfyLineBytes)
        co_return fail("The ntfy server sent an event over the safety limit.");
      // With "A\nB\nC" in the buffer, A and B are handled in turn and C stays until its line feed
      // arrives. Each line is copied out first, because the erase would invalidate a view into the
      // buffer.
      for (std::size_t lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n')) {
        const std::string line = buffer.substr(0, lf);
        buffer.erase(0, lf + 1);
        auto message = ntfy_message_of_line(line);
        if (!message) continue;
        if (auto handled = co_await answer(std::move(*message)); !handled) co_return handled;
      }
      // The end is looked at only after the complete lines, so messages that came with the last
      // bytes are still answered. Status 0 at this point is taken as a server that gave no answer
      // at all.
      if (taken.ended) {
        if (taken.status == 0) co_return fail(http::unreachable(kUnreachable));
        if (!*taken.ended) co_return fail("The ntfy stream was interrupted.");
        co_return fail("The ntfy stream closed; reconnecting.");
      }
      // Waits only after an empty take. More bytes may have come in while a message was being
      // answered, so a take that gave some is followed by another at once.
      if (taken.bytes.empty()) (void)co_await feed->wait();
    }
  }
};

}  // namespace

// The colon decides the scheme: "ana:pw" gives "Basic YW5hOnB3", "tk_1" gives "Bearer tk_1", and a
// secret of blanks gives none.
std::optional<std::string> auth_header_value(const std::optional<std::string>& secret) {
  if (!secret) return std::nullopt;
  const std::string value = trim(*secret);
  if (value.empty()) return std::nullopt;
  if (value.find(':') != std::string::npos) return "Basic " + base64_encode(value);
  return "Bearer " + value;
}

std::optional<http::HttpHeader> ntfy_auth_header(const ChannelSettings& settings) {
  auto value = auth_header_value(secret_text(settings, "token"));
  if (!value) return std::nullopt;
  return http::HttpHeader{"authorization", std::move(*value)};
}

// Asks the function that also makes the header, so a blank token means the same in both places: no
// header is sent and the senders are unproven.
bool ntfy_topic_open(const ChannelSettings& settings) { return !auth_header_value(secret_text(settings, "token")); }

InboundMessage ntfy_inbound_message(const ChannelSettings& settings, const std::string& topic, std::string text) {
  return InboundMessage{.sender_id = topic, .sender_name = topic, .chat_key = topic, .text = std::move(text),
                        .owner_claim_unproven = ntfy_topic_open(settings)};
}

// ntfy accepts a message id or a Unix time as `since`, so both results fit the same query
// parameter. " x7 " gives "x7"; a blank text, a number or null gives "1700000000" when `now_s` is
// 1700000000.
std::string ntfy_start_since(const OrderedJson& since, std::int64_t now_s) {
  if (since.is_string()) {
    std::string text = trim(since.get<std::string>());
    if (!text.empty()) return text;
  }
  return std::to_string(now_s);
}

// A line {"event":"message","id":"x1","message":" hi "} gives the text "hi" and the id "x1". Other
// events, such as ntfy's keepalives, malformed lines and blank messages give none, and read passes
// over them without moving the cursor.
std::optional<NtfyMessage> ntfy_message_of_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const Json event = parse_json_or_discarded(line);
  if (!event.is_object()) return std::nullopt;
  const auto kind = event.find("event");
  if (kind == event.end() || !kind->is_string() || kind->get<std::string>() != "message") return std::nullopt;
  // ntfy_send puts this tag on what it publishes. Without the skip the bot would take its own
  // reply from the stream as a new message and answer itself without end.
  if (const auto tags = event.find("tags"); tags != event.end() && tags->is_array())
    for (const auto& tag : *tags)
      if (tag.is_string() && tag.get<std::string>() == kNtfyOwnTag) return std::nullopt;
  const auto text = event.find("message");
  if (text == event.end() || !text->is_string()) return std::nullopt;
  NtfyMessage out{.text = trim(text->get<std::string>())};
  if (out.text.empty()) return std::nullopt;
  if (const auto id = event.find("id"); id != event.end() && id->is_string()) out.id = id->get<std::string>();
  return out;
}

Task<SendResult> ntfy_send(ChannelSettings settings, std::string text) {
  auto ntfy = web::ntfy_settings(settings);
  if (!ntfy) co_return std::move(ntfy).error();
  const auto auth = ntfy_auth_header(settings);
  for (ReplyPiece& piece : trimmed_reply_pieces(text, kNtfyPieceChars)) {
    http::HttpRequest request{.method = "POST", .url = topic_url(*ntfy)};
    request.headers = {{"content-type", "text/plain; charset=utf-8"}, {"x-tags", std::string(kNtfyOwnTag)}};
    if (auth) request.headers.push_back(*auth);
    // The text is moved out here, so nothing after this line may read `piece.text`.
    request.body = std::move(piece.text);
    request.connect_timeout = 15s;
    request.total_timeout = 15s;
    auto answer = co_await http_call(std::move(request));
    if (!answer) co_return piece.failed(fail("Could not publish the ntfy reply."));
    const int status = answer->status;
    if (status < 300) continue;
    // A rejected token or a missing topic is the connection's trouble, never this text's.
    if (status == 401 || status == 403)
      co_return piece.failed(SendError(fail(std::string(kNtfyTokenRejected)), status, false));
    if (status == 404) co_return piece.failed(SendError(fail(std::string(kNtfyTopicMissing)), status, false));
    co_return piece.failed(SendError(fail(fmt::format("ntfy {} while publishing the reply.", status)), status));
  }
  co_return SendResult();
}

RunnerFrame ntfy_frame() {
  return RunnerFrame{.failure_log = "ntfy channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::is_exactly, kNtfyTokenRejected},
                                   {StopTest::Kind::is_exactly, kNtfyTopicMissing}}};
}

Task<Result<void>> run_ntfy(TransportPass& pass) {
  auto ntfy = web::ntfy_settings(pass.settings);
  if (!ntfy) co_return std::move(ntfy).error();
  const std::string id = pass.connection.id;
  auto load = [&pass, &id] { return load_connection_state(pass.state.store, id); };
  auto stored = co_await run_blocking_on(pass.state.runtime(), std::move(load));
  if (!stored) co_return std::move(stored).error();
  Session session{pass, *ntfy, since_of(*stored, pass.state.services.unix_s())};
  // With poll=0 the server holds the connection open for later messages, where poll=1 would hand
  // over the cached ones and close.
  http::HttpRequest request{
      .method = "GET",
      .url = fmt::format("{}/json?since={}&poll=0", topic_url(*ntfy), http::percent_encode(session.since))};
  if (auto auth = ntfy_auth_header(pass.settings)) request.headers.push_back(std::move(*auth));
  request.connect_timeout = 15s;
  request.idle_timeout = std::chrono::milliseconds(0);
  // The stream has no natural length, so the body cap is lifted; kNtfyLineBytes bounds what read
  // holds in its place.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto feed = BodyFeed::make(co_await asio::this_coro::executor);
  // Index 1 is read's own result, which names the precise cause. If the transport finishes the
  // race first, the general text below stands in for it.
  auto raced = co_await first_of(BodyFeed::run(feed, std::move(request)), session.read(feed));
  if (raced.index() == 1) co_return std::get<1>(std::move(raced));
  co_return fail("The ntfy stream closed; reconnecting.");
}

// With this fact false, outreach_contact_channel refuses the channel and list_channel_contacts
// leaves its senders out.
std::shared_ptr<const ChannelTraits> ntfy_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.outreach_contacts = false});
}

namespace {

class NtfySender final : public ChannelSender {
 public:
  // The two unnamed texts are dropped: a connection has one topic, and ntfy_send takes it from the
  // settings.
  Task<SendResult> send(std::string, ChannelSettings settings, std::string, std::string text) const override {
    return ntfy_send(std::move(settings), std::move(text));
  }
};

}  // namespace

Result<void> add_ntfy_channel(ChannelsState& state) {
  if (auto r = state.traits.add("ntfy", ntfy_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("ntfy", framed_runner(ntfy_frame(), run_ntfy)); !r) return r;
  return state.senders.add("ntfy", std::make_shared<NtfySender>());
}

}  // namespace qv::channels::ntfy
