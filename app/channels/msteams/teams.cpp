/*
 * Receives Teams activities on an ingress route and posts the companion's replies to the Bot
 * Framework service. For each request, a pass checks the bearer token, parses the body, compares
 * the token's claims with the activity, reads the message, admits it and spawns the answer. The
 * service address that came with a message is kept in memory and in the connection state, because
 * replies must go back to it. Replies made later, by the registered sender or from storage, look
 * that address up again and then take the same sending path.
 */
#include "app/channels/msteams/teams.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <regex>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/msteams/token.h"
#include "app/channels/net/http_call.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::msteams {

namespace {

using namespace std::chrono_literals;

// How long the key-set address is reused before the metadata is read again.
constexpr auto kMetadataFresh = 86400s;
constexpr auto kSendLimit = 30s;
// Replies carry the bot's bearer token, so these hosts are the only ones it is sent to as a
// service address. Entries must be lower case, as the host is folded before the comparison.
constexpr std::string_view kServiceHosts[] = {"smba.trafficmanager.net", "smba.infra.gov.teams.microsoft.us",
                                              "smba.infra.dod.teams.microsoft.us"};

// Returns a pointer into the object, valid only as long as the object lives and is not changed;
// null when the key is missing or the value is no object.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
// Accepts null, so it can wrap member and at_pointer directly. A missing value and an empty string
// look the same to the caller.
std::string string_of(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}
const Json* at_pointer(const Json& value, const char* pointer) {
  const Json::json_pointer at(pointer);
  return value.is_object() && value.contains(at) ? &value.at(at) : nullptr;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The last service address seen for each app and conversation, shared by passes and senders. It is
// gone after a restart, which is why msteams_record_service also writes the address to the
// connection state.
class TeamsServiceUrls {
 public:
  void set(std::string app_id, std::string conversation, std::string url) {
    qv::MutexLock lock(mu_);
    urls_[{std::move(app_id), std::move(conversation)}] = std::move(url);
  }
  std::optional<std::string> get(const std::string& app_id, const std::string& conversation) {
    qv::MutexLock lock(mu_);
    auto it = urls_.find({app_id, conversation});
    if (it == urls_.end()) return std::nullopt;
    // Returns a copy made under the lock, since a reference could be overwritten by set once the
    // lock is released.
    return it->second;
  }

 private:
  qv::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> urls_ GUARDED_BY(mu_);
};

TeamsServiceUrls& service_urls(const ChannelsState& state) { return state.adapters.get<TeamsServiceUrls>(); }

// The key-set address named by the Bot Framework's metadata, read again once a day.
class TeamsOpenIdCache {
 public:
  std::optional<std::string> fresh() {
    qv::MutexLock lock(mu_);
    // The steady clock is used so that changes to the wall clock neither extend nor cut the day.
    // Before the first store there is no address, whatever read_at_ holds.
    if (!jwks_uri_ || std::chrono::steady_clock::now() - read_at_ >= kMetadataFresh) return std::nullopt;
    return jwks_uri_;
  }
  void store(std::string uri) {
    qv::MutexLock lock(mu_);
    jwks_uri_ = std::move(uri);
    read_at_ = std::chrono::steady_clock::now();
  }

 private:
  qv::Mutex mu_;
  std::optional<std::string> jwks_uri_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point read_at_ GUARDED_BY(mu_);
};

TeamsOpenIdCache& openid_cache(ChannelsState& state) { return state.adapters.get<TeamsOpenIdCache>(); }

// The cache lock is not held during the download, so two requests may fetch at once and the later
// store wins. Failures are not stored, and the next request tries again.
Task<Result<std::string>> signing_keys_address(ChannelsState& state, const TeamsAccess& access) {
  if (auto cached = openid_cache(state).fresh()) co_return std::move(*cached);
  http::HttpRequest request{.method = "GET", .url = std::string(kBotFrameworkMetadata)};
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), access.options);
  if (!answer || !http_success(answer->status)) co_return fail("Could not fetch the Bot Framework signing keys.");
  auto body = parse_json(answer->body, "Bot Framework metadata");
  if (!body) co_return fail("The Bot Framework metadata is not valid JSON.");
  const std::string uri = string_of(member(*body, "jwks_uri"));
  // Nothing but an https address is accepted and stored, since the keys that verify each token are
  // loaded from it.
  if (uri.size() < 8 || !uri.starts_with("https://")) co_return fail("The Bot Framework metadata names no signing keys.");
  openid_cache(state).store(uri);
  co_return uri;
}

