/*
 * Connects a channel to iMessage through a sidecar spoken to over HTTP. The runner first posts a
 * health check, then opens one long GET whose body is a stream of JSON lines; a feed fills while a
 * session takes bytes from it, cuts them into lines and answers each text message. Replies go out
 * as separate POST calls, through the same path the registered sender uses. The session's
 * progress, a start time plus the ids seen, decides which messages are answered, and it is loaded
 * before the first line is handled.
 */
#include "app/channels/photon/photon.h"

#include <fmt/format.h>

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/channels/common/body_feed.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/secrets.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::photon {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenHeader = "X-Dozize-Sidecar-Token";

// Drops any user name and password from the address, so credentials held in the URL don't end up
// in the message.
std::string unreachable(std::string_view address) {
  return http::unreachable(fmt::format("Could not reach the Photon sidecar at {}. Is it running?", http::without_user_info(address)));
}

// Reads exactly n ASCII digits starting at `at`; signs and spaces fail. The length test comes
// first, so a text that is too short gives false instead of a read past its end.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March, so the leap day comes last and needs no special case. For 1970-01-01,
  // y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// Whole seconds, rounded down. A clock before 1970 gives 0, since a negative value would turn into
// a huge unsigned one.
std::uint64_t now_seconds(const ChannelsState& state) {
  const std::int64_t ms = state.services.unix_ms();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms / 1000));
}

// The state of one run. It borrows the pass, so it must not outlive it, and run_photon keeps it
// alive for as long as `read` runs.
struct Session {
  TransportPass& pass;
  std::string sidecar;
  std::string token;
  SeenProgress progress;

  ChannelsState& state() { return pass.state; }

  // Handles one parsed line. Lines that are no text event, and ids already seen, count as success,
  // so they don't end the stream.
  Task<Result<void>> answer(const Json& line) {
    auto event = photon_parse_event(line);
    if (!event || progress.has(event->message_id)) co_return ok();
    const std::uint64_t since = json_u64(progress.since).value_or(0);
    // A message sent before the first start is settled without a reply. An event with no timestamp
    // carries 0 and is treated as new, and one stamped in the same second as `since` is still
    // answered.
    if (event->timestamp != 0 && event->timestamp < since) {
      // The lambda borrows `event`, which stays in this coroutine's frame until the await below is
      // done.
      auto settle = [this, &event] {
        return outbox_delete_rt(state().store, progress.seen, progress.since, pass.connection.id, event->message_id);
      };
      co_return co_await run_blocking_on(state().runtime(), std::move(settle));
    }
    // The event carries no display name, so the sender's id stands in for it. The space id becomes
    // the chat key, which is also the target replies are sent to.
    InboundMessage inbound{.sender_id = event->sender, .sender_name = event->sender, .chat_key = event->space_id,
                           .text = event->text};
    ReplySend send = [this](std::string target, std::string text) {
      return photon_send(sidecar, token, std::move(target), std::move(text));
    };
    co_return co_await answer_unseen_message(state(), pass.connection, progress, event->message_id, std::move(inbound),
                                             std::move(send), GateFailed::apologize);
  }

  // The seen ids and since; a state without a numeric since starts from now, saved at once,
  // so what was sent before the first start stays unanswered.
  Task<Result<void>> load_seen_since() {
    // The store is read through run_blocking_on, so this coroutine waits without holding up the
    // others on its executor.
    const std::string& id = pass.connection.id;
    auto load = [this, &id] { return load_connection_state(state().store, id); };
    auto stored = co_await run_blocking_on(state().runtime(), std::move(load));
    if (!stored) co_return std::move(stored).error();
    progress = seen_progress(*stored);
    if (json_u64(progress.since)) co_return ok();
    progress.since = now_seconds(state());
    co_return co_await save_progress(state(), id, progress);
  }

