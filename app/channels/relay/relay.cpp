/*
 * Keeps a WebSocket open to a relay connector, answers the chat turns it forwards and sends
 * replies back over the same socket. A runner loops over sessions; each one obtains a secret,
 * dials, then races a reader, a writer, a turn worker and a loop that interprets frames. They meet
 * in an inbox, two bounded queues and a link that pairs each outbound request with its confirming
 * result. Turns are worked only after the connector's descriptor has set the reply limits. Stored
 * connection state carries reply routes, seen message keys and the provisioning record from one
 * session to the next.
 */
#include "app/channels/relay/relay.h"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/digest.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/outbox.h"
#include "app/channels/reply_turn.h"
#include "app/channels/runner/frame.h"
#include "app/channels/runner/taken_messages.h"
#include "app/channels/runner/websocket.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::relay {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Names the slot where relay_secret keeps a provisioned secret, separate from the "secret" setting
// that a user pastes in.
constexpr std::string_view kSessionSecret = "_session";
// Begins with a space because relay_runner appends it directly to kRelayRefused.
constexpr std::string_view kRevoked = " Its secret was revoked: provision or enroll the gateway again.";
constexpr std::string_view kClosed = "The relay connection closed.";
// A marker for the writer queue, not wire text: write_from sends a WebSocket ping when it pops
// this. Real frames are dumped JSON objects starting with a brace, so none can equal it.
constexpr std::string_view kPingFrame = "\x01ping";

// Absent, not a string and blank after trimming all give nullopt, so callers need one test for a
// usable value.
std::optional<std::string> trimmed_member(const OrderedJson& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  std::string text = trim(object[key].get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Text, or an integer as its decimal text.
std::optional<std::string> text_or_number(const OrderedJson& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const OrderedJson& value = object[key];
  if (value.is_string()) return value.get<std::string>();
  // An id sent as the number 42 and one sent as the text "42" give the same string, and so the
  // same deduplication key.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// An absent value becomes JSON null, so the member is still written.
OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

std::string dump(const OrderedJson& value) { return value.dump(); }

std::int64_t now_seconds(const ChannelsState& state) { return state.services.unix_s(); }

Clock::time_point steady_now(const ChannelsState& state) {
  return state.services.time->steady();
}

// The store is read through run_blocking_on, not in the calling coroutine. The lambda holds state
// by reference, so state must outlive the call; the id is held by value.
Task<Result<OrderedJson>> read_state(ChannelsState& state, std::string id) {
  auto load = [&state, id] { return load_connection_state(state.store, id); };
  co_return co_await run_blocking_on(state.runtime(), std::move(load));
}

// Callers pass the whole state object, not a patch: they read it, change some members and hand
// everything back.
Task<Result<void>> write_state(ChannelsState& state, std::string id, OrderedJson value) {
  auto save = [&state, id, value = std::move(value)] { return save_connection_state(state.store, id, value); };
  co_return co_await run_blocking_on(state.runtime(), std::move(save));
}

}  // namespace

// ---- settings and wire helpers ---------------------------------------------------------

Result<std::string> relay_socket_url(std::string_view configured) {
  std::string url = trim(configured);
  if (url.starts_with("https://")) url = "wss://" + url.substr(8);
  else if (url.starts_with("http://")) url = "ws://" + url.substr(7);
  else if (!url.starts_with("wss://") && !url.starts_with("ws://"))
    return fail("Enter the Connector URL starting with wss:// or https://.");
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return fail("Enter the Connector URL as wss://host.");
  const std::string rest = url.substr(scheme + 3);
  // The path is appended at the very end, so a query or fragment would swallow it; such addresses
  // are refused instead.
  if (rest.empty() || rest.find_first_of("?# ") != std::string::npos) return fail("Enter the Connector URL as wss://host.");
  // Adding the suffix only when it is missing lets an already normalised address pass through
  // unchanged.
  if (!url.ends_with("/relay")) url += "/relay";
  return url;
}

std::string relay_http_base(std::string_view socket_url) {
  std::string base;
  if (socket_url.starts_with("wss://")) base = "https://" + std::string(socket_url.substr(6));
  else if (socket_url.starts_with("ws://")) base = "http://" + std::string(socket_url.substr(5));
  else base = std::string(socket_url);
  // Six is the length of "/relay".
  if (base.ends_with("/relay")) base.resize(base.size() - 6);
  return base;
}

std::string relay_gateway_id(const ChannelSettings& settings) {
  return config_text(settings, "gateway_id").value_or("gw-quonvelli");
}

// Only the platform is lower-cased; the bot id keeps its case.
RelayIdentity relay_identity(const ChannelSettings& settings) {
  return RelayIdentity{ascii_lower(config_text(settings, "platform").value_or("relay")),
                       config_text(settings, "bot_id").value_or("")};
}

// Starts from the RelayLimits defaults, which stand whole when the descriptor is not an object. A
// maximum that is missing, not an integer, zero or negative leaves the default maximum in place.
RelayLimits relay_limits(const OrderedJson& descriptor) {
  RelayLimits out;
  if (!descriptor.is_object()) return out;
  if (descriptor.contains("max_message_length") && descriptor["max_message_length"].is_number_integer() &&
      descriptor["max_message_length"].get<std::int64_t>() > 0)
    out.max = static_cast<std::size_t>(descriptor["max_message_length"].get<std::int64_t>());
  // For an object descriptor the unit is set either way: anything except "utf16" means that
  // lengths count code points.
  out.utf16 = descriptor.contains("len_unit") && descriptor["len_unit"] == "utf16";
  return out;
}

// Cuts at code points, with no regard for words or lines. With a limit of 3, "ab", U+1F600 and "c"
// split as "ab" and U+1F600 "c" when counting UTF-16 units, because the emoji takes two. Counting
// code points, the emoji fits the first chunk and "c" goes alone.
std::vector<std::string> relay_chunks(std::string_view text, RelayLimits limits) {
  std::vector<std::string> out;
  std::string chunk;
  std::size_t units = 0;
  const std::u16string wide = utf16_of(text);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step of i then passes over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    const std::size_t unit = limits.utf16 && c > 0xFFFF ? 2 : 1;
    // The empty test lets a character wider than the whole limit go out alone; without it an empty
    // chunk would be pushed first.
    if (units + unit > limits.max && !chunk.empty()) {
      out.push_back(std::move(chunk));
      chunk.clear();
      units = 0;
    }
    append_utf8(chunk, c);
    units += unit;
  }
  // Empty text leaves nothing to push, so the result is an empty vector.
  if (!chunk.empty()) out.push_back(std::move(chunk));
  return out;
}

// The token is the base64url form of "gateway:expiry:signature", where the signature is an HMAC
// over "gateway:expiry" and the expiry lies 300 seconds ahead. At time 1000, gateway "gw" signs
// "gw:1300". Padding is stripped from the end.
std::string relay_upgrade_token(std::string_view gateway, std::string_view secret, std::int64_t now) {
  const std::string payload = fmt::format("{}:{}", gateway, now + 300);
  std::string token = base64url_encode(fmt::format("{}:{}", payload, hmac_sha256_hex(secret, payload)));
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

// Builds the key for routes and for deduplication. Each part is percent-encoded so that a
// separator inside an id cannot shift the boundaries. Chat 42 on telegram without a thread gives
// "telegram|42|".
std::string relay_chat_key(std::string_view platform, std::string_view chat_id,
                           const std::optional<std::string>& thread_id) {
  return fmt::format("{}|{}|{}", http::percent_encode(platform), http::percent_encode(chat_id),
                     http::percent_encode(thread_id.value_or("")));
}

// Reads back what relay_target_json stored. Platform and chat id must be present and not empty;
// the other members are optional, and a stored null counts as absent.
std::optional<RelayTarget> relay_reply_target(const OrderedJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto text = [&entry](const char* key) -> std::optional<std::string> {
    if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
    return entry[key].get<std::string>();
  };
  auto platform = text("platform");
  auto chat = text("chat_id");
  if (!platform || platform->empty() || !chat || chat->empty()) return std::nullopt;
  return RelayTarget{*platform, *chat, text("thread_id"), text("scope_id"), text("user_id")};
}

OrderedJson relay_target_json(const RelayTarget& target) {
  OrderedJson out = OrderedJson::object();
  out["platform"] = target.platform;
  out["chat_id"] = target.chat_id;
  out["thread_id"] = optional_text(target.thread_id);
  out["scope_id"] = optional_text(target.scope_id);
  out["user_id"] = optional_text(target.user_id);
  return out;
}

// ---- queues, links and the registry ------------------------------------------------------

std::optional<std::string> FrameQueue::take(bool& closed) {
  // A queued frame is returned even when the queue is closed, so frames accepted before close can
  // still be drained. The closed flag is read under the same lock, which keeps the two answers
  // consistent for pop.
  MutexLock lock(mu_);
  closed = closed_;
  if (frames_.empty()) return std::nullopt;
  std::string front = std::move(frames_.front());
  frames_.pop_front();
  room_.request();
  return front;
}

// Waits while the queue is full and returns false only once it is closed, so false means that the
// frame was not queued.
Task<bool> FrameQueue::push(std::string frame) {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_) co_return false;
      if (frames_.size() < capacity_) {
        frames_.push_back(std::move(frame));
        items_.request();
        co_return true;
      }
      // Reset under the lock that take also holds when it signals. A slot freed after this point
      // sets the signal again, so the wait below cannot miss it.
      room_.reset();
    }
    // Several senders may wait for one slot: look again now and then.
    auto room = room_.wait();
    auto again = sleep_for(100ms);
    (void)co_await first_of(std::move(room), std::move(again));
  }
}