const std::regex& mention_pattern() {
  // ECMAScript has no (?s): [\s\S] takes line breaks as (?s). does.
  static const std::regex* pattern = new std::regex(R"(<at[^>]*>[\s\S]*?</at>)");
  return *pattern;
}

}  // namespace

// Accepts an address only if its host is on the list, and returns it with a slash at the end. Used
// both when an activity is read and again before a reply is sent.
std::optional<std::string> msteams_service_base_url(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  const std::string_view rest = url.substr(8);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // A host with "@" or ":" is refused, because user information or a port would make the text up
  // to the slash differ from the host that is really called.
  if (host.empty() || host.find_first_of("@:") != std::string_view::npos) return std::nullopt;
  const std::string lower = ascii_lower(host);
  if (std::find(std::begin(kServiceHosts), std::end(kServiceHosts), lower) == std::end(kServiceHosts)) return std::nullopt;
  if (url.ends_with('/')) return std::string(url);
  return fmt::format("{}/", url);
}

bool msteams_bot_mention(std::string_view bot_id, const Json& entity) {
  if (string_of(member(entity, "type")) != "mention") return false;
  const Json* id = at_pointer(entity, "/mentioned/id");
  return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == bot_id;
}

// Each test that fails returns none, and the caller then answers 200 without starting a turn. What
// comes back has an id, a conversation, a sender, a listed service address and text, none of them
// empty.
std::optional<TeamsActivity> msteams_read_activity(const Json& activity, std::uint64_t now) {
  if (!activity.is_object() || string_of(member(activity, "type")) != "message" ||
      string_of(member(activity, "channelId")) != "msteams")
    return std::nullopt;
  const Json* bot = at_pointer(activity, "/recipient/id");
  const Json* from = member(activity, "from");
  if (bot == nullptr || !bot->is_string() || from == nullptr || !from->is_object()) return std::nullopt;
  const Json* from_id = member(*from, "id");
  if (from_id == nullptr || !from_id->is_string()) return std::nullopt;
  // Without this the bot could answer its own messages, or two bots could keep answering each
  // other.
  if (*from_id == *bot || string_of(member(*from, "role")) == "bot") return std::nullopt;
  const std::string conversation = string_of(at_pointer(activity, "/conversation/id"));
  if (conversation.empty()) return std::nullopt;
  const Json* kind = at_pointer(activity, "/conversation/conversationType");
  // Outside a personal chat the message must mention this bot. A missing conversationType counts
  // as personal, so no mention is asked for.
  if (kind != nullptr && kind->is_string() && *kind != "personal") {
    const Json* entities = member(activity, "entities");
    const std::string bot_id = bot->get<std::string>();
    if (entities == nullptr || !entities->is_array() ||
        std::none_of(entities->begin(), entities->end(), [&](const Json& e) { return msteams_bot_mention(bot_id, e); }))
      return std::nullopt;
  }
  // Mentions are removed before the empty test, so a message that only mentions the bot is not
  // taken.
  std::string text = trim(std::regex_replace(string_of(member(activity, "text")), mention_pattern(), ""));
  if (text.empty()) return std::nullopt;
  auto service = msteams_service_base_url(string_of(member(activity, "serviceUrl")));
  if (!service) return std::nullopt;
  // The directory id is preferred as the sender's identity, and the id in "from" is the fallback
  // when there is none.
  std::string sender = string_of(member(*from, "aadObjectId"));
  if (sender.empty()) sender = from_id->get<std::string>();
  std::string name = trim(string_of(member(*from, "name")));
  if (name.empty()) name = "Teams user";
  const std::string id = string_of(member(activity, "id"));
  // The id is the key under which the message is admitted, so a message without one cannot be
  // handled.
  if (id.empty()) return std::nullopt;
  // The arrival time stands in when the timestamp is missing or cannot be parsed. Times before
  // 1970 become 0, since the field is unsigned.
  std::uint64_t time = now;
  if (const Json* stamp = member(activity, "timestamp"); stamp && stamp->is_string())
    if (auto t = rfc3339_unix(stamp->get_ref<const std::string&>())) time = *t < 0 ? 0 : static_cast<std::uint64_t>(*t);
  return TeamsActivity{id, std::move(*service), std::move(sender), std::move(name), conversation, std::move(text), time};
}

void msteams_remember_service(ChannelsState& state, std::string_view app_id, std::string_view conversation_id,
                              std::string url) {
  service_urls(state).set(std::string(app_id), std::string(conversation_id), std::move(url));
}

