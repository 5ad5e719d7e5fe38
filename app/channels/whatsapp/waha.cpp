#include "app/channels/whatsapp/waha.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/common/connect.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/common/unseen.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/outbox.h"
#include "app/channels/outreach.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::whatsapp {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kWahaLimit{30};
constexpr std::chrono::seconds kContactCheckLimit{15};
constexpr std::chrono::seconds kPairingPoll{5};
constexpr std::chrono::seconds kSessionCheck{60};
constexpr std::string_view kStarting = "Starting the WhatsApp session\u2026";
constexpr std::string_view kScan = "Scan the QR code to link WhatsApp";
// WhatsApp's own user ids end in this domain.
constexpr std::string_view kUserIdSuffix = "@s.whatsapp.net";

std::string unreachable(const WahaTarget& t) { return fmt::format("Could not reach WAHA at {}. Is it running?", http::without_user_info(t.base)); }

http::HttpRequest waha_request(const WahaTarget& t, std::string method, std::string url) {
  http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
  if (t.key) request.headers.push_back({"X-Api-Key", *t.key});
  request.connect_timeout = 10s;
  request.total_timeout = t.limit;
  return request;
}

std::optional<std::string> blank_free_at(const Json& value, const Json::json_pointer& at) {
  if (!value.contains(at) || !value.at(at).is_string()) return std::nullopt;
  std::string text = trim(value.at(at).get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

Task<void> wait(ChannelsState& state, std::chrono::seconds d) {
  co_await state.services.time->sleep(d);
}

// The connection as stored now: still there and on.
Task<bool> still_enabled(ChannelsState& state, const std::string& id) {
  auto look = [&state, &id]() -> bool {
    auto found = find_channel_connection(state, id);
    return found && *found && (*found)->enabled;
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(look));
}

void clear_display(ChannelsState& state, std::string_view id) { set_channel_display(state, id, std::nullopt, std::nullopt); }

struct Pass {
  TransportPass& pass;
  WahaTarget target;
  std::string encoded_session;
  std::vector<std::string> seen;
  std::uint64_t since = 0;

  ChannelsState& state() { return pass.state; }
  const std::string& id() const { return pass.connection.id; }

  // The pairing code as the connection's display, or the hint that it is coming.
  Task<Result<void>> show_qr() {
    auto request = waha_request(target, "GET", fmt::format("{}/api/{}/auth/qr?format=raw", target.base, encoded_session));
    request.headers.push_back({"Accept", "application/json"});
    auto answer = co_await http_call(std::move(request));
    if (!answer) co_return fail(unreachable(target));
    if (answer->status == 401 || answer->status == 403) co_return fail(std::string(kWahaKeyRejected));
    std::optional<std::string> qr;
    if (http_success(answer->status)) {
      const Json body = parse_json_or_discarded(answer->body);
      const Json& value = body.is_object() && body.contains("value") ? body["value"] : json_member(body, "raw");
      if (value.is_string() && !trim(value.get<std::string>()).empty()) qr = trim(value.get<std::string>());
    }
    set_channel_display(state(), id(), qr, std::string(qr ? kWahaQrHint : kWahaQrPreparing));
    co_return ok();
  }

  // Until WAHA reports the session WORKING: start it, show the QR code, wait.
  Task<Result<Json>> session_up() {
    bool start_requested = false;
    for (;;) {
      auto record = co_await waha_session(target);
      if (!record) co_return std::move(record).error();
      const std::string status = *record ? waha_session_status(**record) : "";
      std::string_view shown = kStarting;
      if (*record && status == "WORKING") {
        clear_display(state(), id());
        co_return **record;
      }
      if (*record && status == "SCAN_QR_CODE") {
        auto shown_qr = co_await show_qr();
        if (!shown_qr) co_return std::move(shown_qr).error();
        shown = kScan;
      } else if (*record && status == "FAILED" && start_requested) {
        clear_display(state(), id());
        co_return fail("The WAHA session failed. Check the WAHA logs, then reconnect.");
      } else if (!start_requested || !*record || status == "FAILED" || status == "STOPPED") {
        std::optional<std::string> path;
        OrderedJson body = OrderedJson::object();
        if (!*record) {
          path = "/api/sessions";
          body["name"] = target.session;
          body["start"] = true;
        } else if (status == "FAILED") {
          path = fmt::format("/api/sessions/{}/restart", encoded_session);
        } else if (status == "STOPPED") {
          path = fmt::format("/api/sessions/{}/start", encoded_session);
        }
        if (path) {
          auto started = co_await waha_post(target, *path, std::move(body));
          if (!started) co_return std::move(started).error();
        }
        start_requested = true;
      }
      set_channel_status(state(), id(), shown);
      if (!co_await still_enabled(state(), id())) {
        clear_display(state(), id());
        co_return fail("Connection removed.");
      }
      co_await wait(state(), kPairingPoll);
    }
  }

  Task<Result<void>> save_seen() {
    OrderedJson saved = OrderedJson::object();
    saved["since"] = since;
    saved["seen"] = seen;
    auto save = [this, &saved] { return save_connection_state(state().store, id(), saved); };
    co_return co_await run_blocking_on(state().runtime(), std::move(save));
  }

  Task<Result<void>> mark_seen(const std::string& message_id) {
    seen.push_back(message_id);
    if (seen.size() > kWahaSeenKept) seen.erase(seen.begin(), seen.end() - kWahaSeenKept);
    auto saved = co_await save_seen();
    if (!saved) co_return saved;
    auto drop = [this, &message_id] { return outbox_delete(state().store, id(), message_id); };
    co_return co_await run_blocking_on(state().runtime(), std::move(drop));
  }

  Task<Result<void>> answer(WahaMessage m) {
    if (std::find(seen.begin(), seen.end(), m.id) != seen.end()) co_return ok();
    if (m.timestamp != 0 && m.timestamp < since) co_return co_await mark_seen(m.id);
    auto look = [this, &m] { return outbox_get(state().store, id(), m.id); };
    auto stored = co_await run_blocking_on(state().runtime(), std::move(look));
    if (!stored) co_return std::move(stored).error();
    std::string to, text;
    if (*stored) {
      to = (*stored)->reply_to;
      text = (*stored)->message;
    } else {
      const std::string from = m.inbound.chat_key;
      auto gate = co_await handle_channel_message(state(), pass.connection, std::move(m.inbound));
      if (gate && !*gate) co_return co_await mark_seen(m.id);
      if (gate) {
        to = (*gate)->target;
        text = (*gate)->text;
      } else {
        append_app_log(fmt::format("WhatsApp channel turn failed: {}", gate.error().message));
        set_channel_status(state(), id(), kMessageFailedStatus);
        to = from;
        text = std::string(kGateApology);
      }
      auto put = [this, &m, &to, &text] { return outbox_put(state().store, id(), m.id, to, text); };
      auto kept = co_await run_blocking_on(state().runtime(), std::move(put));
      if (!kept) co_return kept;
    }
    auto sent = co_await whatsapp_send(target, to, text);
    if (!sent) {
      co_await keep_undelivered_rest(state(), "WhatsApp", id(), m.id, text, sent.error());
      co_return Error(std::move(sent).error());
    }
    co_return co_await mark_seen(m.id);
  }

  // One event, handled whole: a turn it starts runs before anything else is read.
  Task<Result<void>> on_event(const ChannelSocket::Message& message) {
    if (!message.text) co_return ok();
    const Json event = parse_json_or_discarded(message.data);
    if (!event.is_object()) co_return ok();
    const std::string kind = optional_string_member(event, "event").value_or("");
    if (kind == "session.status") {
      const auto status = optional_string_member(json_member(event, "payload"), "status");
      if (!status || status->empty() || *status == "WORKING") co_return ok();
      if (auto other = optional_string_member(event, "session"); other && *other != target.session) co_return ok();
      co_return fail(fmt::format("The WhatsApp session is {}; reconnecting.", *status));
    }
    if (kind != "message") co_return ok();
    auto m = whatsapp_message(event, target.session);
    if (!m) co_return ok();
    co_return co_await answer(std::move(*m));
  }

  // A session that stopped working ends the pass.
  Task<Result<void>> check_session() {
    auto record = co_await waha_session(target);
    if (!record) co_return std::move(record).error();
    const std::string word = *record ? waha_session_status(**record) : "missing";
    if (word != "WORKING") co_return fail(fmt::format("The WhatsApp session is {}; reconnecting.", word));
    co_return ok();
  }

  // The events and, every minute, the session check, one at a time: a check that comes due
  // while a turn runs waits for it, so the turn's message is answered and recorded first.
  Task<Result<void>> follow(std::shared_ptr<ChannelSocket> socket) {
    SocketInbox inbox(socket, co_await asio::this_coro::executor);
    auto next_check = channel_steady(state()) + kSessionCheck;
    for (;;) {
      const auto now = channel_steady(state());
      if (now >= next_check) {
        if (auto working = co_await check_session(); !working) co_return working;
        next_check = channel_steady(state()) + kSessionCheck;
        continue;
      }
      auto incoming =
          co_await inbox.next(state(), std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now));
      if (!incoming) continue;
      if (!*incoming) {
        if (socket->last_end() == ChannelSocket::ReadEnd::closed)
          co_return fail("WAHA closed the event connection; reconnecting.");
        co_return fail("The WAHA event connection was interrupted.");
      }
      if (auto handled = co_await on_event(**incoming); !handled) co_return handled;
    }
  }

  Task<Result<void>> run() {
    auto record = co_await session_up();
    if (!record) co_return std::move(record).error();
    auto load = [this] { return load_connection_state(state().store, id()); };
    auto stored = co_await run_blocking_on(state().runtime(), std::move(load));
    if (!stored) co_return std::move(stored).error();
    seen = seen_progress(*stored).seen;
    if (auto known = stored->is_object() && stored->contains("since") ? json_u64((*stored)["since"]) : std::nullopt) {
      since = *known;
    } else {
      since = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_seconds()));
      auto saved = co_await save_seen();
      if (!saved) co_return saved;
    }
    std::string address = target.base.starts_with("https://") ? "wss://" + target.base.substr(8)
                                                                : "ws://" + target.base.substr(7);
    address += fmt::format("/ws?session={}&events=message&events=session.status", encoded_session);
    if (target.key) address += "&x-api-key=" + http::percent_encode(*target.key);
    auto socket = co_await ws_connect(std::move(address), kWahaLimit);
    if (!socket) co_return fail(fmt::format("Could not open the WAHA event WebSocket at {}.", http::without_user_info(target.base)));
    mark_connected(state(), id());
    const Json& me = json_member(*record, "me");
    append_app_log(fmt::format("WhatsApp connected through WAHA as {}", optional_string_member(me, "pushName").value_or("linked device")));
    co_return co_await follow(std::shared_ptr<ChannelSocket>(std::move(*socket)));
  }

  std::int64_t now_seconds() const {
    return pass.state.services.unix_s();
  }
};