// Never waits; full and closed both give false. The session loop uses it for inbound turns,
// because waiting for the worker there would also hold up the confirmations that the worker itself
// is waiting for.
bool FrameQueue::try_push(std::string frame) {
  MutexLock lock(mu_);
  if (closed_ || frames_.size() >= capacity_) return false;
  frames_.push_back(std::move(frame));
  items_.request();
  return true;
}

Task<std::optional<std::string>> FrameQueue::pop() {
  for (;;) {
    // The reset comes before the look. A frame pushed just after an empty look sets the signal
    // again and the wait returns at once; resetting after the look could erase that wake-up.
    items_.reset();
    bool closed = false;
    if (auto frame = take(closed)) co_return frame;
    // Reached only when no frame is left, so nullopt means closed and drained.
    if (closed) co_return std::nullopt;
    co_await items_.wait();
  }
}

// Refuses new frames but keeps those already queued. Both signals fire so that a waiting pop and a
// waiting push each look again and see the closed flag.
void FrameQueue::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  items_.request();
  room_.request();
}

RelayLimits RelayLink::limits() const {
  MutexLock lock(mu_);
  return limits_;
}

void RelayLink::set_limits(RelayLimits limits) {
  MutexLock lock(mu_);
  limits_ = limits;
}

// The waiter is shared between the map and the sender, so it stays valid for the sender after
// deliver or drop_all has taken it out.
std::shared_ptr<RelayLink::Waiter> RelayLink::expect(const std::string& request_id) {
  auto waiter = std::make_shared<Waiter>();
  MutexLock lock(mu_);
  pending_[request_id] = waiter;
  return waiter;
}

// Erasing an id that deliver has already removed does nothing, so relay_send can call this on each
// outcome.
void RelayLink::forget(const std::string& request_id) {
  MutexLock lock(mu_);
  pending_.erase(request_id);
}