  // Takes what the feed has gathered, handles the complete lines, then decides whether to go on.
  // The loop has no successful end: even an orderly close by the sidecar is returned as a failure.
  Task<Result<void>> read(std::shared_ptr<BodyFeed> feed) {
    std::string buffer;
    bool connected = false;
    for (;;) {
      BodyFeed::Taken taken = feed->take();
      if (taken.status != 0 && !http_success(taken.status)) {
        // photon_frame's stop test matches the start of this text, so a rejected token must be
        // reported with this very constant.
        if (taken.status == 401) co_return fail(std::string(kPhotonTokenRejected));
        co_return fail(fmt::format("The Photon sidecar answered HTTP {} for /inbound.", taken.status));
      }
      if (taken.status != 0 && !connected) {
        // The state is read only once the stream answered: a first start whose stream is
        // refused leaves no "since", and the stream's own refusal comes before the store's.
        auto loaded = co_await load_seen_since();
        if (!loaded) co_return loaded;
        connected = true;
        mark_connected(state(), pass.connection.id);
        append_app_log("Photon sidecar connected");
        buffer.clear();
      }
      buffer += taken.bytes;
      // One chunk may hold several lines or only part of one; the part after the last newline
      // stays in the buffer for the next round. Lines that don't parse as JSON are skipped.
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        const Json parsed = parse_json_or_discarded(line);
        if (parsed.is_discarded()) continue;
        auto answered = co_await answer(parsed);
        if (!answered) co_return answered;
      }
      // Complete lines are already gone, so this measures only the unfinished one: 4,000,000 bytes
      // pass, one more fails.
      if (taken.oversized || buffer.size() > kPhotonLineBytes)
        co_return fail("The Photon sidecar sent an event over the safety limit.");
      // Tested after the line loop, so messages that arrived together with the end of the stream
      // are still answered. Status 0 means no HTTP answer ever came.
      if (taken.ended) {
        if (taken.status == 0) co_return fail(unreachable(sidecar + "/inbound"));
        if (!*taken.ended) co_return fail("The Photon inbound stream was interrupted.");
        co_return fail("The Photon sidecar closed the inbound stream; reconnecting.");
      }
      // Waits only when this round brought no bytes; otherwise it takes again at once. Any bytes,
      // even a line that is skipped, thus count as a sign of life.
      if (taken.bytes.empty() && !co_await feed->wait(kPhotonHeartbeat))
        co_return fail("The Photon sidecar stopped sending heartbeats; reconnecting.");
    }
  }
};

}  // namespace

std::optional<std::int64_t> rfc3339_seconds(std::string_view t) {
  int y, mo, d, h, mi, s;
  // The size test runs before any single character is indexed. Twenty characters is the shortest
  // form, as in "1970-01-01T00:00:00Z".
  if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  // Second 60 is let through for leap seconds and simply adds up to the next minute's first
  // second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t at = 19;
  // A fraction needs at least one digit and is then dropped, so "00.9" counts as second 0.
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The offset is subtracted at the end, because local time runs ahead of UTC by it:
    // "1970-01-01T01:00:00+01:00" gives 3600 - 3600 = 0.
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != t.size()) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

Task<Result<Json, SendError>> photon_request(std::string sidecar, std::string token, std::string path,
                                             OrderedJson body) {
  http::HttpRequest request{.method = "POST", .url = sidecar + path};
  request.headers = {{std::string(kTokenHeader), token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.connect_timeout = 10s;
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return SendError(fail(unreachable(sidecar)));
  const int status = answer->status;
  // A rejected token is the connection's trouble, never this text's.
  if (status == 401) co_return SendError(fail(std::string(kPhotonTokenRejected)), status, false);
  // A body that isn't JSON becomes null. With a 2xx status that is still a success; only an
  // explicit "ok": false turns such a status into a failure.
  Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) parsed = Json();
  const bool refused = parsed.is_object() && parsed.contains("ok") && parsed["ok"] == false;
  if (http_success(answer->status) && !refused) co_return parsed;
  // The sidecar's class says whether the request stands: a target Photon will not write to
  // does, the sidecar's settings or a passing outage do not.
  const std::string error_class = json_text(parsed, "error_class").value_or("");
  if (error_class == "auth_or_config")
    co_return SendError(fail("Photon refused the request. Check the project id and secret the sidecar runs with."),
                        status, false);
  if (error_class == "target_not_allowed")
    co_return SendError(
        fail("Photon's shared lines cannot start a conversation with someone who never texted the line."), status,
        true);
  if (error_class == "upstream_transient")
    co_return SendError(fail("Photon is temporarily unavailable; try again shortly."), status, false);
  // The sidecar's own words are cut to 120 characters, which bounds the length of the message.
  const std::string said = parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                               ? cut_chars(parsed["error"].get<std::string>(), 120)
                               : std::string("request failed");
  co_return SendError(fail(fmt::format("The Photon sidecar answered HTTP {}: {}", status, said)), status);
}

Task<SendResult> photon_send(std::string sidecar, std::string token, std::string space_id, std::string text) {
  // Pieces go out one after another, each awaited before the next, so they keep their order. The
  // first failure stops the rest, and the piece itself turns the error into the result.
  for (ReplyPiece& piece : trimmed_reply_pieces(text, kPhotonPieceChars)) {
    OrderedJson body = OrderedJson::object();
    body["spaceId"] = space_id;
    body["text"] = std::move(piece.text);
    body["format"] = "text";
    auto sent = co_await photon_request(sidecar, token, "/send", std::move(body));
    if (!sent) co_return piece.failed(std::move(sent).error());
  }
  co_return SendResult();
}

// Gives an event only for a non-empty text in a space not marked as a group, with both a space id
// and a message id.
std::optional<PhotonEvent> photon_parse_event(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const Json& space = json_member(event, "space");
  if (!space.is_object() || json_text(space, "type") == "group") return std::nullopt;
  auto space_id = json_text(space, "id");
  if (!space_id) return std::nullopt;
  const Json* content = &json_member(event, "content");
  while (content->is_object() && json_text(*content, "type") == "reply") content = &json_member(*content, "content");
  if (!content->is_object() || json_text(*content, "type") != "text") return std::nullopt;
  const Json& raw = json_member(*content, "text");
  if (!raw.is_string()) return std::nullopt;
  const std::string text = trim(raw.get<std::string>());
  if (text.empty() || text == "\xEF\xBF\xBC") return std::nullopt;
  auto message_id = json_text(event, "messageId");
  if (!message_id) return std::nullopt;
  PhotonEvent out;
  out.message_id = *message_id;
  out.space_id = *space_id;
  out.text = text;
  // Falls back from the sender's id to the space's phone, then to the space id, so the sender is
  // always filled in.
  out.sender = json_text(json_member(event, "sender"), "id").value_or(json_text(space, "phone").value_or(*space_id));
  // An unreadable timestamp leaves 0, and one before 1970 is raised to 0; both then count as no
  // timestamp.
  if (auto stamp = json_text(event, "timestamp"))
    if (auto secs = rfc3339_seconds(*stamp)) out.timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *secs));
  return out;
}

