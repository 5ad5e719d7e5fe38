/*
 * Runs the Nextcloud Talk channel: signs in as the bot's user, follows its conversations with one
 * long poll each and answers what is meant for the bot. One session coroutine owns the progress;
 * the polls run detached and hand their batches back through a shared queue. refresh starts polls
 * for conversations not yet followed, and take_outcome handles a batch, then polls again from the
 * id it reached. Progress is saved after each message and a reply is stored before it is sent, so
 * a later session can resume. A failed request or store call ends the session.
 */
#include "app/channels/nextcloud/nextcloud.h"

#include <algorithm>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/stop_signal.h"
#include "app/channels/catalog.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels::nextcloud {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalidJson = "Nextcloud Talk returned invalid JSON.";

// Null stands both for a missing key and for a value that is no object. The pointer leads into
// `object` and is good only while that lives unchanged.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const OrderedJson& object, std::string_view key) {
  const OrderedJson* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> unsigned_of(const OrderedJson* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Parsed non-negative integers are unsigned and end above; this takes signed values put in by
  // code. A fraction such as 3.0 passes neither test.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> integer_of(const OrderedJson* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the conversion,
  // so it counts as absent.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<std::uint64_t> message_id(const OrderedJson& message) { return unsigned_of(member(message, "id")); }

// Valid JSON without an array at /ocs/data reads as an empty list, not as a failure.
OrderedJson data_array(const OrderedJson& answer) {
  static const OrderedJson::json_pointer kData("/ocs/data");
  if (answer.is_object() && answer.contains(kData) && answer.at(kData).is_array()) return answer.at(kData);
  return OrderedJson::array();
}

// `what` must not be empty, or the search would never end; the caller passes a name in braces.
// Searching on behind the inserted text keeps a replacement that contains `what` from being
// replaced again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The outcome of one long poll: its messages, the conversation gone, or the session's end.
struct PollOutcome {
  std::string token;
  Result<std::optional<std::vector<OrderedJson>>> batch;  // none: the conversation is gone
};
using PollQueue = BoundedQueue<PollOutcome>;

// An empty batch (304, nothing new) and no batch (404, conversation gone) must stay apart:
// take_outcome polls again after the first and drops the conversation after the second.
Task<Result<std::optional<std::vector<OrderedJson>>>> long_poll(NextcloudTalkSettings talk, std::string token,
                                                               std::uint64_t last_known) {
  using Batch = std::optional<std::vector<OrderedJson>>;
  // The server may hold this request for 30 s while nothing new arrives. The client's own limit
  // has to be longer, or quiet conversations would end in the timeout failure below.
  auto request = nextcloud_request(
      talk, fmt::format("/ocs/v2.php/apps/spreed/api/v1/chat/{}?lookIntoFuture=1&lastKnownMessageId={}&timeout={}"
                        "&limit=100&includeLastKnown=0&setReadMarker=1",
                        token, last_known, 30));
  auto answer = co_await limited_call(talk.client, std::move(request));
  if (!answer) {
    if (answer.failure() == http::HttpFailure::timeout) co_return fail("Nextcloud did not answer the chat poll in time.");
    co_return fail(http::unreachable(kNextcloudUnreachable, answer));
  }
  switch (answer->status) {
    case 200: {
      const OrderedJson body = parse_ordered_json_or_discarded(answer->body);
      if (body.is_discarded()) co_return fail(std::string(kInvalidJson));
      co_return Batch(nextcloud_sorted_messages(body));
    }
    case 304: co_return Batch(std::vector<OrderedJson>());
    // Returned as a plain failure: nextcloud_whoami, at the start of the next session, finds out
    // whether the sign-in itself is refused.
    case 401:
    case 403: co_return fail("Nextcloud refused the chat poll. Checking the sign-in again.");
    case 404: co_return Batch();
    default: co_return fail(fmt::format("Nextcloud Talk refused the chat poll (HTTP {}).", answer->status));
  }
}

// Runs on a branch of its own until it answers or the session stops it.
Task<void> poll_into(std::shared_ptr<PollQueue> queue, std::shared_ptr<StopSignal> stop, NextcloudTalkSettings talk,
                     std::string token, std::uint64_t last_known) {
  auto batch = co_await until_stopped(long_poll(std::move(talk), token, last_known), *stop);
  if (!batch) co_return;
  PollOutcome outcome{std::move(token), std::move(*batch)};
  (void)co_await queue->push(std::move(outcome));
}

// Reads up to 50 recent messages of a conversation that has no saved progress, leaving the read
// marker alone. 304 and 404 give an empty list, so a conversation that vanished after the list was
// fetched does not fail the whole refresh.
Task<Result<std::vector<OrderedJson>>> history(const NextcloudTalkSettings& talk, const std::string& token) {
  auto request =
      nextcloud_request(talk, fmt::format("/ocs/v2.php/apps/spreed/api/v1/chat/{}?lookIntoFuture=0&limit=50&setReadMarker=0", token));
  auto answer = co_await limited_call(talk.client, std::move(request));
  if (!answer) co_return fail(http::unreachable(kNextcloudUnreachable, answer));
  if (answer->status == 304 || answer->status == 404) co_return std::vector<OrderedJson>();
  if (answer->status != 200)
    co_return fail(fmt::format("Nextcloud Talk refused the chat history (HTTP {}).", answer->status));
  const OrderedJson body = parse_ordered_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail(std::string(kInvalidJson));
  co_return nextcloud_sorted_messages(body);
}

// Decides whether a message starts a turn; `text` counts only when the result is true. In a group
// the bot must be mentioned, and something must be left once the mention is taken out, so a bare
// mention starts nothing.
bool taken_for_turn(const OrderedJson& message, std::string_view bot_id, bool group, std::uint64_t since,
                    std::string& text) {
  if (string_member(message, "messageType") != "comment") return false;
  if (auto system = string_member(message, "systemMessage"); system && !system->empty()) return false;
  const auto actor_type = string_member(message, "actorType");
  if (actor_type != "users" && actor_type != "guests" && actor_type != "federated_users") return false;
  const auto actor = string_member(message, "actorId");
  // The bot's own replies come back through the poll and must not be answered. Ids are compared
  // only for the type "users", so a guest whose id equals the bot's still counts.
  if (!actor || actor->empty() || (*actor_type == "users" && *actor == bot_id)) return false;
  if (!string_member(message, "message")) return false;
  bool mentioned = false;
  text = nextcloud_render_message(message, bot_id, mentioned);
  if ((group && !mentioned) || text.empty()) return false;
  // A missing timestamp becomes 0. With `since` at 1000, a message stamped 999 is left out and one
  // stamped 1000 is taken.
  const auto timestamp = integer_of(member(message, "timestamp")).value_or(0);
  return timestamp >= 0 && static_cast<std::uint64_t>(timestamp) >= since;
}

InboundMessage inbound_of(const OrderedJson& message, std::string token, std::string text) {
  const std::string actor_type = string_member(message, "actorType").value_or("");
  const std::string actor = string_member(message, "actorId").value_or("");
  const std::string shown = trim(string_member(message, "actorDisplayName").value_or(""));
  InboundMessage out;
  // The type is part of the id, so "users/anna" and "guests/anna" stay two senders.
  out.sender_id = fmt::format("{}/{}", actor_type, actor);
  out.sender_name = shown.empty() ? actor : shown;
  out.chat_key = std::move(token);
  out.text = std::move(text);
  return out;
}

// One taken message: its stored reply, or the gate's, stored before it is sent.
Task<Result<void>> answer_message(ChannelsState& state, const ChannelConnection& connection,
                                  const NextcloudTalkSettings& talk, std::string key, InboundMessage inbound) {
  const std::string& id = connection.id;
  // A reply already stored under this key comes from an earlier attempt. It is sent without asking
  // the gate, so the turn does not run a second time.
  auto look = [&state, &id, &key] { return outbox_get(state.store, id, key); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(look));
  if (!stored) co_return std::move(stored).error();
  std::optional<GateReply> reply;
  if (*stored) {
    reply = GateReply{(*stored)->reply_to, (*stored)->message};
  } else {
    const std::string chat = inbound.chat_key;
    auto gate = co_await handle_channel_message(state, connection, std::move(inbound));
    if (!gate) {
      append_app_log(fmt::format("Nextcloud Talk channel turn failed: {}", gate.error().message));
      set_channel_status(state, id, kMessageFailedStatus);
      reply = GateReply{chat, std::string(kGateApology)};
    } else {
      reply = std::move(*gate);
    }
    // The gate may return no reply, and then nothing is stored or sent. Otherwise storing has to
    // come first: if the process ended during the send, the finished text would be lost and the
    // turn would have to run again.
    if (reply) {
      auto put = [&state, &id, &key, &reply] { return outbox_put(state.store, id, key, reply->target, reply->text); };
      CO_RETURN_IF_ERROR(co_await run_blocking_on(state.runtime(), std::move(put)));
    }
  }
  if (reply) {
    auto sent = co_await nextcloud_talk_send(talk, reply->target, reply->text);
    if (!sent) {
      // The returned error stops the runner before it records the message id, so a later session
      // meets the message again and looks in the outbox under the same key.
      co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), id, key, reply->text,
                                     sent.error());
      co_return Error(std::move(sent).error());
    }
  }
  auto settle = [&state, &id, &key] { return outbox_delete(state.store, id, key); };
  co_return co_await run_blocking_on(state.runtime(), std::move(settle));
}