// Results for unknown ids are ignored, which covers late ones and repeats. The waiter leaves the
// map under the lock, so only the first result for an id counts.
void RelayLink::deliver(const std::string& request_id, OrderedJson result) {
  std::shared_ptr<Waiter> waiter;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    waiter = std::move(it->second);
    pending_.erase(it);
  }
  // The result must be in place before the signal, because relay_send reads it as soon as it
  // wakes.
  waiter->result = std::move(result);
  waiter->done.request();
}

// Wakes each waiter without a result, which relay_send reports as a closed connection. The map is
// swapped out first so that signalling happens outside the lock.
void RelayLink::drop_all() {
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(pending_);
  }
  for (auto& [id, waiter] : dropped) waiter->done.request();
}

// A newer link for the same connection id replaces the older one.
void RelayGateways::put(const std::shared_ptr<RelayLink>& link) {
  MutexLock lock(mu_);
  links_[link->connection_id()] = link;
}

void RelayGateways::remove(const std::shared_ptr<RelayLink>& link) {
  MutexLock lock(mu_);
  auto it = links_.find(link->connection_id());
  // The pointer comparison matters when a newer session has registered under the same id: the
  // ending session must not remove its successor's link.
  if (it != links_.end() && it->second == link) links_.erase(it);
}

// The returned pointer keeps the link alive even if its session ends meanwhile; a push then fails
// because that session closed the writer.
std::shared_ptr<RelayLink> RelayGateways::find(std::string_view connection_id) const {
  MutexLock lock(mu_);
  auto it = links_.find(connection_id);
  return it == links_.end() ? nullptr : it->second;
}

// The session that registers a link and the sender that looks it up both come through here, so
// they share one registry.
RelayGateways& relay_gateways(ChannelsState& state) { return state.adapters.get<RelayGateways>(); }

// ---- replies --------------------------------------------------------------------------------

Task<SendResult> relay_send(std::shared_ptr<RelayLink> link, RelayTarget target, std::optional<std::string> reply_to,
                            std::string text, std::chrono::milliseconds confirm_limit) {
  // Chunks go one at a time, each waiting for its own confirmation. That keeps them in order and
  // lets a failure be reported against the chunk where sending stopped.
  bool first = true;
  for (ReplyPiece& chunk : placed_pieces(text, relay_chunks(text, link->limits()))) {
    const std::string request_id = random_hex(16);
    // Registered before the frame is queued; an answer that arrived with no waiter in the map
    // would be dropped by deliver.
    auto waiter = link->expect(request_id);
    OrderedJson action = OrderedJson::object();
    action["op"] = "send";
    action["chat_id"] = target.chat_id;
    action["content"] = std::move(chunk.text);
    // Only the first chunk quotes the original message; later ones carry null.
    action["reply_to"] = first ? optional_text(reply_to) : OrderedJson();
    OrderedJson metadata = OrderedJson::object();
    if (target.scope_id) metadata["scope_id"] = *target.scope_id;
    if (target.user_id) metadata["user_id"] = *target.user_id;
    if (target.thread_id) metadata["thread_id"] = *target.thread_id;
    action["metadata"] = std::move(metadata);
    OrderedJson frame = OrderedJson::object();
    frame["type"] = "outbound";
    frame["requestId"] = request_id;
    frame["platform"] = target.platform;
    frame["action"] = std::move(action);
    if (!link->bot_id().empty()) frame["botId"] = link->bot_id();
    first = false;
    std::string text_frame = dump(frame);
    // False means that the session has ended, so no answer will come and the waiter is removed at
    // once.
    if (!co_await link->writer().push(std::move(text_frame))) {
      link->forget(request_id);
      co_return chunk.failed(fail(std::string(kClosed)));
    }
    auto done = waiter->done.wait();
    auto late = sleep_for(confirm_limit);
    auto raced = co_await first_of(std::move(done), std::move(late));
    // After a timeout this makes a late result for the same id find nobody and be ignored.
    link->forget(request_id);
    // Index 1 is the timer. The connector may still have delivered the chunk; only its
    // confirmation is missing.
    if (raced.index() == 1) co_return chunk.failed(fail("The relay connector did not confirm the reply."));
    // Woken without a result, which is what drop_all does when the session ends.
    if (!waiter->result) co_return chunk.failed(fail("The relay connection closed before the connector answered."));
    const OrderedJson& result = *waiter->result;
    // Only an explicit true counts as delivered; a missing member or a result that is not an
    // object falls through to the failure below.
    if (result.is_object() && result.contains("success") && result["success"] == true) continue;
    const std::string why = result.is_object() && result.contains("error") && result["error"].is_string()
                                ? cut_chars(result["error"].get<std::string>(), 160)
                                : std::string("not delivered");
    co_return chunk.failed(fail(fmt::format("The relay connector could not deliver the reply: {}", why)));
  }
  co_return SendResult();
}

// Sends text outside a turn, as RelaySender does. It needs a live session for this connection and
// a route stored by an earlier inbound message, since chat_key alone does not carry the scope and
// user ids that the connector gets.
Task<SendResult> relay_deliver(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                               std::string chat_key, std::string text) {
  auto url = config_text(settings, "url");
  if (!url) co_return fail("Enter the Connector URL.");
  // The address is only checked here; the reply travels over the socket that the session already
  // holds open.
  if (auto socket = relay_socket_url(*url); !socket) co_return std::move(socket).error();
  // By connection id: two connections on one connector never take each other's socket.
  auto link = relay_gateways(state).find(connection_id);
  if (!link) co_return fail(std::string(kRelayNotConnected));
  auto stored = co_await read_state(state, connection_id);
  std::optional<RelayTarget> target;
  if (stored && stored->is_object() && stored->contains("routes") && (*stored)["routes"].is_object() &&
      (*stored)["routes"].contains(chat_key))
    target = relay_reply_target((*stored)["routes"][chat_key]);
  if (!target) co_return fail("This relay chat has not written to Quonvelli yet.");
  // There is no message to quote, so reply_to is empty.
  co_return co_await relay_send(std::move(link), std::move(*target), std::nullopt, std::move(text));
}

