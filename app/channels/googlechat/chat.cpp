/*
 * Runs the channel from a signed webhook call to a posted reply. The request loop checks method,
 * bearer token and body in that order, turns a message event into an InboundMessage, asks the
 * intake step whether to take it, and spawns a task for the answer so the HTTP call is not held
 * open meanwhile. Fresh replies, stored ones and those of the registered sender go through one
 * send function, which uses the token cache in the channel state. Event parsing and claim checks
 * are plain functions that keep no state.
 */
#include "app/channels/googlechat/chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/async/runtime.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/googlechat/token.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/core/log.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"

namespace qv::channels::googlechat {

namespace {

using namespace std::chrono_literals;

constexpr auto kSendLimit = 30s;

// Null for a missing key and also for a value that is no object, so lookups can be chained over
// malformed JSON without throwing. The pointer refers into `object` and is valid only as long as
// that lives.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent, null and non-string values all become "", so callers test for emptiness instead of for
// types.
std::string string_of(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Admits ASCII letters, digits, "-" and "_". An id that passes can go into the request URL without
// encoding, since it cannot hold a "/", "?" or "%".
bool is_id(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Empty parts are kept: "spaces/" gives "spaces" and "", and an empty text gives one empty part.
// Callers can therefore rely on the number of parts. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool bot_mention(const Json& annotation) {
  if (string_of(member(annotation, "type")) != "USER_MENTION") return false;
  const Json::json_pointer at("/userMention/user/type");
  return annotation.is_object() && annotation.contains(at) && annotation.at(at) == "BOT";
}

}  // namespace

bool googlechat_audience_ok(const Json& claims, std::string_view audience) {
  const Json* aud = member(claims, "aud");
  if (aud == nullptr) return false;
  // The comparison is exact, so an address with a trailing "/" differs from the same address
  // without it.
  if (aud->is_string()) return aud->get_ref<const std::string&>() == audience;
  if (aud->is_array())
    for (const Json& a : *aud)
      if (a.is_string() && a.get_ref<const std::string&>() == audience) return true;
  return false;
}

// Judges claims alone; the request loop calls it once verify_webhook_token has yielded them. In
// project mode the issuer must be the Chat system account itself. In address mode the issuer is
// Google's general one, which also signs for other accounts, so the email claim has to name the
// Chat system account as well.
std::optional<std::string> googlechat_verify_token(const Json& claims, const GoogleChatAudience& audience) {
  const std::string iss = string_of(member(claims, "iss"));
  if (const auto* project = std::get_if<GoogleChatProject>(&audience)) {
    if (iss != kGoogleChatSystemAccount) return "issuer";
    if (!googlechat_audience_ok(claims, project->number)) return "audience";
    return std::nullopt;
  }
  if (iss != kGoogleIssuer && iss != fmt::format("https://{}", kGoogleIssuer)) return "issuer";
  const auto& addresses = std::get<GoogleChatAddresses>(audience).addresses;
  // One matching address is enough; an empty list refuses every token.
  if (std::none_of(addresses.begin(), addresses.end(), [&](const std::string& a) { return googlechat_audience_ok(claims, a); }))
    return "audience";
  if (string_of(member(claims, "email")) != kGoogleChatSystemAccount) return "email";
  // A missing email_verified passes. When present it must be true, either as a boolean or as the
  // string "true".
  if (const Json* verified = member(claims, "email_verified"); verified && *verified != true && *verified != "true")
    return "email";
  return std::nullopt;
}

std::optional<std::uint64_t> googlechat_event_time(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto t = rfc3339_unix(value->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  // A time before 1970 becomes 0, because a negative value cast to unsigned would land in the far
  // future: -1 would turn into 18446744073709551615.
  return *t < 0 ? 0 : static_cast<std::uint64_t>(*t);
}

// Gives none for whatever should get no answer: other event types, bots, group messages not
// addressed to a bot, and messages without text, sender or name. `now` is used only when the event
// carries no readable time.
std::optional<GoogleChatEvent> googlechat_parse_event(const Json& event, std::uint64_t now) {
  if (string_of(member(event, "type")) != "MESSAGE") return std::nullopt;
  const Json* message = member(event, "message");
  if (message == nullptr) return std::nullopt;
  const Json* sender = member(*message, "sender");
  if (sender == nullptr) sender = member(event, "user");
  // Messages from bots are dropped, which keeps two bots from answering each other without end.
  if (sender == nullptr || string_of(member(*sender, "type")) == "BOT") return std::nullopt;
  const Json* space = member(event, "space");
  if (space == nullptr) space = member(*message, "space");
  const std::string space_name = space ? string_of(member(*space, "name")) : std::string();
  if (space_name.size() <= 6 || !space_name.starts_with("spaces/")) return std::nullopt;
  const Json* single = member(*space, "singleUserBotDm");
  // Any one of the three markers makes the space a direct chat. With none of them it counts as a
  // group, where the message must be addressed to a bot.
  const bool direct = string_of(member(*space, "spaceType")) == "DIRECT_MESSAGE" ||
                      string_of(member(*space, "type")) == "DM" || (single != nullptr && *single == true);
  if (!direct) {
    // The mere presence of a slash command counts as addressing; otherwise one annotation has to
    // mention a bot.
    bool addressed = member(*message, "slashCommand") != nullptr;
    if (const Json* annotations = member(*message, "annotations"); annotations && annotations->is_array())
      addressed = addressed || std::any_of(annotations->begin(), annotations->end(), bot_mention);
    if (!addressed) return std::nullopt;
  }
  // argumentText comes first because it leaves out the mention of the app: for "@Bot hello" the
  // companion should read "hello". The full text is the fallback when it is blank.
  std::string text = trim(string_of(member(*message, "argumentText")));
  if (text.empty()) text = trim(string_of(member(*message, "text")));
  if (text.empty()) return std::nullopt;
  const std::string sender_id = string_of(member(*sender, "name"));
  if (sender_id.empty()) return std::nullopt;
  std::string name = trim(string_of(member(*sender, "displayName")));
  if (name.empty()) name = trim(string_of(member(*sender, "email")));
  if (name.empty()) name = "Google Chat user";
  std::string thread;
  const Json::json_pointer thread_at("/thread/name");
  if (message->is_object() && message->contains(thread_at) && message->at(thread_at).is_string()) {
    thread = message->at(thread_at).get<std::string>();
    // A thread counts only inside the event's own space. For "spaces/A", the thread
    // "spaces/A/threads/T" is kept, while "spaces/B/threads/T" is cleared and the reply goes to
    // the space.
    if (!thread.starts_with(space_name + "/threads/")) thread.clear();
  }
  const std::string message_name = string_of(member(*message, "name"));
  // The intake step is handed this name to identify the message, so an event without one cannot be
  // taken.
  if (message_name.empty()) return std::nullopt;
  auto time = googlechat_event_time(member(*message, "createTime"));
  if (!time) time = googlechat_event_time(member(event, "eventTime"));
  // In a group each thread is a chat of its own. A direct chat ignores the thread, so the whole
  // space stays one conversation.
  return GoogleChatEvent{.message_name = message_name, .sender_id = sender_id, .sender_name = std::move(name),
                         .chat = direct || thread.empty() ? space_name : thread, .text = std::move(text),
                         .time = time.value_or(now)};
}

// Settings, chat and text are taken by value because the coroutine frame must own them across its
// suspensions; the token cache is a reference and must outlive the send.
Task<SendResult> googlechat_send(GoogleChatAccess access, AccessTokenCache& tokens, ChannelSettings settings,
                                 std::string chat, std::string text) {
  const auto parts = split(chat, '/');
  // Only two shapes pass, such as "spaces/A" with two parts and "spaces/A/threads/T" with four.
  // The check comes before the token, so a bad chat costs no sign-in.
  const bool space_only = parts.size() == 2 && parts[0] == "spaces" && is_id(parts[1]);
  const bool in_thread = parts.size() == 4 && parts[0] == "spaces" && is_id(parts[1]) && parts[2] == "threads" && is_id(parts[3]);
  if (!space_only && !in_thread) co_return SendError(fail("Google Chat space identifier was invalid."), 0, true);
  std::string url = fmt::format("{}/spaces/{}/messages", kGoogleChatApi, parts[1]);
  // Works together with the thread name put into the body below; a post to the bare space carries
  // neither.
  if (in_thread) url += "?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD";
  auto token = co_await googlechat_token(settings, tokens, access.options);
  if (!token) co_return std::move(token).error();
  // Pieces are posted one after another, each waiting for the previous success, which keeps their
  // order. If the second fails, the first is already in the chat, so errors are returned through
  // the piece's own failed().
  for (ReplyPiece& piece : placed_pieces(text, cut_in_pieces(text, kGoogleChatPieceChars))) {
    OrderedJson body = OrderedJson::object();
    body["text"] = std::move(piece.text);
    if (in_thread) body["thread"] = OrderedJson{{"name", chat}};
    http::HttpRequest request{.method = "POST", .url = url};
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    request.body = dump_json(body);
    request.total_timeout = kSendLimit;
    auto answer = co_await http_call(std::move(request), access.options);
    if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach Google Chat.", answer)));
    if (answer->status == 401 || answer->status == 403) {
      // Drops the cached token so the next send signs in anew; this send is not repeated. The name
      // must match kAdapter in token.cpp, under which the token was stored.
      tokens.forget("googlechat");
      co_return piece.failed(SendError(
          fail(fmt::format("Google Chat refused the reply (HTTP {}). Is the app still in this space?", answer->status)),
          answer->status));
    }
    // Other refusals, a 429 or 500 for instance, do not point at the token, so it stays cached.
    if (!http_success(answer->status))
      co_return piece.failed(
          SendError(fail(fmt::format("Google Chat refused the reply (HTTP {}).", answer->status)), answer->status));
  }
  co_return SendResult();
}

namespace {

IngressResponse empty_json() { return json_response(200, OrderedJson::object()); }

Task<Result<void>> run_googlechat(TransportPass& pass, GoogleChatAccess access) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto project = googlechat_project_number(pass.settings);
  if (!project) co_return std::move(project).error();
  // Signing in before the route opens makes a bad key fail the pass before any request is
  // accepted. The token itself is not used here, but it stays in the cache for the first reply.
  auto token = co_await googlechat_token(pass.settings, state.tokens, access.options);
  if (!token) co_return std::move(token).error();

  auto route = co_await open_baselined_route(state, id, pass.settings);
  if (!route) co_return std::move(route).error();
  // Access and settings are copied into the closure because spawned answer tasks hold their own
  // copy of `send`; the channel state is captured by reference and must outlive them.
  ReplySend send = [&state, access, settings = pass.settings](std::string chat, std::string text) {
    return googlechat_send(access, state.tokens, settings, std::move(chat), std::move(text));
  };
  co_await replay_stored_replies(state, id, send, "Google Chat saved reply not delivered: {}");
  announce_listening(state, id, route->endpoint, "Listening", "Google Chat endpoint listening");

  // The outer value is the checked result, the inner one the optional number, hence the double
  // dereference. Without a number the connection's own address is the audience.
  GoogleChatAudience audience = *project ? GoogleChatAudience(GoogleChatProject{**project})
                                         : GoogleChatAudience(GoogleChatAddresses{{route->endpoint}});
  // The key set must fit the issuer that googlechat_verify_token expects in the same mode;
  // swapping one alone would refuse every call.
  const std::string keys(*project ? kGoogleChatSystemKeys : kGoogleOauthKeys);
  // The app may be configured with the address as the request reached it: a trailing "/",
  // a path or a query after the connection's own address.
  const auto request_audience = [&route](const IngressRequest& request) {
    return GoogleChatAudience(GoogleChatAddresses{{route->endpoint, request.url}});
  };
  while (auto request = co_await route->queue->next()) {
    auto reply = request->reply;
    if (request->method != "POST") {
      reply->answer(text_response(405, "Method not allowed"));
      continue;
    }
    // The reason goes to the app log, while the caller is told nothing more than "Unauthorized".
    std::string refused;
    if (auto bearer = request_bearer_token(*request); !bearer) {
      refused = "missing token";
    } else {
      auto claims = co_await verify_webhook_token(access.key_sets(state), *bearer, keys, state.services.unix_s(), access.options);
      if (!claims) refused = claims.error().message;
      else if (auto wrong = googlechat_verify_token(*claims, *project ? audience : request_audience(*request)))
        refused = fmt::format("wrong {}", *wrong);
    }
    if (!refused.empty()) {
      append_app_log(fmt::format("Google Chat request refused: {}", refused));
      reply->answer(text_response(401, "Unauthorized"));
      continue;
    }
    const Json body = parse_json_or_discarded(request->body);
    if (body.is_discarded()) {
      reply->answer(text_response(400, "Bad JSON"));
      continue;
    }
    // Clamped at 0 before the cast, since a negative clock value would become a huge unsigned
    // time.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
    auto event = googlechat_parse_event(body, now);
    if (event) {
      auto admitted = co_await admit_platform_message(state, id, event->message_name, event->time);
      if (admitted.intake == PlatformIntake::state_unavailable)
        append_app_log(fmt::format("Google Chat state unavailable: {}", admitted.error));
      if (admitted.intake == PlatformIntake::take) {
        InboundMessage inbound{.sender_id = event->sender_id, .sender_name = event->sender_name, .chat_key = event->chat,
                               .text = event->text};
        state.runtime()->spawn(answer_platform_message(state, pass.connection, event->message_name, std::move(inbound), send),
                               "Google Chat message");
      }
    }
    // Ignored events and messages that were not taken get the same empty 200 as accepted ones. The
    // reply text is never sent here; the spawned task posts it through `send`.
    reply->answer(empty_json());
  }
  co_return ok();
}

}  // namespace

RunnerFrame googlechat_frame() {
  // The prefixes match the start of error sentences written in token.cpp, so rewording one there
  // means changing it here too. They cover faults in the pasted settings; "Could not reach Google
  // sign-in." matches none of them.
  return RunnerFrame{.failure_log = "Google Chat channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, "Google rejected this service account key."},
                                   {StopTest::Kind::starts_with, "Paste the"},
                                   {StopTest::Kind::starts_with, "This JSON"},
                                   {StopTest::Kind::starts_with, "The service account key"},
                                   {StopTest::Kind::starts_with, "The Project number"}}};
}

TransportRun googlechat_run(GoogleChatAccess access) {
  return [access = std::move(access)](TransportPass& pass) { return run_googlechat(pass, access); };
}

namespace {

// Serves sends that do not start in the request loop. It keeps a reference to the channel state
// that also holds it, and uses the same token cache as the loop.
class GoogleChatSender final : public ChannelSender {
 public:
  GoogleChatSender(ChannelsState& state, GoogleChatAccess access) : state_(state), access_(std::move(access)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return googlechat_send(access_, state_.tokens, std::move(settings), std::move(target), std::move(text));
  }

 private:
  ChannelsState& state_;
  GoogleChatAccess access_;
};

}  // namespace

Result<void> add_googlechat_channel(ChannelsState& state, GoogleChatAccess access) {
  // The runner gets a copy of `access`, because the sender registered afterwards takes the
  // original by move.
  if (auto r = state.runner_catalogue.add("googlechat", framed_runner(googlechat_frame(), googlechat_run(access))); !r)
    return r;
  return state.senders.add("googlechat", std::make_shared<GoogleChatSender>(state, std::move(access)));
}

// With the default access the key sets are those of the channel state.
Result<void> add_googlechat_channel(ChannelsState& state) { return add_googlechat_channel(state, GoogleChatAccess{}); }

}  // namespace qv::channels::googlechat
