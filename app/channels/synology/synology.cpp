/*
 * Takes a Synology Chat bot's webhook posts and sends the replies to the bot's incoming URL.
 * run_synology opens the route, announces its address and hands each queued request to
 * handle_request, which checks the token, reads the fields, answers and spawns synology_turn. A
 * turn takes its reply from handle_channel_message or from a stored outbox row, and synology_send
 * posts it piece by piece. Repeated posts are caught in two places: the in-memory list of seen
 * keys, and the outbox row, which is written before the send and deleted after it succeeds.
 */
#include "app/channels/synology/synology.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/synology/nas_client.h"
#include "app/channels/web/open_probes.h"
#include "app/core/json_requests.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::synology {

namespace {

constexpr std::string_view kUnreachable = "Could not reach the Synology NAS.";
IngressResponse error_answer(std::uint16_t status, std::string_view text) {
  OrderedJson body = OrderedJson::object();
  body["error"] = text;
  return json_response(status, body);
}

// The JSON is percent-encoded because it travels as one form field, where a bare & or = in the
// reply would split it. Target "12" adds user_ids [12]; a target that is no decimal number leaves
// user_ids out.
std::string reply_payload(std::string_view piece, std::string_view target) {
  OrderedJson payload = OrderedJson::object();
  payload["text"] = piece;
  if (auto user = decimal_u64(target)) payload["user_ids"] = OrderedJson::array({*user});
  return "payload=" + http::percent_encode(dump_json(payload));
}

// The code is added only when the body is JSON with a whole number of 0 or more at /error/code.
// Status 200 with {"success":false,"error":{"code":7}} gives "(HTTP 200, error 7)"; an unreadable
// body gives just "(HTTP 200)".
std::string refusal(const NasAnswer& answer) {
  const Json body = parse_json_or_discarded(answer.body);
  std::string code;
  const Json::json_pointer at("/error/code");
  if (body.is_object() && body.contains(at) && body.at(at).is_number_unsigned())
    code = fmt::format(", error {}", body.at(at).get<std::uint64_t>());
  else if (body.is_object() && body.contains(at) && body.at(at).is_number_integer() && body.at(at).get<std::int64_t>() >= 0)
    code = fmt::format(", error {}", body.at(at).get<std::int64_t>());
  return fmt::format("Synology Chat refused the reply (HTTP {}{}).", answer.status, code);
}

// With status 200, only a boolean false in "success" counts as a refusal. A body that is no JSON
// object, or one without that member, is taken as accepted.
bool accepted(const NasAnswer& answer) {
  if (answer.status != 200) return false;
  const Json body = parse_json_or_discarded(answer.body);
  if (!body.is_object()) return true;
  auto success = body.find("success");
  return success == body.end() || !success->is_boolean() || success->get<bool>();
}

// Empty text is not a number here, so a missing user_id fails the same check as a malformed one.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string without_leading_white_space(std::string_view text) {
  std::string rest(text);
  // trim() knows Unicode white space; what it kept begins where the leading white space ends,
  // and nothing before that point can match it.
  const std::string trimmed = trim(rest);
  // Searching for an empty string would match at 0 and hand the blank text back whole.
  if (trimmed.empty()) return "";
  return rest.substr(rest.find(trimmed));
}

void log_reply_failure(ChannelsState& state, std::string_view connection_id, std::string_view error) {
  append_app_log(fmt::format("Synology Chat reply failed: {}", error));
  set_channel_status(state, connection_id, error);
}

// A post on its way to its turn. The key is the one admit saw; synology_turn puts "syno:" before
// it for the outbox.
struct Post {
  InboundMessage message;
  std::string key;
};