// ---- the turn worker ------------------------------------------------------------------------

namespace {

// Works forwarded turns strictly one after another: run pops a frame, turn decides whether it
// needs an answer and acknowledges it, and answer does the work. Because of that, two turns of one
// session never interleave their reads and writes of the stored state.
struct Worker {
  ChannelsState& state;
  ChannelConnection connection;
  std::shared_ptr<RelayLink> link;
  bool groups = false;

  // The app log gets a fixed line; the details go into the channel status.
  void failed(const std::string& text) {
    append_app_log("Relay turn not delivered");
    set_channel_status(state, connection.id, text);
  }

  Task<Result<void>> ack(const std::optional<std::string>& buffer) {
    // Without a buffer id there is nothing to acknowledge, and that counts as success.
    if (!buffer) co_return ok();
    OrderedJson frame = OrderedJson::object();
    frame["type"] = "inbound_ack";
    frame["bufferId"] = *buffer;
    std::string text_frame = dump(frame);
    if (!co_await link->writer().push(std::move(text_frame))) co_return fail(std::string(kClosed));
    co_return ok();
  }

  // Steps 3-6; none when the turn was skipped or finished.
  Task<Result<void>> answer(const OrderedJson& event, const OrderedJson& source) {
    const std::string platform = trimmed_member(source, "platform").value_or("relay");
    // The dereferences here and on the next line rely on turn having checked that both ids are
    // present.
    const std::string user = *trimmed_member(source, "user_id");
    const std::string chat = *trimmed_member(source, "chat_id");
    const std::optional<std::string> thread = trimmed_member(source, "thread_id");
    const std::optional<std::string> scope = trimmed_member(source, "scope_id");
    const std::string name =
        trimmed_member(source, "user_display_name").value_or(trimmed_member(source, "user_name").value_or(user));
    const std::string chat_key = relay_chat_key(platform, chat, thread);
    const RelayTarget target{platform, chat, thread, scope, user};
    const std::optional<std::string> message_id = text_or_number(event, "message_id");
    // Message 7 in chat 42 on telegram gets the key "relay:telegram|42|:7". Without a message id
    // there is no key, and the turn skips the seen list and the outbox.
    const std::optional<std::string> key =
        message_id ? std::optional<std::string>(fmt::format("relay:{}:{}", chat_key, *message_id)) : std::nullopt;

    auto stored = co_await read_state(state, connection.id);
    OrderedJson current = stored && stored->is_object() ? *stored : OrderedJson::object();
    // A seen key means that the turn was finished earlier. Returning ok makes turn acknowledge it
    // again without a second answer.
    if (key && current.contains("seen") && current["seen"].is_array())
      for (const auto& seen : current["seen"])
        if (seen == *key) co_return ok();
    if (!current.contains("routes") || !current["routes"].is_object()) current["routes"] = OrderedJson::object();
    // The route is saved before any answer is tried, so relay_deliver can reach this chat even if
    // the turn fails. The object keeps insertion order, so trimming from the front drops the route
    // first added longest ago; updating a route does not move it.
    current["routes"][chat_key] = relay_target_json(target);
    while (current["routes"].size() > kRelayKept) current["routes"].erase(current["routes"].begin());
    if (auto saved = co_await write_state(state, connection.id, current); !saved) co_return saved;

    std::optional<std::string> reply;
    if (key) {
      const std::string id = connection.id;
      auto get = [this, id, k = *key] { return outbox_get(state.store, id, k); };
      auto row = co_await run_blocking_on(state.runtime(), std::move(get));
      if (!row) co_return std::move(row).error();
      // A redelivered message may already have its answer here. It is then sent as it stands, and
      // the message is not handled a second time.
      if (*row) reply = (*row)->message;
    }
    if (!reply) {
      // The platform prefix keeps equal user ids on different platforms apart, as in "telegram:42"
      // and "discord:42".
      InboundMessage inbound{.sender_id = fmt::format("{}:{}", platform, user), .sender_name = name,
                             .chat_key = chat_key, .text = trim(event["text"].get<std::string>())};
      auto outcome = co_await handle_channel_message(state, connection, std::move(inbound));
      if (!outcome) co_return std::move(outcome).error();
      // An empty outcome means there is nothing to send; the message is still marked as seen
      // further down.
      if (*outcome) {
        reply = (*outcome)->text;
        if (key) {
          const std::string id = connection.id;
          // Stored before sending, so that a failed send can be repeated from the outbox when the
          // connector redelivers the turn.
          auto put = [this, id, k = *key, text = *reply] { return outbox_put(state.store, id, k, "", text); };
          if (auto r = co_await run_blocking_on(state.runtime(), std::move(put)); !r) co_return r;
        }
      }
    }
    if (reply) {
      auto sent = co_await relay_send(link, target, message_id, *reply);
      if (!sent) {
        // The outbox helper gets the full reply and the send error, and the error is then passed
        // up so that turn withholds the acknowledgement.
        if (key)
          co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), connection.id, *key,
                                         *reply, sent.error());
        co_return Error(std::move(sent).error());
      }
    }
    if (key) {
      // Read afresh, because handling and sending may have taken long; writing back the copy from
      // the start would undo changes stored meanwhile.
      auto again = co_await read_state(state, connection.id);
      OrderedJson latest = again && again->is_object() ? *again : OrderedJson::object();
      if (!latest.contains("seen") || !latest["seen"].is_array()) latest["seen"] = OrderedJson::array();
      // Added only after the reply went out, so a turn that failed earlier is worked again on
      // redelivery. New keys go to the back and trimming takes the oldest from the front.
      latest["seen"].push_back(*key);
      while (latest["seen"].size() > kRelayKept) latest["seen"].erase(latest["seen"].begin());
      if (auto saved = co_await write_state(state, connection.id, std::move(latest)); !saved) co_return saved;
    }
    co_return ok();
  }

  Task<void> turn(const OrderedJson& frame) {
    const std::optional<std::string> buffer = text_or_number(frame, "bufferId");
    const OrderedJson event = frame.contains("event") ? frame["event"] : OrderedJson();
    const OrderedJson source = event.is_object() && event.contains("source") ? event["source"] : OrderedJson();
    std::string type = "text";
    if (event.is_object() && event.contains("message_type") && event["message_type"].is_string())
      type = event["message_type"].get<std::string>();
    // Turns that fail this test are acknowledged without an answer, so the connector need not keep
    // them. A missing chat_type counts as "dm"; with groups off, a turn of type "group" is dropped
    // this way.
    const bool answerable = (type == "text" || type == "command") && trimmed_member(event, "text") &&
                            source.is_object() && trimmed_member(source, "user_id") &&
                            trimmed_member(source, "chat_id") &&
                            (groups || trimmed_member(source, "chat_type").value_or("dm") == "dm");
    if (answerable) {
      auto answered = co_await answer(event, source);
      if (!answered) {
        // Not acknowledged: the connector delivers the turn again.
        failed(answered.error().message);
        co_return;
      }
    }
    // Comes after the answer on purpose: acknowledging first would give up the redelivery that a
    // failed answer depends on.
    if (auto acked = co_await ack(buffer); !acked) failed(acked.error().message);
  }

  // Ends when the queue is closed and drained. A failed turn does not stop it; the next frame is
  // taken as usual.
  Task<void> run(std::shared_ptr<FrameQueue> turns) {
    while (auto frame = co_await turns->pop()) {
      const OrderedJson parsed = parse_ordered_json_or_discarded(*frame);
      co_await turn(parsed);
    }
  }
};