// Changes the JSON it is given and saves nothing itself; the caller's state update does that.
void msteams_record_service(OrderedJson& state, const std::string& conversation_id, const std::string& url) {
  if (!state.contains("service") || !state["service"].is_object()) state["service"] = OrderedJson::object();
  OrderedJson& service = state["service"];
  // A full list loses its first entry, but only for a conversation that is not in it yet; a known
  // one is overwritten in place. The test for empty keeps erase from being called on begin() of an
  // empty object.
  if (service.size() >= kTeamsServiceEntries && !service.contains(conversation_id) && !service.empty())
    service.erase(service.begin());
  service[conversation_id] = url;
}

// Looks in memory first, then in the saved state of each Teams connection with the same app id,
// and falls back to the default service. It may read the store, so it must not run on an async
// thread; msteams_reply shows the way.
std::string msteams_service_url(const ChannelsState& state, const ChannelSettings& settings,
                                std::string_view conversation_id) {
  const std::string app_id = config_text(settings, "app_id").value_or("");
  const std::string conversation(conversation_id);
  if (auto known = service_urls(state).get(app_id, conversation)) return *known;
  // In a JSON pointer "~" and "/" have to be escaped, or a conversation id containing them would
  // address another place. Going character by character avoids escaping twice: "a/b~c" becomes
  // "/service/a~1b~0c".
  std::string pointer = "/service/";
  for (char c : conversation) {
    if (c == '~') pointer += "~0";
    else if (c == '/') pointer += "~1";
    else pointer += c;
  }
  auto listed = list_channel_connections(state);
  if (listed)
    for (const ChannelConnection& c : *listed) {
      // The caller passes settings but no connection id, so the connections are matched by app id.
      if (c.provider != "msteams" || !c.config.is_object() || !c.config.contains("app_id") ||
          !c.config["app_id"].is_string() || trim(c.config["app_id"].get<std::string>()) != app_id)
        continue;
      auto loaded = load_connection_state(state.store, c.id);
      // A connection whose state cannot be read is passed over, as another one may hold the
      // address.
      if (!loaded) continue;
      const OrderedJson::json_pointer at(pointer);
      if (loaded->is_object() && loaded->contains(at) && loaded->at(at).is_string())
        return loaded->at(at).get<std::string>();
    }
  return std::string(kTeamsDefaultService);
}

Task<SendResult> msteams_reply(ChannelsState& state, TeamsAccess access, ChannelSettings settings,
                               std::string conversation, std::string text) {
  // The lookup may read the store: on the blocking pool.
  auto lookup = [&state, &settings, &conversation] { return msteams_service_url(state, settings, conversation); };
  std::string url = co_await run_blocking_on(state.runtime(), std::move(lookup));
  co_return co_await msteams_send(std::move(access), state.tokens, std::move(settings), std::move(url),
                                  std::move(conversation), std::move(text));
}

// Posts the text in pieces, one after the other, so they arrive in order. The first failure ends
// the send and leaves the later pieces unsent.
Task<SendResult> msteams_send(TeamsAccess access, AccessTokenCache& tokens, ChannelSettings settings,
                              std::string service_url, std::string conversation_id, std::string text) {
  // Checked here as well because the address may come from saved state and not from an activity
  // just read. It comes before the token is fetched.
  auto base = msteams_service_base_url(service_url);
  if (!base) co_return SendError(fail("This Teams service address is not a Microsoft Teams host."), 0, true);
  if (conversation_id.empty()) co_return SendError(fail("Teams conversation identifier was invalid."), 0, true);
  auto token = co_await msteams_token(settings, tokens, access.options);
  if (!token) co_return std::move(token).error();
  // The base ends in a slash, which is dropped so that the path does not start with two. The id is
  // encoded because a character such as "/" or "?" in it would change the path.
  const std::string url = fmt::format("{}/v3/conversations/{}/activities", without_trailing_slashes(*base),
                                      http::percent_encode(conversation_id));
  for (ReplyPiece& piece : placed_pieces(text, cut_in_pieces(text, kTeamsPieceChars))) {
    OrderedJson body = OrderedJson::object();
    body["type"] = "message";
    body["text"] = std::move(piece.text);
    body["textFormat"] = "markdown";
    http::HttpRequest request{.method = "POST", .url = url};
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    request.body = dump_json(body);
    request.total_timeout = kSendLimit;
    auto answer = co_await http_call(std::move(request), access.options);
    // From here on errors go through the piece that failed, so the result relates to that piece
    // and not to the whole text.
    if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach Microsoft Teams.", answer)));
    if (answer->status == 401 || answer->status == 403) {
      // The cached token may be the cause, so it is dropped and the next send has to get another.
      // This send is not repeated.
      tokens.forget("msteams");
      co_return piece.failed(
          SendError(fail(fmt::format("Teams refused the reply (HTTP {}). Is the bot still installed in this chat?",
                                     answer->status)),
                    answer->status));
    }
    if (!http_success(answer->status))
      co_return piece.failed(
          SendError(fail(fmt::format("Teams refused the reply (HTTP {}).", answer->status)), answer->status));
  }
  co_return SendResult();
}