Task<Result<void>> save_state(ChannelsState& state, const std::string& id, const NextcloudTalkState& progress) {
  auto save = [&state, &id, &progress] { return nextcloud_talk_save_state(state.store, id, progress); };
  co_return co_await run_blocking_on(state.runtime(), std::move(save));
}

// What one session knows and runs: its conversations, their polls and the way back.
struct Session {
  TransportPass& pass;
  NextcloudTalkSettings talk;
  std::string bot_id;
  NextcloudTalkState progress;
  // Conversations whose poll is running or whose outcome is waiting to be handled. `group` holds
  // the same keys; both are set and erased together.
  std::set<std::string, std::less<>> polled;
  std::map<std::string, bool, std::less<>> group;
  std::shared_ptr<PollQueue> queue;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

  // Detached polls can outlive the session. They share ownership of the signal and the queue and
  // hold copies of the rest, so they never reach back into this object.
  ~Session() {
    stop->request();
    queue->close();
  }

  void start_poll(const std::string& token) {
    const auto it = progress.rooms.find(token);
    asio::co_spawn(queue_executor, poll_into(queue, stop, talk, token, it == progress.rooms.end() ? 0 : it->second),
                   asio::detached);
  }

  asio::any_io_executor queue_executor;
};

// Starts polls for conversations not followed yet; one already in `polled` is left to its own
// poll, and only take_outcome drops it. A failure in one conversation ends the refresh, and with
// it the session.
Task<Result<void>> refresh(Session& s) {
  auto rooms = co_await nextcloud_talk_rooms(s.talk);
  if (!rooms) co_return std::move(rooms).error();
  ChannelsState& state = s.pass.state;
  for (const auto& room : *rooms) {
    const auto read_only = integer_of(member(room, "readOnly"));
    const auto type = integer_of(member(room, "type"));
    const auto token = string_member(room, "token");
    // An absent type rules a conversation out, an absent readOnly does not. The token is checked
    // before history and the polls put it into a URL path as it stands.
    if (read_only == 1 || !type || *type < 1 || *type > 3 || !token || !nextcloud_token_valid(*token)) continue;
    if (s.polled.contains(*token) || s.polled.size() >= kNextcloudPolledMost) continue;
    const bool group = *type != 1;
    // Without saved progress, recent messages are read back first, so one that came in before the
    // first poll is still answered. With saved progress, the poll itself catches up from the saved
    // id.
    if (!s.progress.rooms.contains(*token)) {
      auto messages = co_await history(s.talk, *token);
      if (!messages) co_return std::move(messages).error();
      std::vector<OrderedJson> batch = std::move(*messages);
      auto handled = co_await nextcloud_talk_runner(state, s.pass.connection, s.talk, s.bot_id, *token,
                                                    std::move(batch), group, s.progress);
      if (!handled) co_return handled;
      static const OrderedJson::json_pointer kLast("/lastMessage/id");
      const std::uint64_t last =
          room.contains(kLast) ? unsigned_of(&room.at(kLast)).value_or(0) : 0;
      std::uint64_t& entry = s.progress.rooms[*token];
      // The history may be empty, so the id from the list serves as a lower bound for the first
      // poll. With 42 reached and 40 listed, 42 stays; with nothing reached and 40 listed, polling
      // starts after 40. The list is older than the history, so messages that arrived after it are
      // not jumped over.
      entry = std::max(entry, last);
      CO_RETURN_IF_ERROR(co_await save_state(state, s.pass.connection.id, s.progress));
    }
    s.polled.insert(*token);
    s.group[*token] = group;
    s.start_poll(*token);
  }
  // Reached only when the whole list went through, so a session that signs in but fails in its
  // first refresh neither shows as connected nor resets the backoff.
  mark_connected(state, s.pass.connection.id);
  s.pass.backoff_reset = true;
  co_return ok();
}