// ---- the session ------------------------------------------------------------------------------

// Never ends by itself: a race around it ends with the session.
Task<void> idle() {
  StopSignal never;
  co_await never.wait();
}

// Moves messages from the socket to the inbox, including the failure that ends the stream, so the
// session loop learns the end in order with the data before it.
Task<void> read_into(ChannelSocket& socket, std::shared_ptr<TakenMessages> inbox) {
  for (;;) {
    // No deadline here: the session loop judges silence, since it also counts pings and pongs.
    auto message = co_await socket.read(Clock::time_point::max());
    const bool ended = !message;
    inbox->put(std::move(message));
    if (ended) break;
  }
  // Returning would finish the race in session_on_strand, perhaps before the loop has read the
  // last message and worked out why the session ended.
  co_await idle();
}

// The session's one path for sending: hello, acknowledgements, replies and pings all pass through
// its queue, so one write finishes before the next begins.
Task<void> write_from(ChannelSocket& socket, std::shared_ptr<FrameQueue> queue, std::shared_ptr<TakenMessages> inbox) {
  while (auto frame = co_await queue->pop()) {
    Result<void> written = ok();
    if (*frame == kPingFrame) {
      auto pinging = socket.send_ping();
      written = co_await std::move(pinging);
    } else {
      auto sending = socket.send_text(*frame);
      written = co_await std::move(sending);
    }
    if (!written) {
      // Reported through the inbox so that the loop ends the session. The word itself is not
      // shown; the loop chooses its own message.
      inbox->put(fail(std::string("write")));
      break;
    }
  }
  co_await idle();
}

// Holds the worker back until Session::frame has seen the descriptor, so that replies are cut by
// the connector's limits and not by the defaults.
Task<void> work_when_described(std::shared_ptr<StopSignal> described, std::shared_ptr<Worker> worker,
                               std::shared_ptr<FrameQueue> turns) {
  co_await described->wait();
  co_await worker->run(turns);
  co_await idle();
}

// Interprets what arrives during one connection. Loop takes messages and keeps the timers, text
// cuts them into frames and frame acts on each; a returned RelaySessionEnd travels back up the
// same way and stops the session.
struct Session {
  ChannelsState& state;
  ChannelConnection connection;
  ChannelSocket& socket;
  std::shared_ptr<RelayLink> link;
  std::shared_ptr<FrameQueue> writer;
  std::shared_ptr<FrameQueue> turns;
  std::shared_ptr<StopSignal> described_signal;
  RelayTimes times;
  bool described = false;
  std::string buffer;

  // Carries the described flag along, so the caller can tell whether the connector had accepted
  // the session before it failed.
  RelaySessionEnd failed(std::string text) { return RelaySessionEnd{std::move(text), described, false}; }

