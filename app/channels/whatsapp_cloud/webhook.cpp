/*
 * Receives Meta's webhook calls for a connection and turns them into companion turns with replies.
 * The runner checks the settings and the number, opens a route, replays saved replies and then
 * serves requests one at a time. A GET is the verification handshake; a POST is checked by
 * signature, parsed, filtered to direct messages for this number and passed through admission,
 * after which answering runs as a separate task so the POST need not wait for it. Template
 * outreach and the plain sender use the same Graph API calls, and the last functions register all
 * of it under one channel name.
 */
#include "app/channels/whatsapp_cloud/webhook.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/digest.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"

namespace qv::channels::whatsapp_cloud {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSignaturePrefix = "sha256=";
constexpr auto kMarkReadLimit = 10s;
constexpr auto kStartLimit = 15s;

IngressResponse invalid_signature() { return text_response(401, "Invalid signature"); }

// Accepts the timestamp as a decimal string or as a JSON number: "1700000000" and 1700000000 give
// the same time. If neither can be read, `now` stands in, so the message is treated as just
// arrived.
std::uint64_t message_time(const Json& message, std::uint64_t now) {
  const Json& stamp = json_member(message, "timestamp");
  if (stamp.is_string())
    if (auto value = decimal_u64(stamp.get_ref<const std::string&>())) return *value;
  if (auto value = json_u64(stamp)) return *value;
  return now;
}

// Returns a pointer into `value`, so it is good only as long as that Json lives. A missing key or
// a step through something that is no object gives null, which spares callers a check at each
// level.
const Json* at_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Types other than these three leave `text` null and give none, as does text that is blank after
// trimming; the caller then skips the message.
std::optional<std::string> message_text(const Json& message, const std::string& type) {
  const Json* text = nullptr;
  if (type == "text") text = at_path(message, {"text", "body"});
  else if (type == "button") text = at_path(message, {"button", "text"});
  else if (type == "interactive") {
    // An interactive answer carries its title under a button reply or a list reply, so the second
    // path is tried only when the first is absent.
    text = at_path(message, {"interactive", "button_reply", "title"});
    if (text == nullptr) text = at_path(message, {"interactive", "list_reply", "title"});
  }
  if (text == nullptr || !text->is_string()) return std::nullopt;
  std::string trimmed = trim(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Takes its arguments by value because it is spawned on its own and may run after the webhook call
// has returned. A read mark is optional, so missing settings end it quietly and the result of the
// call is dropped.
Task<void> mark_read(WhatsAppCloudApi api, ChannelSettings settings, std::string message_id) {
  auto phone_id = whatsapp_cloud_phone_id(settings);
  auto token = secret_text(settings, "access_token");
  if (!phone_id || !token) co_return;
  OrderedJson body = OrderedJson::object();
  body["messaging_product"] = "whatsapp";
  body["status"] = "read";
  body["message_id"] = message_id;
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/{}/messages", api.base, *phone_id)};
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  request.body = dump_json(body);
  request.total_timeout = kMarkReadLimit;
  (void)co_await http_call(std::move(request), std::move(api.options));
}

// The closure owns its API and settings, so it does not depend on the request that made it. It
// copies them into each send and can therefore be called more than once.
ReplySend reply_send(WhatsAppCloudApi api, ChannelSettings settings) {
  return [api = std::move(api), settings = std::move(settings)](std::string target, std::string text) {
    return whatsapp_cloud_send(api, settings, std::move(target), std::move(text));
  };
}

}  // namespace

IngressResponse whatsapp_cloud_verify(std::string_view query, std::string_view verify_token) {
  const auto mode = query_value(query, "hub.mode");
  const auto token = query_value(query, "hub.verify_token");
  const auto challenge = query_value(query, "hub.challenge");
  // The token is compared whatever the mode is, and through `constant_time_equal`, so that the
  // time taken does not tell how much of it matched.
  const bool token_ok = constant_time_equal(token.value_or(""), verify_token);
  // The challenge must go back unchanged as the body: with mode "subscribe", the right token and
  // challenge "1158", the answer is 200 with "1158". One missing part makes it 403.
  if (mode == "subscribe" && challenge && !challenge->empty() && token_ok) return text_response(200, *challenge);
  return text_response(403, "Forbidden");
}

std::optional<std::pair<std::string, std::string>> whatsapp_cloud_contact(const Json& contact) {
  const Json& id = json_member(contact, "wa_id");
  const Json* name = at_path(contact, {"profile", "name"});
  if (!id.is_string() || name == nullptr || !name->is_string()) return std::nullopt;
  return std::pair{id.get<std::string>(), name->get<std::string>()};
}

// The HMAC covers the body exactly as received, so this must be given the raw text, not JSON that
// was parsed and written out again. The "sha256=" prefix must match in lower case, while the
// digest after it may use either case.
bool whatsapp_cloud_signature_ok(std::optional<std::string> header, std::string_view body, std::string_view app_secret) {
  if (!header) return false;
  const std::string presented = trim(*header);
  if (presented.size() < kSignaturePrefix.size() || !presented.starts_with(kSignaturePrefix)) return false;
  const std::string digest = ascii_lower(trim(std::string_view(presented).substr(kSignaturePrefix.size())));
  return constant_time_equal(digest, hmac_sha256_hex(app_secret, body));
}

std::vector<WhatsAppCloudMessage> whatsapp_cloud_messages(const Json& notification, std::string_view phone_id,
                                                          std::uint64_t now) {
  std::vector<WhatsAppCloudMessage> out;
  const Json& entries = json_member(notification, "entry");
  if (!entries.is_array()) return out;
  for (const Json& entry : entries) {
    const Json& changes = json_member(entry, "changes");
    if (!changes.is_array()) continue;
    for (const Json& change : changes) {
      // Other kinds of change carry no inbound messages to answer, so only the "messages" field
      // goes on.
      if (!change.is_object() || json_member(change, "field") != "messages" || !change.contains("value")) continue;
      const Json& value = change["value"];
      const Json* number = at_path(value, {"metadata", "phone_number_id"});
      // One notification can hold changes for several numbers; those for another number than this
      // connection's are skipped, not treated as an error.
      if (number == nullptr || !number->is_string() || number->get_ref<const std::string&>() != phone_id) continue;
      // Contacts are collected per change, so names are matched only with messages of the same
      // change.
      std::vector<std::pair<std::string, std::string>> contacts;
      if (const Json& list = json_member(value, "contacts"); list.is_array())
        for (const Json& c : list)
          if (auto pair = whatsapp_cloud_contact(c)) contacts.push_back(std::move(*pair));
      const Json& messages = json_member(value, "messages");
      if (!messages.is_array()) continue;
      for (const Json& m : messages) {
        // Messages with a "chat" or "group_id" key are left out, which keeps this to direct chats.
        if (!m.is_object() || m.contains("chat") || m.contains("group_id")) continue;
        auto from = json_text(m, "from");
        auto id = json_text(m, "id");
        const Json& type = json_member(m, "type");
        if (!from || !id || !type.is_string()) continue;
        auto text = message_text(m, type.get<std::string>());
        if (!text) continue;
        // The sender's number is the name unless the first contact with the same id has a profile
        // name that is not blank. The search stops at that contact even when its name is blank.
        std::string name = *from;
        for (const auto& [wa_id, profile] : contacts)
          if (wa_id == *from) {
            if (std::string trimmed = trim(profile); !trimmed.empty()) name = std::move(trimmed);
            break;
          }
        // A direct chat is keyed by the person's number, so `chat_key` and `sender_id` are equal.
        // `from` is copied for both, while the other strings can be moved.
        out.push_back({.id = std::move(*id), .chat_key = *from, .sender_name = std::move(name), .sender_id = *from,
                       .text = std::move(*text), .time = message_time(m, now)});
      }
    }
  }
  return out;
}

// The signature is tested before the body is parsed, so unsigned input never reaches the JSON
// reader or the state. A wrong signature gives 401 and broken JSON 400; a signed notification
// about another kind of object gets 200 and is otherwise ignored.
Task<IngressResponse> whatsapp_cloud_webhook(ChannelsState& state, WhatsAppCloudApi api, ChannelConnection connection,
                                             ChannelSettings settings, IngressRequest request, std::string phone_id,
                                             std::string app_secret) {
  if (!whatsapp_cloud_signature_ok(request_header(request, "x-hub-signature-256"), request.body, app_secret))
    co_return invalid_signature();
  const Json body = parse_json_or_discarded(request.body);
  if (body.is_discarded()) co_return text_response(400, "Bad JSON");
  const bool mark = config_flag(settings, "mark_read", false);
  if (json_member(body, "object") != "whatsapp_business_account") co_return text_response(200, "OK");
  // A clock before 1970 is raised to 0 first; cast directly, -1 would become the largest 64-bit
  // value.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
  for (WhatsAppCloudMessage& message : whatsapp_cloud_messages(body, phone_id, now)) {
    // Admission is awaited before anything is spawned, so a dropped message gets neither a read
    // mark nor an answer.
    auto admitted = co_await admit_platform_message(state, connection.id, message.id, message.time);
    if (admitted.intake == PlatformIntake::state_unavailable) {
      append_app_log(fmt::format("WhatsApp Cloud state unavailable: {}", admitted.error));
      continue;
    }
    if (admitted.intake == PlatformIntake::drop) continue;
    if (mark) state.runtime()->spawn(mark_read(api, settings, message.id), "WhatsApp Cloud read mark");
    InboundMessage inbound{.sender_id = message.sender_id, .sender_name = message.sender_name,
                           .chat_key = message.chat_key, .text = message.text};
    // The turn runs apart from this request, so the 200 below can go out while the companion is
    // still working. The reply function gets its own copies of the API and settings.
    state.runtime()->spawn(answer_platform_message(state, connection, message.id, std::move(inbound),
                                                   reply_send(api, settings)),
                           "WhatsApp Cloud message");
  }
  co_return text_response(200, "OK");
}

// The stop test compares with the start of the sentence `whatsapp_cloud_error_text` gives for code
// 190 or a bare 401. The two wordings must stay the same, or a rejected token would no longer
// match.
RunnerFrame whatsapp_cloud_frame() {
  return RunnerFrame{.failure_log = "WhatsApp Cloud channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kMetaTokenRejected}}};
}

namespace {

// `pass` is held by reference and must outlive the task, while the API is the task's own copy. All
// four settings are read before the first network call, so an incomplete connection fails without
// contacting Meta.
Task<Result<void>> run_whatsapp_cloud(TransportPass& pass, WhatsAppCloudApi api) {
    ChannelsState& state = pass.state;
    const std::string id = pass.connection.id;
    auto phone_id = whatsapp_cloud_phone_id(pass.settings);
    if (!phone_id) co_return std::move(phone_id).error();
    auto token = required_secret(pass.settings, "access_token");
    if (!token) co_return std::move(token).error();
    auto app_secret = required_secret(pass.settings, "app_secret");
    if (!app_secret) co_return std::move(app_secret).error();
    auto verify_token = required_secret(pass.settings, "verify_token");
    if (!verify_token) co_return std::move(verify_token).error();
    // Only success matters here; the returned display number is not used. Checking before the
    // route opens means a bad token or id never leads to "Listening".
    auto number = co_await whatsapp_cloud_check_number(api, *phone_id, *token, kStartLimit);
    if (!number) co_return std::move(number).error();

    auto route = co_await open_baselined_route(state, id, pass.settings);
    if (!route) co_return std::move(route).error();
    // The replay of saved replies is awaited before the connection is announced and before the
    // first request is taken from the queue.
    co_await replay_stored_replies(state, id, reply_send(api, pass.settings),
                                   "WhatsApp Cloud saved reply not delivered: {}");
    announce_listening(state, id, route->endpoint, "Listening", "WhatsApp Cloud webhook listening");

    // The next request is taken only after the current one is answered, so admissions of one
    // connection do not overlap. The loop ends when the queue gives no further request, and the
    // pass then ends without an error.
    while (auto request = co_await route->queue->next()) {
      // The reply handle is copied out first because the POST branch moves the whole request into
      // the webhook call.
      auto reply = request->reply;
      if (request->method == "GET") {
        reply->answer(whatsapp_cloud_verify(request->query, *verify_token));
      } else if (request->method == "POST") {
        auto answer = co_await whatsapp_cloud_webhook(state, api, pass.connection, pass.settings, std::move(*request),
                                                      *phone_id, *app_secret);
        reply->answer(std::move(answer));
      } else {
        reply->answer(text_response(405, "Method not allowed"));
      }
    }
    co_return ok();
}

}  // namespace

TransportRun whatsapp_cloud_run(WhatsAppCloudApi api) {
  // The lambda is not a coroutine itself: it passes a copy of the API to one, so the running task
  // does not depend on the closure staying alive.
  return [api = std::move(api)](TransportPass& pass) { return run_whatsapp_cloud(pass, api); };
}

namespace {

// Recipient, language and settings are checked before the call, each with its own sentence. Unlike
// the text send, this returns a plain error, without a status or a mark of whether the refusal
// stands.
Task<Result<void>> send_whatsapp_template(ChannelSettings settings, std::string to, OutreachTemplate t) {
  if (to.empty() || !std::all_of(to.begin(), to.end(), [](char c) { return c >= '0' && c <= '9'; }))
    co_return fail(std::string(kWhatsAppRecipientInvalid));
  if (t.language.empty()) co_return fail("A WhatsApp template needs its language code, for example pt_BR.");
  auto phone_id = whatsapp_cloud_phone_id(settings);
  if (!phone_id) co_return std::move(phone_id).error();
  auto token = required_secret(settings, "access_token");
  if (!token) co_return std::move(token).error();
  // The reference stays valid across the await below because the shared API object is never freed.
  const WhatsAppCloudApi& api = whatsapp_cloud_api();
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/{}/messages", api.base, *phone_id)};
  request.headers.push_back({"Authorization", "Bearer " + *token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = whatsapp_cloud_template_body(to, t.name, t.language, t.parameters).dump();
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request), api.options);
  if (!answer) co_return fail(http::unreachable("Could not reach Meta.", answer));
  if (http_success(answer->status)) co_return ok();
  Json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) body = nullptr;
  co_return fail(whatsapp_cloud_error_text(static_cast<std::uint16_t>(answer->status), body));
}

class WhatsappCloudTraits final : public ChannelTraits {
 public:
  // The window is in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000, the 24 hours its sentence
  // names. Change the number and the sentence together.
  WhatsappCloudTraits()
      : ChannelTraits(ChannelFacts{
            .reply_window = ReplyWindow{
                86'400'000, "WhatsApp only allows a free message within 24 hours of the person's last message.",
                true}}) {}
  bool has_templates() const override { return true; }
  // The channels state is not needed, since the settings carry the id and token. The call uses the
  // process-wide API, not one given at registration.
  Task<Result<void>> send_template(ChannelsState&, ChannelSettings settings, std::string to,
                                   OutreachTemplate form) const override {
    return send_whatsapp_template(std::move(settings), std::move(to), std::move(form));
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> whatsapp_cloud_traits() { return std::make_shared<WhatsappCloudTraits>(); }

namespace {

// Adapts `whatsapp_cloud_send` to the sender registry. `send` is const and may be called again, so
// it copies `api_` into each call; its first argument is not used.
class WhatsAppCloudSender final : public ChannelSender {
 public:
  explicit WhatsAppCloudSender(WhatsAppCloudApi api) : api_(std::move(api)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return whatsapp_cloud_send(api_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  WhatsAppCloudApi api_;
};

}  // namespace

// The name "whatsapp-cloud" must be the same in all three registries and in the catalogue row. The
// first failure is returned at once, and entries already made stay. The API is copied for the
// runner and moved only into the sender, its last use.
Result<void> add_whatsapp_cloud_channel(ChannelsState& state, WhatsAppCloudApi api) {
  if (auto r = state.traits.add("whatsapp-cloud", whatsapp_cloud_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("whatsapp-cloud", framed_runner(whatsapp_cloud_frame(), whatsapp_cloud_run(api)));
      !r)
    return r;
  return state.senders.add("whatsapp-cloud", std::make_shared<WhatsAppCloudSender>(std::move(api)));
}

// Uses the process-wide API, so the environment's base address applies to both runner and sender.
Result<void> add_whatsapp_cloud_channel(ChannelsState& state) {
  return add_whatsapp_cloud_channel(state, whatsapp_cloud_api());
}

}  // namespace qv::channels::whatsapp_cloud