Task<Result<void>> take_outcome(Session& s, PollOutcome outcome) {
  if (!outcome.batch) co_return std::move(outcome.batch).error();
  ChannelsState& state = s.pass.state;
  if (!*outcome.batch) {
    // Everything about the conversation is forgotten, saved progress included, so refresh treats
    // it as new if it is listed again.
    s.polled.erase(outcome.token);
    s.group.erase(outcome.token);
    s.progress.rooms.erase(outcome.token);
    co_return co_await save_state(state, s.pass.connection.id, s.progress);
  }
  const auto found = s.group.find(outcome.token);
  // An unknown conversation counts as a group, the stricter case, where only a mention gets an
  // answer.
  const bool group = found == s.group.end() || found->second;
  std::vector<OrderedJson> batch = std::move(**outcome.batch);
  auto handled = co_await nextcloud_talk_runner(state, s.pass.connection, s.talk, s.bot_id, outcome.token,
                                                std::move(batch), group, s.progress);
  if (!handled) co_return handled;
  // Has to follow the runner: start_poll reads the last id from the progress, and an earlier start
  // would fetch the same batch again.
  s.start_poll(outcome.token);
  co_return ok();
}

Task<Result<void, NextcloudError>> session(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto talk = nextcloud_talk_settings(pass.settings);
  if (!talk) co_return NextcloudError(std::move(talk).error(), NextcloudFailure::settings);
  auto bot = co_await nextcloud_whoami(*talk);
  if (!bot) co_return std::move(bot).error();

  const std::string id = pass.connection.id;
  auto load = [&state, &id] { return nextcloud_talk_load_state(state.store, id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  if (!loaded) co_return NextcloudError(std::move(loaded).error());
  NextcloudTalkState progress;
  if (*loaded) {
    progress = std::move(**loaded);
  } else {
    // On the first start, this moment becomes the lower bound for messages to answer, and it is
    // saved at once so that a restart keeps it. The bound of 0 keeps a negative clock value from
    // turning into a huge unsigned number.
    progress.since = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
    if (auto saved = co_await save_state(state, id, progress); !saved) co_return NextcloudError(std::move(saved).error());
  }
  append_app_log("Nextcloud Talk connected");

  const auto executor = co_await asio::this_coro::executor;
  // A conversation has at most one outcome outstanding, so a queue larger than
  // kNextcloudPolledMost has room for all of them, even while a long turn keeps the session from
  // reading.
  Session s{.pass = pass, .talk = std::move(*talk), .bot_id = std::move(*bot), .progress = std::move(progress),
            .queue = std::make_shared<PollQueue>(executor, kNextcloudPolledMost + 8), .queue_executor = executor};
  bool refresh_due = true;
  auto timer_started = channel_steady(state);
  for (;;) {
    if (refresh_due) {
      if (auto r = co_await refresh(s); !r) co_return NextcloudError(std::move(r).error());
      refresh_due = false;
      timer_started = channel_steady(state);
    }
    const auto elapsed = channel_steady(state) - timer_started;
    // Handling a batch can take longer than the refresh interval; the wait is then zero, not
    // negative.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<std::chrono::steady_clock::duration>(kNextcloudRefreshEvery - elapsed, std::chrono::steady_clock::duration::zero()));
    // Without polls nothing can arrive in the queue, so the session sleeps until the next refresh.
    if (s.polled.empty()) {
      co_await channel_sleep(state, wait);
      refresh_due = true;
      continue;
    }
    auto popped = co_await pop_within(state, *s.queue, wait);
    // Two kinds of nothing: an empty `popped` means the wait ran out and a refresh is due, while
    // an empty value inside it ends the session.
    if (!popped) {
      refresh_due = true;
      continue;
    }
    auto outcome = std::move(*popped);
    if (!outcome) co_return NextcloudError(fail(http::unreachable(kNextcloudUnreachable)));
    if (auto r = co_await take_outcome(s, std::move(*outcome)); !r) co_return NextcloudError(std::move(r).error());
  }
}

}  // namespace

Result<NextcloudTalkSettings> nextcloud_talk_settings(const ChannelSettings& settings) {
  NextcloudTalkSettings talk;
  talk.client.limit = kNextcloudRequestLimit;
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Server URL.");
  std::string base = *url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/index.php")) base.resize(base.size() - 10);
  const std::size_t scheme = base.starts_with("https://") ? 8 : base.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || base.size() == scheme) return fail("Enter the Server URL starting with https://.");
  auto username = config_text(settings, "username");
  if (!username) return fail("Enter the Bot username.");
  auto password = required_secret(settings, "app_password");
  if (!password) return std::move(password).error();
  talk.url = std::move(base);
  talk.username = std::move(*username);
  talk.app_password = std::move(*password);
  return talk;
}