  // Returns an end only when the session has to stop. Malformed frames and unknown types are
  // ignored, so a connector may send types this code does not handle.
  Task<std::optional<RelaySessionEnd>> frame(const OrderedJson& value) {
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) co_return std::nullopt;
    const std::string type = value["type"].get<std::string>();
    if (type == "descriptor") {
      // Only the first descriptor counts; limits stay fixed for the rest of the session.
      if (described) co_return std::nullopt;
      // The order matters: limits are set before the link enters the registry and before the
      // worker is released, so neither kind of sender sees the defaults.
      link->set_limits(relay_limits(value.contains("descriptor") ? value["descriptor"] : OrderedJson()));
      described = true;
      relay_gateways(state).put(link);
      described_signal->request();
      mark_connected(state, connection.id);
      append_app_log("Relay connected");
    } else if (type == "inbound") {
      // Dropped without an acknowledgement, as is a turn that meets a full queue below.
      if (!described) co_return std::nullopt;
      if (!turns->try_push(dump(value))) append_app_log("Relay turn queue full; the connector will redeliver");
    } else if (type == "outbound_result") {
      // A frame without a result passes null on, which relay_send reports as not delivered.
      if (value.contains("requestId") && value["requestId"].is_string())
        link->deliver(value["requestId"].get<std::string>(), value.contains("result") ? value["result"] : OrderedJson());
    } else if (type == "passthrough_forward") {
      // The forward is acknowledged and goes no further; it does not enter the turn queue.
      if (value.contains("bufferId") && value["bufferId"].is_string()) {
        OrderedJson ack = OrderedJson::object();
        ack["type"] = "inbound_ack";
        ack["bufferId"] = value["bufferId"];
        std::string text_frame = dump(ack);
        if (!co_await writer->push(std::move(text_frame))) co_return failed(std::string(kClosed));
      }
    }
    co_return std::nullopt;
  }

  // Lines cut at newlines; a rest that parses is a frame too.
  Task<std::optional<RelaySessionEnd>> text(std::string data) {
    // Frames may be split over messages or share one. After one whole line plus a fragment, the
    // line is handled and the fragment waits here for the rest; a complete frame without a newline
    // is handled at once.
    buffer += data;
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      const std::string line = trim(std::string_view(buffer).substr(0, nl));
      buffer.erase(0, nl + 1);
      const OrderedJson value = parse_ordered_json_or_discarded(line);
      // Blank or unparsable lines are skipped without ending the session.
      if (value.is_discarded()) continue;
      if (auto end = co_await frame(value)) co_return end;
    }
    if (!trim(buffer).empty()) {
      const OrderedJson value = parse_ordered_json_or_discarded(trim(buffer));
      if (!value.is_discarded()) {
        // Cleared before the frame is handled, so the same text cannot be parsed again with the
        // next message.
        buffer.clear();
        if (auto end = co_await frame(value)) co_return end;
      }
    }
    co_return std::nullopt;
  }

  // Handles waiting messages first, then the deadlines, then sleeps until something arrives or the
  // next deadline is due. It returns only with the reason the session ended.
  Task<RelaySessionEnd> loop(std::shared_ptr<TakenMessages> inbox) {
    const auto descriptor_deadline = Clock::now() + 30s;
    auto last_receipt = Clock::now();
    auto next_tick = Clock::now();  // the first tick at once
    // The connector's pong to our ping, or its own ping, is a receipt too: a connector with
    // nothing to forward sends nothing else.
    auto control_seen = socket.last_control();
    for (;;) {
      // Reset before the inbox is checked, so that a message put in after the check still wakes
      // the wait at the bottom.
      inbox->arrived().reset();
      if (const auto control = socket.last_control(); control != control_seen) {
        control_seen = control;
        last_receipt = Clock::now();
      }
      if (auto message = inbox->take()) {
        last_receipt = Clock::now();
        if (!*message) {
          if (socket.last_end() == ChannelSocket::ReadEnd::closed) {
            const auto close = socket.close_frame();
            // Code 4401 ends the session without a failure text, which is how relay_runner tells a
            // rejected token from a lost connection. The reason "expired" marks a token that only
            // ran out of time.
            if (close && close->code == 4401)
              co_return RelaySessionEnd{std::nullopt, described, trim(close->reason) == "expired"};
            co_return failed("The relay connector closed the connection.");
          }
          co_return failed("The relay connection failed.");
        }
        // Binary messages are read as text too, through a lossy UTF-8 conversion.
        std::string data = (*message)->text ? (*message)->data : lossy_utf8((*message)->data);
        if (auto end = co_await text(std::move(data))) co_return *end;
        // Empties the inbox before any deadline is judged, so a descriptor that has already
        // arrived counts even if its time has just run out.
        continue;
      }
      const auto now = Clock::now();
      if (!described && now >= descriptor_deadline) co_return failed("The relay connector sent no descriptor.");
      if (now >= next_tick) {
        next_tick = now + times.tick;
        // Silence is checked before the next ping is queued. Data as well as pings and pongs have
        // moved last_receipt, so an idle but living connector passes.
        if (now - last_receipt > times.silence) co_return failed("The relay connector stopped answering.");
        std::string ping(kPingFrame);
        if (!co_await writer->push(std::move(ping))) co_return failed(std::string(kClosed));
        // The push may have waited for room, so the inbox and the clock are looked at again before
        // sleeping.
        continue;
      }
      // Before the descriptor arrives, its deadline may come first: with the tick 45 seconds away
      // and the deadline 30, it sleeps 30. Both lie after now, because the checks above did not
      // fire.
      const auto wake = described ? next_tick : std::min(next_tick, descriptor_deadline);
      auto arrived = inbox->arrived().wait();
      auto ticked = sleep_for(wake - now);
      (void)co_await first_of(std::move(arrived), std::move(ticked));
    }
  }
};