Task<Result<void>> run_photon(TransportPass& pass) {
  auto sidecar = photon_sidecar_url(pass.settings);
  if (!sidecar) co_return std::move(sidecar).error();
  auto token = required_secret(pass.settings, "token");
  if (!token) co_return std::move(token).error();
  // The health check comes before the stream, so a wrong token or an unreachable sidecar ends the
  // run before any progress is loaded or saved.
  auto health = co_await photon_request(*sidecar, *token, "/healthz", OrderedJson::object());
  if (!health) co_return std::move(health).error();

  Session session{pass, *sidecar, *token, {}};
  auto feed = BodyFeed::make(co_await asio::this_coro::executor);
  http::HttpRequest request{.method = "GET", .url = *sidecar + "/inbound"};
  request.headers = {{std::string(kTokenHeader), *token}};
  request.connect_timeout = 10s;
  // Silence is judged in Session::read by kPhotonHeartbeat instead, and size per line by
  // kPhotonLineBytes, as the stream as a whole has no natural end.
  request.idle_timeout = std::chrono::milliseconds(0);
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto raced = co_await first_of(BodyFeed::run(feed, std::move(request)), session.read(feed));
  // Index 1 is the reader, whose failure names the precise cause. If the feed finishes the race
  // first, the general message below is used.
  if (raced.index() == 1) co_return std::get<1>(std::move(raced));
  co_return fail("The Photon sidecar closed the inbound stream; reconnecting.");
}

RunnerFrame photon_frame() {
  return RunnerFrame{.failure_log = "Photon channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kPhotonTokenRejected}}};
}

namespace {

// Reads address and token from the settings on each call, so a reply sent this way needs no
// running session.
Task<SendResult> send_reply(ChannelSettings settings, std::string space, std::string text) {
  auto sidecar = photon_sidecar_url(settings);
  if (!sidecar) co_return std::move(sidecar).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  co_return co_await photon_send(std::move(*sidecar), std::move(*token), std::move(space), std::move(text));
}

class PhotonTraits final : public ChannelTraits {
 public:
  // Checks the settings before anything is sent; the chat key is returned unchanged because it
  // already is the space id.
  Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const override {
    RETURN_IF_ERROR(photon_sidecar_url(settings));
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return chat_key;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> photon_traits() { return std::make_shared<PhotonTraits>(); }

// All three entries share the key "photon", the id in the catalogue row. The first refusal is
// returned and the later entries are not attempted.
Result<void> add_photon_channel(ChannelsState& state) {
  if (auto r = state.traits.add("photon", photon_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("photon", framed_runner(photon_frame(), run_photon)); !r) return r;
  return state.senders.add("photon", std::make_shared<TextSender<&send_reply>>());
}

}  // namespace qv::channels::photon
