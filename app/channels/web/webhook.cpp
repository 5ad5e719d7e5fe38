// The signed webhook: any script posts a message, signed with the connection's secret; the
// reply comes back in the answer and, with a callback address, is posted there too.
#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "app/async/runtime.h"
#include "app/channels/common/chat_names.h"
#include "app/channels/common/digest.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/web/web_channels.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels::web {

Result<std::optional<std::string>> webhook_callback_url(const ChannelSettings& settings) {
  auto url = config_text(settings, "callback_url");
  if (!url) return std::optional<std::string>();
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return fail("Enter the Callback URL starting with https://.");
  return url;
}

namespace {

// Opens the signed bytes of the timestamped scheme. An untimed body that starts with it is
// refused, so that bytes signed for one scheme cannot count as a body of the other.
constexpr std::string_view kSignedPrefix = "quonvelli-v1:";
// The allowed clock difference in either direction, and also how long an untimed signature is
// remembered.
constexpr std::int64_t kSkewSeconds = 300;
// This and the next limit bound the memory of the two guards; past them the oldest entry falls out
// first.
constexpr std::size_t kSeenSignatures = 4096;
constexpr std::size_t kDeliveries = 256;
constexpr std::size_t kEventChars = 8000;

}  // namespace

// Returns false for a signature already seen, otherwise records it. Passing a time selects the
// untimed list, whose entries expire: one entered at 1000 still blocks at 1300 and is dropped at
// 1301. Timed entries leave only when the list overflows, since their own timestamp already limits
// how long they are accepted.
bool WebhookSeenSignatures::admit(const std::string& signature, std::optional<std::int64_t> untimed_now) {
  qv::MutexLock lock(mu_);
  if (untimed_now) {
    while (!untimed_.empty() && *untimed_now - untimed_.front().second > kSkewSeconds) untimed_.pop_front();
    const std::string hash = sha256_hex_lower(signature);
    // A repeat does not renew the stored time, so the list stays in order of entry and expiry can
    // stop at the first entry that is still fresh.
    for (const auto& [h, at] : untimed_)
      if (h == hash) return false;
    untimed_.emplace_back(hash, *untimed_now);
    while (untimed_.size() > kSeenSignatures) untimed_.pop_front();
    return true;
  }
  for (const auto& s : timed_)
    if (s == signature) return false;
  timed_.push_back(signature);
  while (timed_.size() > kSeenSignatures) timed_.pop_front();
  return true;
}

// Lets a sender retry after a failed turn. The text must be in the same trimmed, lower-case form
// that was admitted, or its hash will not match.
void WebhookSeenSignatures::forget_untimed(const std::string& signature) {
  qv::MutexLock lock(mu_);
  const std::string hash = sha256_hex_lower(signature);
  std::erase_if(untimed_, [&](const auto& entry) { return entry.first == hash; });
}

// The outer optional tells whether the key is known, the inner one whether its answer is there
// yet. A delivery still running thus comes back as a set outer optional holding an empty one.
std::optional<std::optional<OrderedJson>> WebhookDeliveries::find(const std::string& key) {
  qv::MutexLock lock(mu_);
  for (const auto& [k, answer] : entries_)
    if (k == key) return answer;
  return std::nullopt;
}

// Lookup and entry share one lock, so two callers with the same key cannot both be told that it is
// new. An empty result means the key has just been entered as running.
std::optional<std::optional<OrderedJson>> WebhookDeliveries::find_or_enter(const std::string& key) {
  qv::MutexLock lock(mu_);
  for (const auto& [k, answer] : entries_)
    if (k == key) return answer;
  entries_.emplace_back(key, std::nullopt);
  while (entries_.size() > kDeliveries) entries_.pop_front();
  return std::nullopt;
}

// Does nothing when the key has been pushed out in the meantime. Keys are entered only when
// missing, so at most one entry matches and the move happens once.
void WebhookDeliveries::answer(const std::string& key, OrderedJson answer) {
  qv::MutexLock lock(mu_);
  for (auto& [k, a] : entries_)
    if (k == key) a = std::move(answer);
}