// Checks signature, issuer and audience without touching the body. The result keeps the claims,
// the key-set address and the key id, which msteams_activity_refusal needs once the body has been
// parsed.
Task<Result<TeamsToken>> msteams_token_check(ChannelsState& state, TeamsAccess access, std::string app_id,
                                             const IngressRequest& request, std::int64_t now) {
  // A request without a token fails before any network call is made.
  auto bearer = request_bearer_token(request);
  if (!bearer) co_return fail("missing token");
  auto keys_at = co_await signing_keys_address(state, access);
  if (!keys_at) co_return std::move(keys_at).error();
  auto claims = co_await verify_webhook_token(access.key_sets(state), *bearer, *keys_at, now, access.options);
  if (!claims) co_return std::move(claims).error();
  if (string_of(member(*claims, "iss")) != kBotFrameworkIssuer) co_return fail("wrong issuer");
  const Json* aud = member(*claims, "aud");
  // A JWT audience may be a single string or a list, and in a list one entry equal to the app id
  // is enough.
  bool audience = aud != nullptr && aud->is_string() && *aud == app_id;
  if (aud != nullptr && aud->is_array())
    for (const Json& a : *aud) audience = audience || (a.is_string() && a == app_id);
  // A token meant for another bot has a valid signature and the right issuer too; the audience is
  // what ties it to this app.
  if (!audience) co_return fail("wrong audience");
  co_return TeamsToken{std::move(*claims), std::move(*keys_at), jwt_kid(*bearer)};
}

// Returns the reason for refusing, or none when the activity may go on, so a value here means
// failure.
Task<std::optional<std::string>> msteams_activity_refusal(ChannelsState& state, TeamsAccess access,
                                                          const TeamsToken& token, const Json& activity) {
  // The address in the token must equal the one in the activity, because replies are sent there.
  // Slashes at the end are ignored: ".../emea" and ".../emea/" agree.
  if (const Json* claimed = member(token.claims, "serviceurl"); claimed && claimed->is_string())
    if (without_trailing_slashes(claimed->get_ref<const std::string&>()) !=
        without_trailing_slashes(string_of(member(activity, "serviceUrl"))))
      co_return std::string("wrong service URL");
  // The key that signed it, in the set as kept: its endorsements name the channels it may sign for.
  auto set = co_await access.key_sets(state).fetch(token.keys_at, false, access.options);
  if (!set) co_return set.error().message;
  const auto& kid = token.kid;
  const Json* keys = member(*set, "keys");
  if (keys == nullptr || !keys->is_array()) co_return std::nullopt;
  const Json* key = nullptr;
  for (const Json& k : *keys)
    if (!kid || string_of(member(k, "kid")) == *kid) {
      key = &k;
      break;
    }
  if (key == nullptr) co_return std::nullopt;
  const Json* endorsements = member(*key, "endorsements");
  if (endorsements == nullptr || !endorsements->is_array()) co_return std::nullopt;
  const std::string channel = string_of(member(activity, "channelId"));
  // One endorsement equal to the activity's channelId is enough.
  for (const Json& e : *endorsements)
    if (e.is_string() && e == channel) co_return std::nullopt;
  co_return std::string("key not endorsed for this channel");
}

namespace {

Task<Result<void>> run_msteams(TransportPass& pass, TeamsAccess access) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto app_id = msteams_app_id(pass.settings);
  if (!app_id) co_return std::move(app_id).error();
  // The token is not used here; getting it first makes wrong credentials fail before a route is
  // opened, and leaves it in the shared cache for the replies.
  auto token = co_await msteams_token(pass.settings, state.tokens, access.options);
  if (!token) co_return std::move(token).error();

  auto route = co_await open_baselined_route(state, id, pass.settings);
  if (!route) co_return std::move(route).error();
  // A copy for the lambdas below, as the spawned answers may still send after this pass has ended.
  const ChannelSettings settings = pass.settings;
  ReplySend replay = [&state, access, settings](std::string conversation, std::string text) {
    return msteams_reply(state, access, settings, std::move(conversation), std::move(text));
  };
  // Awaited before the loop, so replies left from an earlier run go out before any new message is
  // taken from the queue.
  co_await replay_stored_replies(state, id, replay, "Teams saved reply not delivered: {}");
  announce_listening(state, id, route->endpoint, "Listening", "Teams messaging endpoint listening");

