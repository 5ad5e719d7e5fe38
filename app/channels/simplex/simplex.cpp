/*
 * Connects to the SimpleX CLI's WebSocket and answers direct text messages until the socket ends
 * or something fails. run_simplex opens the socket and asks for the contacts, then read_frames
 * sorts every incoming frame by its correlation id first and its type second. Chat items go to
 * simplex_handle_event, which asks the channel core for a reply and sends it back in pieces. The
 * SimplexLink made for the run carries the socket, the counter and the names through all of this.
 * An error from any step travels back up to run_simplex, which closes the socket before returning
 * it.
 */
#include "app/channels/simplex/simplex.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/channels/common/connect.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/unseen.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reply_turn.h"
#include "app/channels/secrets.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::simplex {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kConnectLimit{30};

// Returns a reference into `value`, or to one shared null when the path is missing, so callers can
// test the type without a separate check. The result must not outlive `value`.
const Json& at_path(const Json& value, const char* pointer) {
  static const Json kNull;
  const Json::json_pointer at(pointer);
  return value.is_object() && value.contains(at) ? value.at(at) : kNull;
}

std::optional<std::string> string_at(const Json& value, const char* pointer) {
  const Json& found = at_path(value, pointer);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// Blank text counts as missing: "  " gives nullopt, which lets callers fall back with value_or.
std::optional<std::string> trimmed_at(const Json& value, const char* pointer) {
  auto text = string_at(value, pointer);
  if (!text) return std::nullopt;
  std::string out = trim(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

// Empty text is refused explicitly, because all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Task<Result<void>> send_command(SimplexLink& link, std::string_view kind, std::string cmd) {
  OrderedJson envelope = OrderedJson::object();
  // Uses the counter as it stands, so a caller raises it before each command after the first. The
  // kind in front, as in "accept-2", is what read_frames recognises the answer by.
  envelope["corrId"] = fmt::format("{}-{}", kind, link.counter);
  envelope["cmd"] = std::move(cmd);
  co_return co_await ws_send_text(link.socket, envelope);
}

// The frames of one open socket until one ends the run.
Task<Result<void>> read_frames(TransportPass& pass, SimplexLink& link, bool auto_accept) {
  for (;;) {
    // No deadline: a chat may stay quiet for any length of time, and silence is not an error here.
    auto message = co_await link.socket.read(std::chrono::steady_clock::time_point::max());
    if (!message) {
      if (link.socket.last_end() == ChannelSocket::ReadEnd::closed) co_return fail("The SimpleX CLI closed the WebSocket.");
      co_return fail(fmt::format("SimpleX connection lost: {}", message.error().message));
    }
    if (!message->text) continue;
    const Json frame = parse_json_or_discarded(message->data);
    // Discarded JSON is not an object either, so this also passes over text that failed to parse.
    if (!frame.is_object()) continue;
    // The answer may be wrapped in "resp" or be the frame itself. `body` only refers into `frame`,
    // which therefore has to live through the awaits below.
    const Json& body = frame.contains("resp") ? frame["resp"] : frame;
    // Frames that answer this runner's own commands are settled here, before the type is looked
    // at, so they never reach the message handling.
    if (auto corr = string_at(frame, "/corrId")) {
      if (corr->starts_with("contacts-")) {
        simplex_contact_names(body, link.names);
        continue;
      }
      if (corr->starts_with("accept-") || corr->starts_with("send-")) continue;
    }
    const auto type = string_at(body, "/type");
    if (type == "newChatItem") {
      if (body.contains("chatItem"))
        CO_RETURN_IF_ERROR(co_await simplex_handle_event(pass.state, pass.connection, body["chatItem"], link));
    } else if (type == "newChatItems") {
      const Json& items = at_path(body, "/chatItems");
      if (!items.is_array()) continue;
      for (const auto& item : items)
        CO_RETURN_IF_ERROR(co_await simplex_handle_event(pass.state, pass.connection, item, link));
    } else if (type == "contactRequest") {
      auto request = simplex_contact_request_id(body);
      // With auto_accept off, the request is left untouched and the loop reads on.
      if (!auto_accept || !request) continue;
      ++link.counter;
      std::string accept = fmt::format("/accept {}", *request);
      CO_RETURN_IF_ERROR(co_await send_command(link, "accept", std::move(accept)));
    }
  }
}

}  // namespace

std::optional<std::string> simplex_contact_request_id(const Json& body) {
  // A top-level id decides alone: if it is present but unreadable, the nested one is not tried.
  if (body.is_object() && body.contains("contactRequestId")) return json_id_text(body["contactRequestId"]);
  return json_id_text(at_path(body, "/contactRequest/contactRequestId"));
}

void simplex_contact_names(const Json& body, SimplexContactNames& names) {
  const Json& contacts = at_path(body, "/contacts");
  if (!contacts.is_array()) return;
  for (const auto& contact : contacts) {
    if (!contact.is_object() || !contact.contains("contactId")) continue;
    auto id = json_id_text(contact["contactId"]);
    if (!id) continue;
    // The first name that is not blank wins: profile name, then local name, then the id. With
    // displayName " " and localDisplayName "ann", contact 7 is stored as "ann".
    names[*id] = trimmed_at(contact, "/profile/displayName").value_or(trimmed_at(contact, "/localDisplayName").value_or(*id));
  }
}

Result<std::string> simplex_send_command(std::string_view target, std::string_view piece) {
  if (!all_digits(target)) return fail(std::string(kSimplexBadContact));
  OrderedJson content = OrderedJson::object();
  content["type"] = "text";
  content["text"] = piece;
  OrderedJson item = OrderedJson::object();
  item["msgContent"] = std::move(content);
  // The text travels as dumped JSON, so quotes and line breaks in it are escaped and cannot end
  // the command early. Target "7" and piece "hi" give: /_send @7 json
  // [{"msgContent":{"type":"text","text":"hi"}}]
  return fmt::format("/_send @{} json {}", target, OrderedJson::array({std::move(item)}).dump());
}

Task<Result<void>> simplex_handle_event(ChannelsState& state, const ChannelConnection& connection, const Json& item,
                                        SimplexLink& link) {
  // A missing field reads as nullopt, which differs from each expected word, so an incomplete item
  // is passed over like one of another kind.
  if (string_at(item, "/chatInfo/type") != "direct" || string_at(item, "/chatItem/chatDir/type") != "directRcv" ||
      string_at(item, "/chatItem/content/type") != "rcvMsgContent" ||
      string_at(item, "/chatItem/content/msgContent/type") != "text")
    co_return ok();
  auto text = trimmed_at(item, "/chatItem/content/msgContent/text");
  const Json& contact = at_path(item, "/chatInfo/contact");
  if (!text || !contact.is_object() || !contact.contains("contactId")) co_return ok();
  auto id = json_id_text(contact["contactId"]);
  if (!id) co_return ok();
  // The id goes into a command line: only the client's own numeric ids are taken.
  if (!all_digits(*id)) {
    append_app_log("SimpleX message from a contact without a numeric id was not answered");
    co_return ok();
  }

  InboundMessage inbound;
  inbound.sender_id = *id;
  // Only direct chats get this far, so the contact id names both the sender and the chat.
  inbound.chat_key = *id;
  // Names come from the contacts answer; a contact it did not hold, such as one added later, falls
  // back to the name in the item itself.
  if (auto known = link.names.find(*id); known != link.names.end()) inbound.sender_name = known->second;
  else inbound.sender_name = trimmed_at(contact, "/localDisplayName").value_or(*id);
  inbound.text = std::move(*text);
  auto reply = co_await handle_channel_message(state, connection, std::move(inbound));
  if (!reply) co_return std::move(reply).error();
  // No reply to send is a normal outcome, and the run goes on.
  if (!*reply) co_return ok();
  for (const std::string& piece : text_pieces((*reply)->text, kSimplexPieceChars)) {
    auto command = simplex_send_command((*reply)->target, piece);
    if (!command) co_return std::move(command).error();
    // Each piece takes its own number: right after contacts-1, a reply in two pieces goes out as
    // send-2 and send-3. A failed piece ends the run, and the pieces after it are not sent.
    ++link.counter;
    CO_RETURN_IF_ERROR(co_await send_command(link, "send", std::move(*command)));
  }
  co_return ok();
}

Task<Result<void>> run_simplex(TransportPass& pass) {
  auto url = config_text(pass.settings, "ws_url");
  if (!url) co_return fail("Enter the SimpleX WebSocket URL.");
  const bool auto_accept = config_flag(pass.settings, "auto_accept", false);
  auto socket = co_await ws_connect(std::move(*url), kConnectLimit);
  if (!socket) co_return std::move(socket).error();
  set_channel_status(pass.state, pass.connection.id, kStatusConnected);
  // The link borrows the socket, so `socket` has to stay alive until the run is over.
  SimplexLink link{.socket = **socket};
  Result<void> outcome = co_await send_command(link, "contacts", "/contacts");
  // Errors are kept in `outcome` instead of returned at once, so that the close below is reached
  // whether the contacts request or the reading failed.
  if (outcome) outcome = co_await read_frames(pass, link, auto_accept);
  co_await (*socket)->close();
  co_return outcome;
}

RunnerFrame simplex_frame() { return RunnerFrame{.failure_log = "SimpleX channel unavailable: {}", .stop_when = {}}; }

std::shared_ptr<const ChannelTraits> simplex_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.no_later_send = true});
}

Result<void> add_simplex_channel(ChannelsState& state) {
  // If the traits are refused, the runner is not entered.
  if (auto r = state.traits.add("simplex", simplex_traits()); !r) return r;
  return state.runner_catalogue.add("simplex", framed_runner(simplex_frame(), run_simplex));
}

}  // namespace qv::channels::simplex