// `path` must begin with a slash, since the stored address ends without one. The result is a GET;
// nextcloud_talk_send changes the method and adds a body. Nextcloud refuses OCS calls that lack
// the OCS-APIRequest header.
http::HttpRequest nextcloud_request(const NextcloudTalkSettings& talk, std::string_view path) {
  http::HttpRequest request{.method = "GET", .url = fmt::format("{}{}", talk.url, path)};
  request.headers = {{"Authorization", basic_auth_header(talk.username, talk.app_password)},
                     {"OCS-APIRequest", "true"},
                     {"Accept", "application/json"}};
  return request;
}

// Returns the id the server reports, not the configured username, because message authors and
// mentions are compared with that id. A 401 or 403 gets its own failure kind, which keeps
// run_nextcloud_talk from asking for a retry.
Task<Result<std::string, NextcloudError>> nextcloud_whoami(NextcloudTalkSettings talk) {
  auto answer = co_await limited_call(talk.client, nextcloud_request(talk, "/ocs/v2.php/cloud/user?format=json"));
  if (!answer) co_return NextcloudError(fail(http::unreachable(kNextcloudUnreachable, answer)));
  if (answer->status == 401 || answer->status == 403)
    co_return NextcloudError(fail(std::string(kNextcloudSignInRejected)), NextcloudFailure::signin_refused);
  if (answer->status != 200)
    co_return NextcloudError(
        fail(fmt::format("Nextcloud answered the sign-in check with HTTP {}. Check the Server URL.", answer->status)));
  const OrderedJson body = parse_ordered_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return NextcloudError(fail("This address did not answer like a Nextcloud server."));
  static const OrderedJson::json_pointer kId("/ocs/data/id");
  if (!body.contains(kId) || !body.at(kId).is_string() || body.at(kId).get<std::string>().empty())
    co_return NextcloudError(fail("Nextcloud did not return the bot user."));
  co_return body.at(kId).get<std::string>();
}