  // The loop ends when the queue closes, which counts as a normal end of the pass. Each way
  // through the body answers the request exactly once; a new branch has to do the same, or the
  // caller is left waiting.
  while (auto request = co_await route->queue->next()) {
    auto reply = request->reply;
    if (request->method != "POST") {
      reply->answer(text_response(405, "Method not allowed"));
      continue;
    }
    // Anyone who knows the address can post here: the token is checked before the body is
    // read, and what the token says of the activity once the body is read.
    auto checked = co_await msteams_token_check(state, access, *app_id, *request, state.services.unix_s());
    if (!checked) {
      append_app_log(fmt::format("Teams request refused: {}", checked.error().message));
      reply->answer(text_response(401, "Unauthorized"));
      continue;
    }
    const auto parsed = parse_json(request->body, "Teams activity");
    if (!parsed) {
      reply->answer(text_response(400, "Bad JSON"));
      continue;
    }
    const Json& activity = *parsed;
    if (auto refused = co_await msteams_activity_refusal(state, access, *checked, activity)) {
      append_app_log(fmt::format("Teams request refused: {}", *refused));
      reply->answer(text_response(401, "Unauthorized"));
      continue;
    }
    // A clock before 1970 is raised to 0 first, because the cast would turn a negative value into
    // a huge one.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0));
    if (auto taken = msteams_read_activity(activity, now)) {
      const std::string conversation = taken->conversation_id, service = taken->service_url;
      // The callback adds the service address to the state it is handed, so the address can still
      // be found after a restart.
      auto admitted = co_await admit_platform_message(state, id, taken->id, taken->time, [&](OrderedJson& s) {
        msteams_record_service(s, conversation, service);
      });
      if (admitted.intake == PlatformIntake::state_unavailable)
        append_app_log(fmt::format("Teams state unavailable: {}", admitted.error));
      if (admitted.intake == PlatformIntake::take) {
        // Done before the answer is spawned, so that a reply sent through msteams_reply finds the
        // address in memory without reading the store.
        msteams_remember_service(state, *app_id, conversation, service);
        InboundMessage inbound{.sender_id = taken->sender_id, .sender_name = taken->sender_name,
                               .chat_key = conversation, .text = taken->text};
        // Replies to the same conversation use the address that came with the message; any other
        // target has to be looked up. The captures are copies apart from the state, since the
        // lambda outlives this turn of the loop.
        ReplySend send = [&state, access, settings, conversation, service](std::string target, std::string text) {
          if (target != conversation) return msteams_reply(state, access, settings, std::move(target), std::move(text));
          return msteams_send(access, state.tokens, settings, service, std::move(target), std::move(text));
        };
        // Spawned so that the 200 below does not wait for the companion's answer, which reaches
        // Teams as a separate post.
        state.runtime()->spawn(answer_platform_message(state, pass.connection, taken->id, std::move(inbound), send),
                               "Teams message");
      }
    }
    reply->answer(ingress_response(200, "text/plain; charset=utf-8", ""));
  }
  co_return ok();
}

}  // namespace

// The stop test compares the beginning of the error text, so if the message for rejected
// credentials is reworded, this copy has to change with it.
RunnerFrame msteams_frame() {
  return RunnerFrame{.failure_log = "Teams channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with,
                                    "Microsoft rejected this App ID, App password or Tenant ID."}}};
}

TransportRun msteams_run(TeamsAccess access) {
  // run_msteams takes its own copy of access, so the running task does not depend on this closure.
  // The pass is borrowed and must outlive the task.
  return [access = std::move(access)](TransportPass& pass) { return run_msteams(pass, access); };
}

namespace {

// Sends to a conversation outside any request. It has no address at hand, so each send goes
// through the lookup in msteams_reply. The state is borrowed and must outlive the sender.
class TeamsSender final : public ChannelSender {
 public:
  TeamsSender(ChannelsState& state, TeamsAccess access) : state_(state), access_(std::move(access)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return msteams_reply(state_, access_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  ChannelsState& state_;
  TeamsAccess access_;
};

}  // namespace

Result<void> add_msteams_channel(ChannelsState& state, TeamsAccess access) {
  // The runner gets a copy of access because the sender below takes the original by move, so the
  // order matters. If this registration fails, no sender is added.
  if (auto r = state.runner_catalogue.add("msteams", framed_runner(msteams_frame(), msteams_run(access))); !r) return r;
  return state.senders.add("msteams", std::make_shared<TeamsSender>(state, std::move(access)));
}

Result<void> add_msteams_channel(ChannelsState& state) { return add_msteams_channel(state, TeamsAccess{}); }

}  // namespace qv::channels::msteams