// Runs one connection from settings to clean-up. An end without a failure text means that the
// token was rejected; other outcomes carry a message for the channel status.
Task<RelaySessionEnd> session_on_strand(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                        RelayTimes times) {
  auto url = config_text(settings, "url");
  if (!url) co_return RelaySessionEnd{"Enter the Connector URL."};
  auto socket_url = relay_socket_url(*url);
  if (!socket_url) co_return RelaySessionEnd{socket_url.error().message};
  auto secret = co_await relay_secret(state, connection, settings, *socket_url);
  if (!secret) co_return RelaySessionEnd{secret.error().message};

  const RelayIdentity identity = relay_identity(settings);
  // Built after relay_secret, which may spend time provisioning, because the token's lifetime
  // starts now. It uses the gateway name that came with the secret, which can differ from the
  // configured one.
  const std::string token = relay_upgrade_token(secret->gateway, secret->secret, now_seconds(state));
  if (token.find_first_of("\r\n") != std::string::npos)
    co_return RelaySessionEnd{"The Gateway ID has characters a header cannot carry."};
  if (!http::parse_web_url(*socket_url)) co_return RelaySessionEnd{"This Connector URL is not valid."};
  // Shared with connect, which leaves the HTTP status of a declined upgrade in it.
  auto declined = std::make_shared<int>(0);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", "Bearer " + token);
  const std::optional<std::chrono::milliseconds> limit = std::chrono::milliseconds(30'000);
  auto opening = ChannelSocket::connect(*socket_url, limit, std::move(headers), declined);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // An empty end, not a failure: relay_runner takes it as a refused secret, not as an
    // unreachable connector.
    if (*declined == 401 || *declined == 403) co_return RelaySessionEnd{};
    co_return RelaySessionEnd{http::unreachable("Could not reach this relay connector.")};
  }
  std::unique_ptr<ChannelSocket> socket = std::move(*opened);

  auto writer = std::make_shared<FrameQueue>(kRelayQueueFrames);
  auto turns = std::make_shared<FrameQueue>(kRelayQueueFrames);
  auto link = std::make_shared<RelayLink>(connection.id, identity.bot_id, writer);
  OrderedJson hello = OrderedJson::object();
  hello["type"] = "hello";
  hello["platform"] = identity.platform;
  hello["botId"] = identity.bot_id;
  // Queued before write_from starts, which makes it the first frame on the wire.
  if (!writer->try_push(dump(hello))) co_return RelaySessionEnd{std::string(kClosed)};

  auto described = std::make_shared<StopSignal>();
  auto worker = std::make_shared<Worker>(Worker{state, connection, link, config_flag(settings, "groups", false)});
  auto inbox = std::make_shared<TakenMessages>();
  Session session{state, connection, *socket, link, writer, turns, described, times};
  // The three helpers go idle when their work is done, so the loop is normally the one that
  // finishes, and index 0 holds its reason.
  auto raced = co_await first_of(
      session.loop(inbox),
      first_of(read_into(*socket, inbox), first_of(write_from(*socket, writer, inbox),
                                                   work_when_described(described, worker, turns))));
  // First no new sender can find the link, then pushes are refused, then waiting senders are
  // woken. With the last two swapped, a sender registering in between would sit out its whole
  // confirmation limit.
  relay_gateways(state).remove(link);
  writer->close();
  turns->close();
  link->drop_all();
  co_await socket->close();
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return RelaySessionEnd{std::string(kClosed), session.described};
}

}  // namespace

// Tries a pasted secret first, then one provisioned earlier, and contacts the connector only when
// neither fits. A newly issued secret is stored before it is returned.
Task<Result<RelaySecret>> relay_secret(ChannelsState& state, const ChannelConnection& connection,
                                       const ChannelSettings& settings, std::string socket_url) {
  if (auto pasted = secret_text(settings, "secret")) co_return RelaySecret{*pasted, relay_gateway_id(settings)};
  const std::string gateway_id = relay_gateway_id(settings);
  // Ties a provisioned secret to one address and gateway id; changing either setting makes the
  // stored fingerprint differ, and the secret is not reused.
  const std::string fingerprint = sha256_hex_lower(socket_url + "\n" + gateway_id);
  const std::string id = connection.id;
  auto stored = co_await read_state(state, id);
  OrderedJson current = stored && stored->is_object() ? *stored : OrderedJson::object();
  auto read_session = [&state, id] { return read_channel_secret(state.credentials(), id, kSessionSecret); };
  const std::optional<std::string> session = co_await run_blocking_on(state.runtime(), std::move(read_session));
  const bool named = current.contains("provisioned");
  if (session && current.value("provisioned", "") == fingerprint) {
    // The connector may have answered with its own gateway name, which was stored and must go with
    // the secret.
    std::string gateway = current.contains("gateway") && current["gateway"].is_string()
                              ? current["gateway"].get<std::string>()
                              : gateway_id;
    co_return RelaySecret{*session, std::move(gateway)};
  }
  if (session && !named) {
    // Provisioned before, but the state that names it was never written: the connector
    // would not issue the secret again, so it is used and the state written now.
    current["provisioned"] = fingerprint;
    current["gateway"] = gateway_id;
    // A failed save is only logged, since the secret in hand still works; the next call comes
    // through this branch again.
    if (auto saved = co_await write_state(state, id, current); !saved)
      log_line("the relay gateway's provisioning was not recorded: {}", saved.error().message);
    co_return RelaySecret{*session, gateway_id};
  }

  auto identity_token = secret_text(settings, "identity");
  if (!identity_token) co_return fail("Enter the Gateway secret, or an Identity token to provision one.");
  const RelayIdentity identity = relay_identity(settings);
  OrderedJson body = OrderedJson::object();
  body["gatewayId"] = gateway_id;
  body["platform"] = identity.platform;
  body["botId"] = identity.bot_id;
  body["gatewayEndpoint"] = "";
  body["routeKeys"] = OrderedJson::array();
  body["displayName"] = "Quonvelli";
  http::HttpRequest request{.method = "POST", .url = relay_http_base(socket_url) + "/relay/provision"};
  request.headers = {{"Authorization", "Bearer " + *identity_token}, {"Content-Type", "application/json"}};
  request.body = dump(body);
  request.total_timeout = 20s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach the relay connector to provision this gateway.", answer));
  // The kRelayRefused prefix has an effect: relay_runner stops on texts that start with it and
  // retries the others.
  if (answer->status == 401 || answer->status == 403)
    co_return fail(fmt::format("{} It refused the Identity token.", kRelayRefused));
  OrderedJson parsed = parse_ordered_json_or_discarded(answer->body);
  // Unparsable text becomes null, so the lookups below find no members and need no separate case.
  if (parsed.is_discarded()) parsed = OrderedJson();
  auto member = [&parsed](const char* key) -> std::optional<std::string> {
    if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_string()) return std::nullopt;
    return parsed[key].get<std::string>();
  };
  if (!http_success(answer->status)) {
    // Without an error text the message would end in "(500) "; the loop below trims that space.
    std::string text = fmt::format("The relay connector refused to provision this gateway ({}) {}", answer->status,
                                   cut_chars(member("error").value_or(""), 120));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
    co_return fail(std::move(text));
  }
  auto issued = member("secret");
  if (!issued || issued->empty()) {
    // The connector knows this gateway but will not repeat its secret. Retrying cannot change
    // that, so this also carries the prefix that stops the runner.
    if (parsed.is_object() && parsed.contains("secretIssued") && parsed["secretIssued"] == false)
      co_return fail(fmt::format(
          "{} It already holds gateway {} and did not issue its secret again. Paste the Gateway secret, or choose "
          "another Gateway ID.",
          kRelayRefused, gateway_id));
    co_return fail("The relay connector sent no secret.");
  }
  const std::string gateway = member("gatewayId").value_or(gateway_id);
  // The secret is stored before the state. If a first provisioning stops between the two, the next
  // call finds an unnamed secret and adopts it; the other order could leave a record without its
  // secret.
  auto keep = [&state, id, secret = *issued] { return store_channel_secret(state.credentials(), id, kSessionSecret, secret); };
  if (auto kept = co_await run_blocking_on(state.runtime(), std::move(keep)); !kept) co_return std::move(kept).error();
  current["provisioned"] = fingerprint;
  current["gateway"] = gateway;
  if (auto saved = co_await write_state(state, id, current); !saved) co_return std::move(saved).error();
  append_app_log("Relay gateway provisioned");
  co_return RelaySecret{*issued, gateway};
}