// Everything but the state is taken by value, because the turn runs on after handle_request has
// returned.
Task<void> synology_turn(ChannelsState& state, ChannelConnection connection, ChannelSettings settings, Post post) {
  // Post 42 becomes "syno:42". The lookup, the put and both deletes must use this same key, or a
  // stored reply is not found again.
  const std::string message_key = "syno:" + post.key;
  auto look = [&state, &connection, &message_key] { return outbox_get(state.store, connection.id, message_key); };
  // Store work goes through run_blocking_on because the I/O threads may not open the file.
  auto stored = co_await run_blocking_on(state.runtime(), std::move(look));
  // Without this lookup the turn cannot tell whether a reply is already waiting, so it stops
  // before running the companion.
  if (!stored) {
    log_reply_failure(state, connection.id, stored.error().message);
    co_return;
  }
  GateReply reply;
  // A stored reply skips handle_channel_message, so the companion does not answer the same message
  // a second time.
  if (*stored) {
    // The NAS delivered this post again after a restart that came before its reply went out.
    reply = GateReply{(*stored)->reply_to, (*stored)->message};
  } else {
    // Copied before the message is moved away on the next step; the apology still needs it as its
    // target.
    const std::string chat_key = post.message.chat_key;
    auto outcome = co_await handle_channel_message(state, connection, std::move(post.message));
    // Three outcomes: an error turns into an apology that goes through the outbox like a normal
    // reply, an empty value means there is nothing to say, and a value is the reply.
    if (!outcome) {
      append_app_log(fmt::format("Synology Chat channel turn failed: {}", outcome.error().message));
      set_channel_status(state, connection.id, kMessageFailedStatus);
      reply = GateReply{chat_key, std::string(kGateApology)};
    } else if (!*outcome) {
      // With nothing to say, a row under this key is removed, so a later delivery finds no reply
      // to send.
      auto drop = [&state, &connection, &message_key] { return outbox_delete(state.store, connection.id, message_key); };
      if (auto dropped = co_await run_blocking_on(state.runtime(), std::move(drop)); !dropped)
        log_reply_failure(state, connection.id, dropped.error().message);
      co_return;
    } else {
      reply = std::move(**outcome);
    }
    auto put = [&state, &connection, &message_key, &reply] {
      return outbox_put(state.store, connection.id, message_key, reply.target, reply.text);
    };
    // A reply that could not be stored is not sent either: the row has to exist before the first
    // piece goes out, so that a restart during the send can pick it up.
    if (auto kept = co_await run_blocking_on(state.runtime(), std::move(put)); !kept) {
      log_reply_failure(state, connection.id, kept.error().message);
      co_return;
    }
  }
  auto sent = co_await synology_send(state, std::move(settings), reply.target, reply.text);
  if (!sent) {
    // The row stays: a later delivery of the same post sends what did not go.
    co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), connection.id, message_key,
                                   reply.text, sent.error());
    log_reply_failure(state, connection.id, sent.error().message);
    co_return;
  }
  // The row goes only after the whole reply was accepted. If this delete fails, the row remains
  // and a later turn for the same post would send the reply again.
  auto drop = [&state, &connection, &message_key] { return outbox_delete(state.store, connection.id, message_key); };
  if (auto dropped = co_await run_blocking_on(state.runtime(), std::move(drop)); !dropped)
    log_reply_failure(state, connection.id, dropped.error().message);
}

// Each path answers the request once. The token is checked before the other fields are read, and
// the turn is spawned only after the 204 has been given.
void handle_request(TransportPass& pass, IngressRequest& request) {
  if (request.method != "POST") {
    request.reply->answer(text_response(405, "Synology Chat posts here."));
    return;
  }
  const auto secret = secret_text(pass.settings, "token");
  // Both tokens are trimmed before the comparison, so white space picked up while pasting does not
  // matter.
  const std::string configured = secret ? trim(*secret) : std::string();
  // The token is found without building the post: a post from anyone without it is never
  // built, however large.
  std::optional<std::string> presented;
  // A JSON object body is read only as JSON and any other body as a form. The query's token counts
  // only when the body gave none.
  if (auto member = synology_json_token(request.body)) presented = std::move(*member);
  else presented = synology_post_field(nullptr, request.body, "token");
  if (!presented) presented = query_value(request.query, "token");
  const std::string offered = presented ? trim(*presented) : std::string();
  // The empty check comes first: with no token configured, a post without a token would otherwise
  // compare equal and be let in.
  if (configured.empty() || !constant_time_equal(offered, configured)) {
    request.reply->answer(error_answer(401, "invalid token"));
    return;
  }
  const BodyJson parsed = parse_body_json(request.body);
  // Null for anything but a JSON object, which makes each field lookup below read the body as a
  // form.
  const OrderedJson* json = parsed.json && parsed.value.is_object() ? &parsed.value : nullptr;
  auto field = [&](std::string_view name) { return synology_post_field(json, request.body, name); };
  const std::string user = field("user_id").value_or("");
  // The id serves as sender, chat key and reply target, and reply_payload sends it back as a
  // number.
  if (!all_digits(user)) {
    request.reply->answer(error_answer(400, "user_id and text are required"));
    return;
  }
  std::string text = field("text").value_or("");
  const std::string trigger = field("trigger_word").value_or("");
  // With trigger "bot", the text "  bot hello" becomes " hello" and then "hello" after the trim. A
  // text that does not begin with the trigger stays whole.
  if (!trigger.empty()) {
    const std::string rest = without_leading_white_space(text);
    if (rest.starts_with(trigger)) text = rest.substr(trigger.size());
  }
  text = trim(text);
  const std::string username = field("username").value_or("");
  const std::string post_id = field("post_id").value_or("");
  // Without a post_id, user 5 and timestamp 1700 make the key "5:1700".
  const std::string key = post_id.empty() ? fmt::format("{}:{}", user, field("timestamp").value_or("")) : post_id;
  // Synology Chat never waits for the companion.
  request.reply->answer(ingress_response(204, "text/plain; charset=utf-8", ""));
  // A post left empty once its trigger is removed has had its 204, but starts no turn and takes no
  // place among the seen keys.
  if (text.empty()) return;
  // A repeat is dropped only after its 204, so the NAS gets the same answer for it as for the
  // first delivery.
  if (!synology_seen_posts(pass.state).admit(pass.connection.id, key)) return;
  Post post{.message = {.sender_id = user,
                        .sender_name = trim(username).empty() ? user : username,
                        .chat_key = user,
                        .text = std::move(text)},
            .key = key};
  pass.state.runtime()->spawn(synology_turn(pass.state, pass.connection, pass.settings, std::move(post)),
                              "Synology Chat turn");
}

}  // namespace

