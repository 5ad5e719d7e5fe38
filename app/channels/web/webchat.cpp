// The web chat page: served on the connection's address, each browser a visitor with its
// own chat; /send runs the visitor's message through the gate, /poll hands out the replies
// that came later.
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/dispatcher.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/synology/synology.h"
#include "app/channels/web/web_channels.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/settings/settings.h"

namespace qv::channels::web {

namespace {

// Counted in characters after trimming, not in bytes. Even if each character came as a JSON
// surrogate pair of twelve bytes, 4000 of them take 48000 bytes and still fit the body limit
// below.
constexpr std::size_t kMaxTextChars = 4000;
// A send carries at most 4000 characters: a body past this is refused before it is read,
// whoever sends it (the visitor id that would tell is inside the body).
constexpr std::size_t kMaxBodyBytes = 65536;
// The page carries its style and script inline and fetches only from its own origin; the policy
// allows just that. An image, font or outside script added to the page is blocked until it is
// allowed here too.
constexpr std::string_view kCsp =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; base-uri "
    "'none'; form-action 'none'; frame-ancestors 'none'";

IngressResponse error_answer(std::uint16_t status, std::string_view text) {
  OrderedJson body = OrderedJson::object();
  body["error"] = text;
  return json_response(status, body);
}

IngressResponse messages_answer(std::uint16_t status, std::vector<std::string> texts) {
  OrderedJson body = OrderedJson::object();
  // The array is set before the loop so that an empty outbox still answers with [] and the page's
  // loop has a list to walk.
  body["messages"] = OrderedJson::array();
  for (auto& t : texts) body["messages"].push_back(std::move(t));
  return json_response(status, body);
}

std::optional<std::string> visitor_of(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  auto v = body.find("visitor");
  if (v == body.end() || !v->is_string()) return std::nullopt;
  return parse_hex32(v->get_ref<const std::string&>());
}

// The search resumes behind the inserted text, so a replacement that contains the search text is
// not matched again: in "a&b" the match at 1 becomes "&amp;" and the search goes on at 6. The
// search text must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Falls back to the built-in name when there are no settings, the companion cannot be loaded or
// its name is blank. It reads from disk, so call it off the event loop, as run_webchat does.
std::string page_title(ChannelsState& state, const ChannelConnection& connection) {
  if (!state.services.settings) return "Quonvelli";
  auto companion =
      companions::load_companion(*state.services.companions, connection.companion_id, companions::companion_settings(state.services.settings->settings()));
  if (!companion) return "Quonvelli";
  const std::string name = trim(companion->name);
  return name.empty() ? std::string("Quonvelli") : companion->name;
}

// Runs as its own task after handle_request has returned, so it takes its values by copy and
// shares the reply; only the state is a reference and must outlive the turn. The visitor id serves
// as both sender and chat key, which gives each browser its own chat.
Task<void> webchat_turn(ChannelsState& state, ChannelConnection connection, std::shared_ptr<IngressReply> reply,
                        std::string visitor, std::string text) {
  // Anyone who can open the page is a visitor: nothing proves a claim to be the owner.
  InboundMessage message{.sender_id = visitor,
                         .sender_name = fmt::format("Web visitor {}", visitor.substr(0, 6)),
                         .chat_key = visitor,
                         .text = std::move(text),
                         .owner_claim_unproven = true};
  auto outcome = co_await handle_channel_message(state, connection, std::move(message));
  if (!outcome) {
    append_app_log(fmt::format("WebChat channel turn failed: {}", outcome.error().message));
    set_channel_status(state, connection.id, "A message failed; see log");
    // The status is 200 although the turn failed; the page goes by the error field and shows it as
    // a note.
    reply->answer(error_answer(200, kGateApology));
    co_return;
  }
  OrderedJson body = OrderedJson::object();
  // A turn may succeed without a reply. The page shows nothing for null.
  if (*outcome) body["reply"] = (*outcome)->text;
  else body["reply"] = nullptr;
  reply->answer(json_response(200, body));
}

// Answers page loads, polls and refusals on the spot, but hands a valid message to a spawned task,
// so that a long turn does not hold up the requests queued behind it.
void handle_request(TransportPass& pass, IngressRequest& request, const std::string& page) {
  const std::string_view path = path_without_trailing_slashes(request.path);
  if (request.method == "GET") {
    if (!path.empty()) {
      request.reply->answer(text_response(404, "Not found"));
      return;
    }
    IngressResponse answer = ingress_response(200, "text/html; charset=utf-8", page);
    answer.headers.emplace_back("Content-Security-Policy", kCsp);
    request.reply->answer(std::move(answer));
    return;
  }
  if (request.method != "POST") {
    request.reply->answer(text_response(405, "Method not allowed"));
    return;
  }
  const BodyJson parsed = parse_body_json(request.body);
  const OrderedJson& body = parsed.value;
  if (path == "/poll") {
    // The body is looked at only when it parsed as JSON. A refused poll still carries an empty
    // messages list.
    auto visitor = parsed.json ? visitor_of(body) : std::nullopt;
    if (!visitor) request.reply->answer(messages_answer(400, {}));
    else request.reply->answer(messages_answer(200, pass.state.webchat_outbox.take(*visitor)));
    return;
  }
  if (path != "/send") {
    request.reply->answer(text_response(404, "Not found"));
    return;
  }
  if (!parsed.json) return request.reply->answer(error_answer(400, "The message must be JSON."));
  auto visitor = visitor_of(body);
  if (!visitor) return request.reply->answer(error_answer(400, "Reload the page and try again."));
  std::string text;
  // visitor_of has already made sure that the body is an object, which this lookup relies on. A
  // missing or non-string text stays empty and is refused below.
  if (auto t = body.find("text"); t != body.end() && t->is_string()) text = trim(t->get<std::string>());
  if (text.empty()) return request.reply->answer(error_answer(400, "Type a message first."));
  if (utf8_length(text) > kMaxTextChars) return request.reply->answer(error_answer(413, "That message is too long."));
  pass.state.runtime()->spawn(webchat_turn(pass.state, pass.connection, request.reply, *visitor, std::move(text)),
                              "web chat turn");
}

}  // namespace

// The ampersand must be escaped first: done later, it would turn the "&lt;" made from "<" into
// "&amp;lt;". The title goes in last and in one pass, so a title that itself reads "{{TITLE}}" is
// not expanded again.
std::string webchat_page(std::string_view title) {
  std::string escaped(title);
  escaped = replace_all(std::move(escaped), "&", "&amp;");
  escaped = replace_all(std::move(escaped), "<", "&lt;");
  escaped = replace_all(std::move(escaped), ">", "&gt;");
  escaped = replace_all(std::move(escaped), "\"", "&quot;");
  escaped = replace_all(std::move(escaped), "'", "&#39;");
  return replace_all(std::string(webchat_page_template()), "{{TITLE}}", escaped);
}

RunnerFrame webchat_frame() {
  return RunnerFrame{.failure_log = "WebChat channel unavailable: {}", .after_clean = AfterCleanRun::stop};
}

Task<Result<void>> run_webchat(TransportPass& pass) {
  const bool lan = config_flag(pass.settings, "lan", false);
  auto route = co_await open_ingress_route(pass.state, pass.connection.id, lan, pass.settings, kMaxBodyBytes);
  if (!route) co_return std::move(route).error();
  std::string status = "Listening";
  std::string shown = route->endpoint;
  // With a public address set, the endpoint is shown as it is. Otherwise a loopback address would
  // be of no use to other devices on the network, so this computer's own address is put in when it
  // can be found.
  if (lan && !config_text(pass.settings, "public_url")) {
    // Toward a documentation address: the route is chosen, nothing is sent.
    if (auto ip = co_await synology::local_lan_address("192.0.2.1", 9))
      shown = synology::synology_webhook_address(shown, *ip);
    else
      status = "Listening · use this computer's IP in place of 127.0.0.1";
  }
  // The companion's name comes from companions.db, which waits on the disk.
  auto read_title = [&pass] { return page_title(pass.state, pass.connection); };
  // Capturing pass by reference holds because this coroutine waits here until the read is done.
  // The page is built once per run, so a renamed companion shows only after the channel starts
  // again.
  const std::string title = co_await run_blocking_on(pass.state.runtime(), std::move(read_title));
  const std::string page = webchat_page(title);
  announce_listening(pass.state, pass.connection.id, std::move(shown), status, "WebChat channel listening");
  while (auto request = co_await route->queue->next()) handle_request(pass, *request, page);
  co_return ok();
}

}  // namespace qv::channels::web