Task<RelaySessionEnd> relay_gateway(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                    RelayTimes times) {
  // The socket's reads and writes all complete on this strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, session_on_strand(state, std::move(connection), std::move(settings), times));
}

namespace {

struct PassStart {
  ChannelConnection connection;
  ChannelSettings settings;
};

// Runs before each dial, so changed settings take effect on the next connection. A failed listing,
// a missing connection and a disabled one all give nullopt, which ends the runner.
std::optional<PassStart> read_pass(ChannelsState& state, const RunnerContext& context) {
  auto listed = list_channel_connections(state);
  if (!listed) return std::nullopt;
  auto connection = take_connection_by_id(*listed, context.connection_id);
  if (!connection || !connection->enabled) return std::nullopt;
  // Must come before the return, which moves the connection and its config away.
  ChannelSettings settings =
      load_channel_secrets(state.credentials(), connection->id, context.provider, connection->config);
  return PassStart{std::move(*connection), std::move(settings)};
}

}  // namespace

// Dials again after each session until the connection is gone or disabled, or the connector's
// refusal is final. Ordinary failures wait and retry. A rejected token on a session that had
// worked gets one immediate redial; if that is rejected too, the secret is reported as revoked and
// the runner stops.
Task<void> relay_runner(RunnerContext context) {
  ChannelsState& state = *context.channels;
  std::uint64_t delay = kFirstBackoffSeconds;
  bool redialled_once = false;
  for (;;) {
    auto read = [&state, &context] { return read_pass(state, context); };
    std::optional<PassStart> pass = co_await run_blocking_on(state.runtime(), std::move(read));
    if (!pass) co_return;
    const auto started = steady_now(state);
    RelaySessionEnd end = co_await relay_gateway(state, pass->connection, pass->settings);
    const auto lasted = steady_now(state) - started;
    // A session of more than five minutes counts as healthy, so the next wait starts from the
    // first step again.
    if (lasted > 300s) delay = kFirstBackoffSeconds;
    if (end.failure) {
      // An ordinary failure clears the mark, so a later rejection gets its own redial.
      redialled_once = false;
      append_app_log("Relay channel unavailable");
      set_channel_status(state, context.connection_id, *end.failure);
      if (end.failure->starts_with(kRelayRefused)) co_return;
      co_await reconnect_backoff(state, delay);
      continue;
    }
    if (end.expired) {
      append_app_log("Relay upgrade token expired; re-dialing");
      // A session of ten seconds or more redials at once. A shorter one waits first, so a
      // connector that keeps answering "expired" is not dialled in a tight loop.
      if (lasted >= 10s) continue;
      co_await reconnect_backoff(state, delay);
      continue;
    }
    // The redial was rejected as well, so waiting would not help.
    if (redialled_once) {
      set_channel_status(state, context.connection_id, fmt::format("{}{}", kRelayRefused, kRevoked));
      co_return;
    }
    // The connector had accepted this secret earlier in the same session, so one fresh token is
    // tried before giving up.
    if (end.described) {
      redialled_once = true;
      append_app_log("Relay refused the upgrade token; re-dialing once");
      continue;
    }
    // Never accepted in this session: the settings are probably wrong, so the status says what to
    // check and the loop keeps retrying with a wait.
    append_app_log("Relay refused the upgrade token");
    set_channel_status(state, context.connection_id,
                       "The relay connector refused this gateway's secret. Check the Gateway ID and secret.");
    co_await reconnect_backoff(state, delay);
  }
}

namespace {

// Holds the state by reference, so the state must outlive the sender registered in it.
class RelaySender final : public ChannelSender {
 public:
  explicit RelaySender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string connection_id, ChannelSettings settings, std::string target,
                        std::string text) const override {
    // Not a coroutine itself: it moves the arguments into relay_deliver's task, which refers to
    // the state and not to this object.
    return relay_deliver(state_, std::move(connection_id), std::move(settings), std::move(target), std::move(text));
  }

 private:
  ChannelsState& state_;
};

}  // namespace

// If the runner cannot be added, the sender is not added either, and the error is returned.
Result<void> add_relay_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("relay", relay_runner); !r) return r;
  return state.senders.add("relay", std::make_shared<RelaySender>(state));
}

}  // namespace qv::channels::relay