// Search and append happen under one lock, so of two simultaneous deliveries of a key only one
// gets true. The list lives in memory: after a restart an old key is admitted again, and the
// outbox row then decides what is sent.
bool SynologySeenPosts::admit(std::string_view connection_id, std::string_view key) {
  qv::MutexLock lock(mu_);
  auto it = posts_.find(connection_id);
  if (it == posts_.end()) it = posts_.emplace(std::string(connection_id), std::deque<std::string>()).first;
  auto& keys = it->second;
  // A repeat does not move its key to the newest place. Once 256 newer keys have come in, the key
  // is forgotten and would be admitted again.
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
  keys.emplace_back(key);
  while (keys.size() > kSynologySeenPosts) keys.pop_front();
  return true;
}

namespace {

// Reads the top-level `token` members of a JSON object and nothing else, the last one
// counting as the library's reading keeps it.
class TokenMember : public nlohmann::json_sax<Json> {
 public:
  // Null, booleans and fractions count as no token, and they also wipe an earlier one:
  // {"token":"a","token":null} ends with none.
  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  // Only a number of 0 or more is read as its digits; the reader gives those as unsigned.
  bool number_integer(number_integer_t v) override {
    return value(v >= 0 ? std::optional<std::string>(std::to_string(v)) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool key(string_t& k) override {
    // Only depth 1 counts, so the token in {"a":{"token":"x"}} is passed over.
    at_token_ = depth_ == 1 && k == "token";
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return --depth_, true; }
  // An array at the top level stops the reading, since the body is then no object.
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<std::string> take() { return std::move(token_); }

 private:
  // Scalars of all kinds end here. The flag is cleared after each, so a value belongs only to the
  // key just before it.
  bool value(std::optional<std::string> v) {
    if (depth_ == 0) return false;  // a top level that is no object
    if (at_token_) token_ = std::move(v);
    at_token_ = false;
    return true;
  }
  // An object or array given as the token replaces an earlier token with none, and its contents
  // lie too deep to be taken for one.
  bool open() {
    if (at_token_) token_.reset();
    at_token_ = false;
    ++depth_;
    return true;
  }
  // Number of objects and arrays open at this point; 0 means the top-level value has not begun.
  std::size_t depth_ = 0;
  // True from a top-level "token" key until its value starts.
  bool at_token_ = false;
  std::optional<std::string> token_;
};

}  // namespace

// The two kinds of none differ for handle_request: "{}" gives an inner none, so the form is not
// tried, while "token=abc" gives the outer none and is then read as a form.
std::optional<std::optional<std::string>> synology_json_token(std::string_view body) {
  TokenMember reader;
  if (sax_parse_request<Json>(body, reader) != RequestOutcome::parsed) return std::nullopt;
  return reader.take();
}

SynologySeenPosts& synology_seen_posts(ChannelsState& state) { return state.adapters.get<SynologySeenPosts>(); }

// A JSON 7 comes back as "7"; null, booleans, fractions, arrays and objects come back as none.
// Given a JSON object, the raw body is not looked at.
std::optional<std::string> synology_post_field(const OrderedJson* json_body, std::string_view body,
                                               std::string_view name) {
  if (json_body != nullptr) {
    auto it = json_body->find(name);
    if (it == json_body->end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    // A negative number is no field at all.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
  }
  // When a form repeats a name, the first pair wins.
  for (auto& [n, v] : parse_form_pairs(body))
    if (n == name) return v;
  return std::nullopt;
}

// After the scheme, "me@nas:5001/chat" is cut to "me@nas:5001", then "nas:5001", then "nas". The
// scheme must be in lower case.
std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // Cutting at the last @ drops the whole user part even when it contains an @ itself.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // A bracketed IPv6 host holds colons of its own, so it ends at the bracket and not at the first
  // colon.
  if (authority.starts_with("[")) {
    authority.remove_prefix(1);
    host = authority.substr(0, authority.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string synology_webhook_address(std::string_view endpoint, std::string_view ip) {
  std::string out(endpoint);
  const std::string from = "://127.0.0.1:";
  const std::string to = fmt::format("://{}:", ip);
  for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
    out.replace(at, from.size(), to);
  return out;
}

// Connecting a UDP socket sends no packet; it makes the system choose a route, and the socket's
// local address then tells which of this computer's addresses faces the host. A host without an
// IPv4 address gives none.
Task<std::optional<std::string>> local_lan_address(std::string host, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  // Makes a failed lookup come back as a value in the tuple instead of an exception.
  constexpr auto as_error = asio::as_tuple(asio::use_awaitable);
  asio::ip::udp::resolver resolver(ex);
  auto [resolve_error, targets] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, std::to_string(port),
                                                                  as_error);
  if (resolve_error) co_return std::nullopt;
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) co_return std::nullopt;
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::nullopt;
  bool connected = false;
  for (const auto& target : targets) {
    socket.connect(target.endpoint(), ec);
    if (!ec) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  // A loopback or unspecified address would be of no use to a NAS elsewhere on the network, so the
  // caller shows its hint instead.
  if (ec || local.address().is_unspecified() || local.address().is_loopback()) co_return std::nullopt;
  co_return local.address().to_string();
}

// Pieces go out in order and the first failure ends the send. The failing piece wraps the error,
// which synology_turn hands to keep_undelivered_rest.
Task<SendResult> synology_send(ChannelsState& state, ChannelSettings settings, std::string target,
                               std::string text) {
  auto incoming = web::synology_incoming_url(settings);
  if (!incoming) co_return std::move(incoming).error();
  bool first = true;
  for (const ReplyPiece& piece : reply_pieces(text, kSynologyPieceChars)) {
    // The wait falls between pieces only: three pieces mean two waits of 600 ms, 1200 ms in all.
    if (!first) co_await channel_sleep(state, kSynologyPieceGap);
    first = false;
    NasRequest request{.url = *incoming,
                       .content_type = "application/x-www-form-urlencoded",
                       .body = reply_payload(piece.text, target),
                       .self_signed = config_flag(settings, "self_signed", false)};
    auto called = co_await nas_call(std::move(request));
    // A call without any answer gets the fixed text and no status; a refusal below passes the
    // NAS's status along.
    if (!called.answer) co_return piece.failed(fail(http::unreachable(kUnreachable)));
    if (!accepted(*called.answer))
      co_return piece.failed(SendError(fail(refusal(*called.answer)), called.answer->status));
  }
  co_return SendResult();
}

RunnerFrame synology_frame() { return RunnerFrame{.failure_log = "Synology Chat channel unavailable: {}"}; }

Task<Result<void>> run_synology(TransportPass& pass) {
  // Only replies use the incoming URL, yet it is checked before the route opens, so a missing one
  // shows at the start and not at the first reply.
  auto incoming = web::synology_incoming_url(pass.settings);
  if (!incoming) co_return std::move(incoming).error();
  if (auto token = required_secret(pass.settings, "token"); !token) co_return std::move(token).error();
  const bool lan = !config_text(pass.settings, "public_url").has_value();
  auto route = co_await open_ingress_route(pass.state, pass.connection.id, lan, pass.settings);
  if (!route) co_return std::move(route).error();
  std::string shown = route->endpoint;
  std::string status = "Listening";
  if (lan) {
    // The port only completes the endpoint for the route lookup. Nothing is sent to it, so the
    // URL's own port need not be read.
    const std::uint16_t port = incoming->starts_with("https://") ? 443 : 80;
    // Failing to find the address does not stop the channel: it listens all the same, and the
    // status asks the person to put the IP in by hand.
    if (const auto host = url_host(*incoming); !host) {
      status = "Listening · use this computer's IP in place of 127.0.0.1";
    } else if (auto address = co_await local_lan_address(*host, port)) {
      shown = synology_webhook_address(shown, *address);
    } else {
      status = "Listening · this computer's network address is unknown; use its IP in place of 127.0.0.1";
    }
  }
  announce_listening(pass.state, pass.connection.id, std::move(shown), status, "Synology Chat channel listening");
  while (auto request = co_await route->queue->next()) handle_request(pass, *request);
  co_return ok();
}

namespace {

// Lets other code send through this channel by its registered id. It keeps a reference, so the
// state must outlive it.
class SynologySender final : public ChannelSender {
 public:
  explicit SynologySender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return synology_send(state_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  ChannelsState& state_;
};

}  // namespace

// If the runner cannot be entered, the sender is not tried and that error is returned.
Result<void> add_synology_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("synology-chat", framed_runner(synology_frame(), run_synology)); !r) return r;
  return state.senders.add("synology-chat", std::make_shared<SynologySender>(state));
}

}  // namespace qv::channels::synology