Task<Result<WahaTarget>> target_of(const ChannelSettings& settings) {
  auto base = whatsapp_base_url(settings);
  if (!base) co_return std::move(base).error();
  co_return WahaTarget{*base, whatsapp_session_name(settings), secret_text(settings, "api_key")};
}

}  // namespace

Task<Result<Json, SendError>> waha_post(WahaTarget target, std::string path, OrderedJson body) {
  auto request = waha_request(target, "POST", target.base + path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return SendError(fail(unreachable(target)));
  // A rejected key is the connection's trouble, never this text's.
  if (answer->status == 401 || answer->status == 403)
    co_return SendError(fail(std::string(kWahaKeyRejected)), answer->status, false);
  if (!http_success(answer->status))
    co_return SendError(fail(fmt::format("WAHA answered HTTP {} for {}.", answer->status, path)), answer->status);
  Json parsed = parse_json_or_discarded(answer->body);
  co_return parsed.is_discarded() ? Json() : parsed;
}

Task<Result<std::optional<Json>>> waha_session(WahaTarget target) {
  auto request =
      waha_request(target, "GET", fmt::format("{}/api/sessions/{}", target.base, http::percent_encode(target.session)));
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(unreachable(target));
  if (answer->status == 401 || answer->status == 403) co_return fail(std::string(kWahaKeyRejected));
  if (answer->status == 404) co_return std::optional<Json>();
  if (!http_success(answer->status))
    co_return fail(fmt::format("WAHA answered HTTP {} for the session. Check the address.", answer->status));
  Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail("WAHA returned invalid JSON. Is this address a WAHA server?");
  co_return std::optional<Json>(std::move(parsed));
}

std::string waha_session_status(const Json& record) { return optional_string_member(record, "status").value_or("UNKNOWN"); }

Task<SendResult> whatsapp_send(WahaTarget target, std::string chat_id, std::string text) {
  for (ReplyPiece& piece : trimmed_reply_pieces(text, kWahaPieceChars)) {
    OrderedJson body = OrderedJson::object();
    body["session"] = target.session;
    body["chatId"] = chat_id;
    body["text"] = std::move(piece.text);
    auto sent = co_await waha_post(target, "/api/sendText", std::move(body));
    if (sent) continue;
    SendError refused = std::move(sent).error();
    if (refused.message != kWahaKeyRejected) refused.message = fmt::format("WAHA refused the reply: {}", refused.message);
    co_return piece.failed(std::move(refused));
  }
  co_return SendResult();
}

std::string whatsapp_sender_name(const std::optional<std::string>& given, std::string_view chat_id) {
  if (given) return *given;
  return std::string(chat_id.substr(0, chat_id.find('@')));
}

std::optional<WahaMessage> whatsapp_message(const Json& event, std::string_view session) {
  if (auto named = optional_string_member(event, "session"); named && *named != session) return std::nullopt;
  const Json& payload = json_member(event, "payload");
  if (!payload.is_object()) return std::nullopt;
  if (payload.contains("fromMe") && payload["fromMe"] == true) return std::nullopt;
  auto from_text = optional_string_member(payload, "from");
  if (!from_text) return std::nullopt;
  const std::string from = trim(*from_text);
  if (!from.ends_with("@c.us") && !from.ends_with("@lid") && !from.ends_with(kUserIdSuffix)) return std::nullopt;
  if (auto participant = optional_string_member(payload, "participant"); participant && !participant->empty()) return std::nullopt;
  const std::string text = trim(optional_string_member(payload, "body").value_or(""));
  if (text.empty()) return std::nullopt;
  auto id = optional_string_member(payload, "id");
  if (!id || id->empty()) return std::nullopt;
  std::optional<std::string> given;
  for (const auto* at : {"/_data/notifyName", "/_data/pushName", "/_data/Info/PushName"})
    if (!given) given = blank_free_at(payload, Json::json_pointer(at));
  WahaMessage out;
  out.id = *id;
  out.timestamp = payload.contains("timestamp") ? json_u64(payload["timestamp"]).value_or(0) : 0;
  out.inbound.sender_id = from;
  out.inbound.sender_name = whatsapp_sender_name(given, from);
  out.inbound.chat_key = from;
  out.inbound.text = text;
  return out;
}

Task<Result<void>> run_whatsapp_pass(TransportPass& pass) {
  auto target = co_await target_of(pass.settings);
  if (!target) co_return std::move(target).error();
  Pass p{pass, *target, http::percent_encode(target->session), {}, 0};
  auto done = co_await p.run();
  // A refused key ends the runner: its pairing code goes with it.
  if (!done && done.error().message.starts_with(kWahaKeyRejected)) clear_display(pass.state, pass.connection.id);
  co_return done;
}

RunnerFrame whatsapp_frame() {
  return RunnerFrame{.failure_log = "WhatsApp channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kWahaKeyRejected}},
                     .after_clean = AfterCleanRun::again_from_two};
}

namespace {

Task<SendResult> send_reply(ChannelSettings settings, std::string chat, std::string text) {
  auto target = co_await target_of(settings);
  if (!target) co_return std::move(target).error();
  co_return co_await whatsapp_send(std::move(*target), std::move(chat), std::move(text));
}

// WAHA's answer whether the number is on WhatsApp: the chat id to write to, or why not.
Task<Result<std::string>> waha_chat_id(const ChannelSettings& settings, std::string digits) {
  auto target = co_await target_of(settings);
  if (!target) co_return std::move(target).error();
  target->limit = kContactCheckLimit;
  auto request = waha_request(*target, "GET",
                              fmt::format("{}/api/contacts/check-exists?phone={}&session={}", target->base, digits,
                                          http::percent_encode(target->session)));
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(unreachable(*target));
  if (answer->status == 401 || answer->status == 403) co_return fail(std::string(kWahaKeyRejected));
  if (!http_success(answer->status))
    co_return fail(fmt::format("WAHA answered HTTP {} when checking the number.", answer->status));
  const Json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail("WAHA returned invalid JSON.");
  const Json& exists = json_member(body, "numberExists");
  if (!exists.is_boolean() || !exists.get<bool>()) co_return fail("This number is not on WhatsApp.");
  const Json& chat_id = json_member(body, "chatId");
  if (chat_id.is_string() && !trim(chat_id.get<std::string>()).empty()) co_return trim(chat_id.get<std::string>());
  co_return fmt::format("{}@c.us", digits);
}

class WhatsappTraits final : public ChannelTraits {
 public:
  bool starts_conversations() const override { return true; }
  Task<Result<std::string>> first_contact(ChannelSettings settings, std::string to) const override {
    auto digits = outreach::normalize_phone_digits(to);
    if (!digits) co_return std::move(digits).error();
    co_return co_await waha_chat_id(settings, *digits);
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> whatsapp_traits() { return std::make_shared<WhatsappTraits>(); }

Result<void> add_whatsapp_channel(ChannelsState& state) {
  if (auto r = state.traits.add("whatsapp", whatsapp_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("whatsapp", framed_runner(whatsapp_frame(), run_whatsapp_pass)); !r)
    return r;
  return state.senders.add("whatsapp", std::make_shared<TextSender<&send_reply>>());
}

}  // namespace qv::channels::whatsapp