Task<Result<std::vector<OrderedJson>>> nextcloud_talk_rooms(NextcloudTalkSettings talk) {
  auto answer = co_await limited_call(talk.client, nextcloud_request(talk, "/ocs/v2.php/apps/spreed/api/v4/room"));
  if (!answer) co_return fail(http::unreachable(kNextcloudUnreachable, answer));
  if (answer->status == 404) co_return fail("Nextcloud Talk is not installed on this server.");
  if (answer->status != 200)
    co_return fail(fmt::format("Nextcloud Talk answered the conversation list with HTTP {}.", answer->status));
  const OrderedJson body = parse_ordered_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail(std::string(kInvalidJson));
  const OrderedJson list = data_array(body);
  co_return std::vector<OrderedJson>(list.begin(), list.end());
}

// Tokens go into URL paths unescaped, so only 1 to 64 ASCII letters and digits pass; a token like
// "ab/cd" or "ab?x=1" would change the request.
bool nextcloud_token_valid(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Pieces go out one after the other and the first failure ends the send, so the pieces accepted
// before it are already in the conversation.
Task<SendResult> nextcloud_talk_send(NextcloudTalkSettings talk, std::string token, std::string text) {
  if (!nextcloud_token_valid(token))
    co_return SendError(fail("Nextcloud Talk conversation token was invalid."), 0, true);
  for (ReplyPiece& piece : reply_pieces(text, kNextcloudPieceChars)) {
    auto request = nextcloud_request(talk, fmt::format("/ocs/v2.php/apps/spreed/api/v1/chat/{}", token));
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/json"});
    OrderedJson body = OrderedJson::object();
    body["message"] = std::move(piece.text);
    request.body = body.dump();
    auto answer = co_await limited_call(talk.client, std::move(request));
    if (!answer) co_return piece.failed(fail(http::unreachable(kNextcloudUnreachable, answer)));
    if (answer->status < 200 || answer->status > 299)
      co_return piece.failed(SendError(fail(fmt::format("Nextcloud Talk refused the reply (HTTP {}).", answer->status)),
                                       answer->status));
  }
  co_return SendResult();
}

// An empty optional means no usable `since` was stored, and session then begins as on a first
// start. A room whose saved id is not a non-negative integer is left out, so refresh treats it as
// new.
Result<std::optional<NextcloudTalkState>> nextcloud_talk_load_state(const ChannelsStore& store, std::string_view id) {
  auto stored = load_connection_state(store, id);
  if (!stored) return std::move(stored).error();
  const auto since = unsigned_of(member(*stored, "since"));
  if (!since) return std::optional<NextcloudTalkState>();
  NextcloudTalkState out;
  out.since = *since;
  if (const OrderedJson* rooms = member(*stored, "rooms"); rooms != nullptr && rooms->is_object())
    for (const auto& [token, last] : rooms->items())
      if (auto value = unsigned_of(&last)) out.rooms[token] = *value;
  return std::optional<NextcloudTalkState>(std::move(out));
}

// Must write the shape that nextcloud_talk_load_state reads, for example
// {"since":1000,"rooms":{"abc123":42}}.
Result<void> nextcloud_talk_save_state(const ChannelsStore& store, std::string_view id, const NextcloudTalkState& state) {
  OrderedJson saved = OrderedJson::object();
  saved["since"] = state.since;
  OrderedJson rooms = OrderedJson::object();
  for (const auto& [token, last] : state.rooms) rooms[token] = last;
  saved["rooms"] = std::move(rooms);
  return save_connection_state(store, id, saved);
}

// Puts names in place of Talk's placeholders and removes the bot's own mention. If {mention-user1}
// is the bot and {mention-user2} is Ann, "{mention-user1} ask {mention-user2}" becomes "ask @Ann"
// and `mentions_bot` is set.
std::string nextcloud_render_message(const OrderedJson& message, std::string_view bot_id, bool& mentions_bot) {
  mentions_bot = false;
  std::string text = string_member(message, "message").value_or("");
  if (const OrderedJson* parameters = member(message, "messageParameters"); parameters && parameters->is_object()) {
    for (const auto& [key, parameter] : parameters->items()) {
      const std::string placeholder = "{" + key + "}";
      // A parameter that the text does not use is passed over, so it cannot count as a mention of
      // the bot.
      if (text.find(placeholder) == std::string::npos) continue;
      const std::string type = string_member(parameter, "type").value_or("");
      const auto id = string_member(parameter, "id");
      std::string replacement;
      if (type == "user" && id == bot_id) {
        mentions_bot = true;
      } else {
        auto name = string_member(parameter, "name");
        if (!name || name->empty()) name = id;
        replacement = name.value_or("");
        // A "call" parameter is shown with an @ like a user, but it does not set `mentions_bot`.
        if (type == "user" || type == "call" || type == "guest") replacement = "@" + replacement;
      }
      replace_all(text, placeholder, replacement);
    }
  }
  // Unicode white space: Talk's editor puts a no-break space after a mention.
  std::string folded;
  for (std::string_view piece : split_white_space(text)) {
    if (!folded.empty()) folded += ' ';
    folded.append(piece);
  }
  return folded;
}

// Ids must rise, because the runner skips those at or below the last one recorded: handling 43
// before 42 would lose 42. Messages without a usable id sort as 0 and are skipped there.
std::vector<OrderedJson> nextcloud_sorted_messages(const OrderedJson& answer) {
  const OrderedJson list = data_array(answer);
  std::vector<OrderedJson> messages(list.begin(), list.end());
  std::stable_sort(messages.begin(), messages.end(), [](const OrderedJson& a, const OrderedJson& b) {
    return message_id(a).value_or(0) < message_id(b).value_or(0);
  });
  return messages;
}

Task<Result<void>> nextcloud_talk_runner(ChannelsState& state, const ChannelConnection& connection,
                                         const NextcloudTalkSettings& talk, std::string_view bot_id,
                                         std::string token, std::vector<OrderedJson> messages, bool group,
                                         NextcloudTalkState& progress) {
  for (const auto& message : messages) {
    const auto id = message_id(message);
    if (!id) continue;
    // Passes over what was handled before: with 41 recorded, a batch of 40, 41 and 42 leaves only
    // 42.
    if (auto it = progress.rooms.find(token); it != progress.rooms.end() && it->second >= *id) continue;
    std::string text;
    if (taken_for_turn(message, bot_id, group, progress.since, text)) {
      std::string key = fmt::format("{}/{}", token, *id);
      InboundMessage inbound = inbound_of(message, token, std::move(text));
      auto answered = co_await answer_message(state, connection, talk, std::move(key), std::move(inbound));
      if (!answered) co_return answered;
    }
    // Recorded only after the answer went through, and also for messages that start no turn.
    // Saving each one means that a failure further on in the batch does not bring the earlier
    // messages back.
    progress.rooms[token] = *id;
    CO_RETURN_IF_ERROR(co_await save_state(state, connection.id, progress));
  }
  co_return ok();
}

// Takes a session's first network steps without touching the store. The room list is part of the
// check because the sign-in alone does not show whether Talk is installed.
Task<Result<void>> check_nextcloud_talk_settings(ChannelSettings settings) {
  auto talk = nextcloud_talk_settings(settings);
  if (!talk) co_return std::move(talk).error();
  auto bot = co_await nextcloud_whoami(*talk);
  if (!bot) co_return Error(std::move(bot).error());
  auto rooms = co_await nextcloud_talk_rooms(*talk);
  if (!rooms) co_return std::move(rooms).error();
  co_return ok();
}

Task<Result<void>> run_nextcloud_talk(TransportPass& pass) {
  // A missing password is treated as unfinished setup, not as a failure: the pass is marked
  // finished and no request is made.
  if (!secret_text(pass.settings, "app_password")) {
    set_channel_status(pass.state, pass.connection.id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  auto outcome = co_await session(pass);
  if (outcome) co_return ok();
  // Bad settings and a refused sign-in would fail the same way again, so for these kinds the pass
  // is told to stop.
  pass.stop_after_failure = outcome.error().kind != NextcloudFailure::retry;
  co_return Error(std::move(outcome).error());
}

RunnerFrame nextcloud_talk_frame() {
  return RunnerFrame{.failure_log = "Nextcloud Talk channel unavailable: {}", .stop_when = {}};
}

namespace {

// Reads the settings anew for each send, so it needs no running session.
Task<SendResult> send_reply(ChannelSettings settings, std::string token, std::string text) {
  auto talk = nextcloud_talk_settings(settings);
  if (!talk) co_return std::move(talk).error();
  co_return co_await nextcloud_talk_send(std::move(*talk), std::move(token), std::move(text));
}

}  // namespace

// The runner, the settings check and the sender are registered under one name, which is also the
// id in the catalogue row. The first refusal is returned, and what was added before it stays
// registered.
Result<void> add_nextcloud_talk_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("nextcloud-talk", framed_runner(nextcloud_talk_frame(), run_nextcloud_talk)); !r)
    return r;
  if (auto r = state.probes.add("nextcloud-talk", &check_nextcloud_talk_settings); !r) return r;
  return state.senders.add("nextcloud-talk", std::make_shared<TextSender<&send_reply>>());
}

}  // namespace qv::channels::nextcloud