namespace {

IngressResponse error_answer(std::uint16_t status, std::string_view text) {
  OrderedJson body = OrderedJson::object();
  body["error"] = text;
  return json_response(status, body);
}

// Used both to check incoming requests and to sign the callback, so a change of form affects both
// directions.
std::string webhook_signature(std::string_view secret, std::string_view bytes) {
  return "sha256=" + hmac_sha256_hex(secret, bytes);
}

// Upper-case hex and surrounding blanks in the header are accepted. The comparison takes constant
// time, so its duration does not tell how much of the signature was right.
bool signature_matches(std::string_view presented, std::string_view secret, std::string_view bytes) {
  return constant_time_equal(ascii_lower(trim(presented)), webhook_signature(secret, bytes));
}

// A signature that matched: trimmed and lower-cased, with its scheme.
struct Signature {
  std::string text;
  bool timed = false;
};

// Checks the signature of the request. A timestamped one also passes the replay guard here
// (and stays remembered when the request is refused later); an untimed one is left to the
// caller's guard, which runs after the delivery check so that a repeated delivery still
// gets its stored answer.
std::optional<Signature> check_signature(ChannelsState& state, const IngressRequest& request,
                                         const ChannelSettings& settings, std::int64_t now) {
  const auto secret = secret_text(settings, "secret");
  if (!secret) return std::nullopt;
  const std::string key = trim(*secret);
  // Without a usable secret no request is accepted; an empty key would still yield a signature
  // that anyone could compute.
  if (key.empty()) return std::nullopt;
  const auto signature = request_header(request, "x-quonvelli-signature");
  const auto timestamp = request_header(request, "x-quonvelli-timestamp");
  const std::string_view body = request.body;
  if (signature && timestamp) {
    const std::string stamp = trim(*timestamp);
    const auto value = decimal_u64(stamp);
    // The bound keeps the cast in range. As the value is not negative either, the differences
    // below cannot overflow for a current Unix time.
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const auto at = static_cast<std::int64_t>(*value);
    // With now at 1000, stamps from 700 to 1300 pass.
    if (at - now > kSkewSeconds || now - at > kSkewSeconds) return std::nullopt;
    // The signed bytes are the prefix, the stamp as sent (trimmed), a dot and the raw body. The
    // stamp's text counts, not its number: "0100" and "100" sign differently.
    std::string signed_bytes = fmt::format("{}{}.", kSignedPrefix, stamp);
    signed_bytes.append(body);
    if (!signature_matches(*signature, key, signed_bytes)) return std::nullopt;
    Signature accepted{ascii_lower(trim(*signature)), true};
    // Comes after the match, so that requests with a wrong signature cannot fill the list and push
    // out real entries.
    if (!state.webhook.seen.admit(accepted.text, std::nullopt)) return std::nullopt;
    return accepted;
  }
  // A timestamp without its signature header is refused instead of falling back to the untimed
  // scheme.
  if (timestamp) return std::nullopt;
  if (body.starts_with(kSignedPrefix)) return std::nullopt;
  // The untimed scheme signs the body alone, which also fits senders that use GitHub's signature
  // header.
  const auto presented = signature ? signature : request_header(request, "x-hub-signature-256");
  if (!presented || !signature_matches(*presented, key, body)) return std::nullopt;
  return Signature{ascii_lower(trim(*presented)), false};
}

// The first header present decides, even when it is blank: then the delivery has no id and the
// later names are not tried.
std::optional<std::string> delivery_id(const IngressRequest& request) {
  for (auto name : {"x-quonvelli-delivery", "x-github-delivery", "webhook-id", "x-request-id"}) {
    if (auto v = request_header(request, name)) {
      std::string id = cut_chars(trim(*v), 128);
      if (id.empty()) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

// Collects a dump until it holds more than `max` bytes, then stops it: the event text keeps
// only its first 8000 characters, however large the body's text would be.
class BoundedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Thrown to leave the serializer early; it marks a full buffer, not an error.
  struct Full {};
  explicit BoundedOutput(std::size_t max) : max_(max) {}
  void write_character(char c) override {
    text_.push_back(c);
    stop_when_full();
  }
  void write_characters(const char* s, std::size_t length) override {
    // The room left is at least one byte, because a text longer than the limit has already thrown.
    // With a limit of 32004 and 32000 bytes held, up to 5 more are taken, and the fifth ends the
    // dump.
    text_.append(s, std::min(length, max_ + 1 - text_.size()));
    stop_when_full();
  }
  std::string take() { return std::move(text_); }

 private:
  void stop_when_full() {
    if (text_.size() > max_) throw Full{};
  }
  std::size_t max_;
  std::string text_;
};

// The compact form of `body`, cut to `kEventChars` characters.
std::string compact_event_body(const OrderedJson& body) {
  // Room for the characters kept and one more, at four bytes each.
  auto out = std::make_shared<BoundedOutput>(kEventChars * 4 + 4);
  try {
    // These are the JSON library's internal types, so check this part when the library is updated.
    // Invalid UTF-8 is replaced instead of raising an exception.
    nlohmann::detail::serializer<OrderedJson> printer(out, ' ', OrderedJson::error_handler_t::replace);
    printer.dump(body, false, false, 0);
  } catch (const BoundedOutput::Full&) {
  }
  // A stopped dump holds 32005 bytes, which is more than 8000 characters at four bytes each, so
  // the cut still sees that something is missing. A character split at the end lies beyond the
  // part that is kept.
  return cut_chars_with(out->take(), kEventChars, " \u2026");
}

// The event name comes from the headers first and from the body's event field last; without one
// the title stays general.
std::string event_text(const IngressRequest& request, const OrderedJson& body) {
  std::optional<std::string> name = request_header(request, "x-github-event");
  if (!name) name = request_header(request, "x-event-type");
  if (!name && body.is_object())
    if (auto e = body.find("event"); e != body.end() && e->is_string()) name = e->get<std::string>();
  const std::string title =
      name ? fmt::format("Webhook event ({}):", filter_name(*name, true)) : std::string("Webhook event:");
  return fmt::format("{}\n{}", title, compact_event_body(body));
}

struct Message {
  // The chat used when the body names none, so such posts share one conversation.
  std::string chat = "webhook";
  std::string text;
};

// Turns a body into a chat name and a text: plain text is used as it is, an array becomes an event
// text, and an object is searched for known fields. An empty result makes the caller answer 400.
std::optional<Message> read_body(const IngressRequest& request) {
  BodyJson parsed = parse_body_json(request.body);
  // Nesting past the limit is refused, not read as text: the program never walks it.
  if (parsed.too_deep) return std::nullopt;
  const OrderedJson& body = parsed.value;
  Message m;
  if (!parsed.json) {
    m.text = trim(lossy_utf8(request.body));
    if (m.text.empty()) return std::nullopt;
    return m;
  }
  if (body.is_array()) {
    m.text = event_text(request, body);
    return m;
  }
  // A bare JSON value such as 42 or null is neither a message nor an event.
  if (!body.is_object()) return std::nullopt;
  for (auto field : {"chat", "sender"}) {
    auto f = body.find(field);
    if (f == body.end() || !f->is_string() || trim(f->get<std::string>()).empty()) continue;
    std::string cleaned = filter_name(f->get<std::string>(), true);
    // The first non-blank field ends the search even if filtering leaves nothing of it; the
    // default chat then stays.
    if (!cleaned.empty()) m.chat = std::move(cleaned);
    break;
  }
  for (auto field : {"text", "message", "prompt"}) {
    auto f = body.find(field);
    if (f == body.end() || !f->is_string()) continue;
    std::string text = trim(f->get<std::string>());
    // A blank field does not end the search: with a blank text and "hi" in message, the result is
    // "hi". If none holds text, the whole object is passed on as an event.
    if (text.empty()) continue;
    m.text = std::move(text);
    break;
  }
  if (m.text.empty()) m.text = event_text(request, body);
  return m;
}

Task<void> webhook_turn(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                        std::shared_ptr<IngressReply> reply, Message message, std::optional<std::string> key,
                        Signature signature) {
  // A valid signature alone gives guest rights; the owner's role needs the trust_owner setting.
  const SenderRole role = config_flag(settings, "trust_owner", false) ? SenderRole::owner : SenderRole::guest;
  auto outcome = co_await run_request_turn(state, connection, message.chat, message.text, role);
  if (!outcome) {
    append_app_log(fmt::format("Webhook channel turn failed: {}", outcome.error().message));
    set_channel_status(state, connection.id, "A message failed; see log");
    // The delivery keeps no answer, so a repeat of it is told it is still running, and a
    // timestamped signature stays taken; an untimed one, held only by this program's own
    // replay guard, may come again with the sender's retry.
    if (!signature.timed) state.webhook.seen.forget_untimed(signature.text);
    reply->answer(error_answer(500, "The companion could not complete that request."));
    co_return;
  }
  OrderedJson answer = OrderedJson::object();
  if (*outcome) answer["reply"] = (*outcome)->text;
  else answer["reply"] = nullptr;
  answer["chat"] = message.chat;
  if (*outcome) {
    auto callback = webhook_callback_url(settings);
    if (callback && *callback) {
      // Posted from a task of its own, so a slow callback does not delay the answer to the caller.
      // The lambda captures nothing and takes its values as parameters, which the coroutine's
      // frame keeps after the lambda itself is gone.
      state.runtime()->spawn(
          [](ChannelsState& state, ChannelSettings settings, std::string chat, std::string text) -> Task<void> {
            auto sent = co_await webhook_send(state, std::move(settings), std::move(chat), std::move(text));
            if (!sent) append_app_log(fmt::format("Webhook callback failed: {}", sent.error().message));
          }(state, settings, message.chat, (*outcome)->text),
          "webhook callback");
    }
  }
  // Stored before the caller is answered, so a repeat sent after that answer finds the stored one.
  if (key) state.webhook.deliveries.answer(*key, answer);
  reply->answer(json_response(200, answer));
}

// The order of steps matters: signature, body, repeated delivery, untimed guard, entry, turn. A
// delivery is entered only once the request is sure to run, so a refused one leaves no entry that
// would look like a running turn.
void handle_request(TransportPass& pass, IngressRequest& request) {
  if (request.method != "POST") {
    request.reply->answer(error_answer(405, "POST a signed message here."));
    return;
  }
  const std::int64_t now = pass.state.services.unix_s();
  auto signature = check_signature(pass.state, request, pass.settings, now);
  if (!signature) {
    request.reply->answer(error_answer(401, "invalid signature"));
    return;
  }
  auto message = read_body(request);
  if (!message) {
    request.reply->answer(error_answer(400, "Send a JSON body with a text field, or plain text."));
    return;
  }
  std::optional<std::string> key;
  if (const auto delivery = delivery_id(request)) {
    // The list serves more than one connection, hence the connection id. With the body's hash in
    // the key, a reused delivery id with a different body counts as a new delivery.
    key = fmt::format("{}:{}:{}", pass.connection.id, *delivery, sha256_hex_lower(request.body));
    if (auto stored = pass.state.webhook.deliveries.find(*key)) {
      if (*stored) request.reply->answer(json_response(200, **stored));
      else {
        OrderedJson running = OrderedJson::object();
        running["status"] = "already running";
        request.reply->answer(json_response(202, running));
      }
      return;
    }
  }
  // Equal bodies have equal untimed signatures, so a second identical post without a delivery id
  // is refused until 300 seconds have passed or the first turn has failed.
  if (!signature->timed && !pass.state.webhook.seen.admit(signature->text, now)) {
    request.reply->answer(error_answer(401, "invalid signature"));
    return;
  }
  // Must come before the spawn, so that a repeat arriving during the turn is told it is already
  // running.
  if (key) (void)pass.state.webhook.deliveries.find_or_enter(*key);
  pass.state.runtime()->spawn(webhook_turn(pass.state, pass.connection, pass.settings, request.reply,
                                           std::move(*message), std::move(key), std::move(*signature)),
                              "webhook turn");
}

}  // namespace

RunnerFrame webhook_frame() {
  return RunnerFrame{.failure_log = "Webhook channel unavailable: {}", .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_webhook(TransportPass& pass) {
  // Both settings are checked before the route is opened, so a connection with bad settings does
  // not begin to listen.
  if (auto secret = required_secret(pass.settings, "secret"); !secret) co_return std::move(secret).error();
  if (auto callback = webhook_callback_url(pass.settings); !callback) co_return std::move(callback).error();
  auto route = co_await open_ingress_route(pass.state, pass.connection.id, false, pass.settings);
  if (!route) co_return std::move(route).error();
  announce_listening(pass.state, pass.connection.id, route->endpoint, "Listening", "Webhook channel listening");
  while (auto request = co_await route->queue->next()) handle_request(pass, *request);
  co_return ok();
}

Task<SendResult> webhook_send(ChannelsState& state, ChannelSettings settings, std::string chat_key,
                              std::string text) {
  auto url = webhook_callback_url(settings);
  if (!url) co_return std::move(url).error();
  // Reached when no address is set, which is valid for a webhook that only answers in the request.
  if (!*url) co_return fail("Set a Callback URL so this webhook can post after its reply.");
  auto secret = required_secret(settings, "secret");
  if (!secret) co_return std::move(secret).error();
  OrderedJson body = OrderedJson::object();
  body["chat"] = chat_key;
  body["reply"] = text;
  // Written out once, so that the signature covers exactly the bytes that are sent.
  const std::string bytes = dump_json(body);
  if (state.runtime() == nullptr) co_return fail("Webhook client unavailable.");
  http::HttpClient client(state.runtime()->executor());
  http::HttpRequest request{.method = "POST", .url = **url};
  // The callback is signed over the body alone, without a timestamp, with the same trimmed secret
  // that incoming requests are checked against.
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Quonvelli-Signature", webhook_signature(trim(*secret), bytes)}};
  request.body = bytes;
  // Bounds the whole exchange, so a callback that does not respond cannot keep this task waiting.
  request.total_timeout = std::chrono::seconds(20);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(http::unreachable("Could not reach the Callback URL.", response));
  if (response->status < 200 || response->status > 299)
    co_return SendError(fail(fmt::format("The Callback URL answered HTTP {}.", response->status)), response->status);
  co_return SendResult();
}

}  // namespace qv::channels::web
