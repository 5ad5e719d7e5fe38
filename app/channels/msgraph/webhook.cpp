/*
 * Keeps a Microsoft Graph change subscription alive for a connection and turns its notifications
 * into companion turns. A pass opens an ingress route and then races two tasks over one GraphPass:
 * the first answers calls from the route's queue, the second creates, saves and renews the
 * subscription. A notification that passes the checks and is admitted goes to a spawned task,
 * which fetches the item, compares its date with the stored baseline and runs the turn. The
 * request loop has to be running while the subscription is created, because Graph calls the
 * address to validate it before the create call succeeds.
 */
#include "app/channels/msgraph/webhook.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <regex>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/msgraph/graph.h"
#include "app/core/clock.h"
#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/time_text.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::msgraph {

namespace {

using namespace std::chrono_literals;

// Status shown from the moment the route is open until keep_graph_subscription sets "Listening".
constexpr std::string_view kCreating = "Creating the Graph subscription\u2026";
constexpr std::string_view kStaysNote =
    "Replies stay in the companion's Quonvelli thread: Microsoft Graph cannot answer as this app.";
// Both limits count code points, not bytes, and leave out the ellipsis that shorten_chars adds
// after a cut.
constexpr std::size_t kBodyChars = 6000;
constexpr std::size_t kOtherItemChars = 4000;

IngressResponse plain(std::uint16_t status, std::string body) { return text_response(status, std::move(body)); }

// The contains test comes first because at() throws on a missing path. Missing values and values
// of another type both come back as an empty string, so callers test for empty and cannot tell the
// two apart.
std::string text_at(const Json& value, const char* pointer) {
  const Json::json_pointer at(pointer);
  if (!value.is_object() || !value.contains(at) || !value.at(at).is_string()) return {};
  return value.at(at).get<std::string>();
}

// The replace handler puts a substitute character in place of invalid UTF-8, where the default
// handler would throw in the middle of a turn.
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Graph expiries and the stored baseline are in whole seconds, so the milliseconds are cut off
// here: 1999 ms gives 1.
std::int64_t GraphAccess::now() const {
  return static_cast<std::int64_t>(time->unix_ms() / 1000);
}

// Reads what graph_save_subscription wrote, all or nothing: if one field is missing or has the
// wrong type there is no subscription, and graph_subscribe then creates a new one instead of
// renewing.
std::optional<GraphSubscription> graph_subscription_state(const OrderedJson& state) {
  if (!state.is_object() || !state.contains("subscription") || !state["subscription"].is_object()) return std::nullopt;
  const OrderedJson& s = state["subscription"];
  auto text = [&s](const char* key) -> std::optional<std::string> {
    if (!s.contains(key) || !s[key].is_string()) return std::nullopt;
    return s[key].get<std::string>();
  };
  auto id = text("id"), url = text("url"), resource = text("resource");
  if (!id || !url || !resource || !s.contains("expires") || !s["expires"].is_number_integer()) return std::nullopt;
  // The unsigned test must come first: a value above the signed range would turn negative when
  // read as int64. A truly negative expiry is turned away here because the read below would wrap
  // it to a huge one.
  if (!s["expires"].is_number_unsigned() && s["expires"].get<std::int64_t>() < 0) return std::nullopt;
  return GraphSubscription{std::move(*id), s["expires"].get<std::uint64_t>(), std::move(*url), std::move(*resource)};
}

// Reads the whole connection state, replaces the "subscription" key and writes everything back, so
// neighbouring keys such as "since" survive. It reads and writes the store, so the caller runs it
// on the blocking pool.
Result<void> graph_save_subscription(const ChannelsStore& store, std::string_view connection_id,
                                     const GraphSubscription& subscription) {
  auto loaded = load_connection_state(store, connection_id);
  // A failed load ends here without writing; going on with an empty object would wipe the other
  // keys.
  if (!loaded) return std::move(loaded).error();
  OrderedJson value = loaded->is_object() ? std::move(*loaded) : OrderedJson::object();
  OrderedJson s = OrderedJson::object();
  s["id"] = subscription.id;
  s["expires"] = subscription.expires;
  s["url"] = subscription.url;
  s["resource"] = subscription.resource;
  value["subscription"] = std::move(s);
  return save_connection_state(store, connection_id, value);
}

std::uint64_t graph_lifetime(std::string_view resource) {
  while (resource.starts_with('/')) resource.remove_prefix(1);
  // Leading slashes are already gone and case is folded, so "/Chats/1/messages" matches by its
  // start and "users/1/chats" by the inner "/chats". Both get the short lifetime, while
  // "me/messages" gets the long one.
  const std::string lower = ascii_lower(resource);
  const bool chat = lower.starts_with("chats") || lower.starts_with("teams") || lower.find("/chats") != std::string::npos;
  return chat ? kGraphChatLifetime : kGraphOtherLifetime;
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The reentrant form fills a local tm, so calls on other threads cannot overwrite it.
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, hence the two additions. For example, 0 gives
  // 1970-01-01T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::uint64_t graph_renewal_delay(std::uint64_t expires, std::int64_t now) {
  // A negative clock counts as 0, because a plain cast would make it larger than any real expiry.
  const std::uint64_t at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::uint64_t left = expires > at ? expires - at : 0;
  // Splitting off the remainder avoids overflow in left * 3 and still rounds down exactly. With
  // 3300 left it is 825 * 3 = 2475; with 7 left it is 3 + 9 / 4 = 5.
  const std::uint64_t delay = left / 4 * 3 + (left % 4) * 3 / 4;
  // An expiry already passed gives 0 above, so this floor also keeps the keeper from renewing in a
  // tight loop.
  return delay <= 60 ? 60 : delay;
}

Task<Result<GraphSubscription>> graph_subscribe(GraphAccess access, ChannelSettings settings, std::string url,
                                                std::string client_state, std::optional<GraphSubscription> stored) {
  auto resource = graph_resource(settings);
  if (!resource) co_return std::move(resource).error();
  auto token = co_await graph_app_token(settings, access.options);
  if (!token) co_return std::move(token).error();
  const std::int64_t now = access.now();
  const std::int64_t expiry = now + static_cast<std::int64_t>(graph_lifetime(*resource));
  const std::string expiry_text = rfc3339_utc(expiry);
  // Kept as the number behind expiry_text, so what is stored afterwards is the expiry asked for,
  // not one read from Graph's answer.
  const std::uint64_t expires = expiry < 0 ? 0 : static_cast<std::uint64_t>(expiry);
  if (stored) {
    const std::string at = fmt::format("{}/subscriptions/{}", kGraphBase, http::percent_encode(stored->id));
    // A renewal changes nothing but the expiry, so it fits only if address and resource are both
    // still the same. Otherwise the old subscription is deleted below and a new one made.
    if (stored->url == url && stored->resource == *resource) {
      OrderedJson body = OrderedJson::object();
      body["expirationDateTime"] = expiry_text;
      std::optional<std::string> sent = dump_json(body);
      std::string method = "PATCH";
      auto renewed = co_await graph_request_text(std::move(method), at, *token, std::move(sent), access.options);
      if (renewed) {
        GraphSubscription kept = *stored;
        kept.expires = expires;
        co_return kept;
      }
      // Rejected credentials would fail the create call as well, so the error goes straight back.
      // Other failures, such as a subscription Graph no longer knows, fall through to creation.
      if (renewed.error().message == kGraphCredentialsRejected) co_return std::move(renewed).error();
    } else {
      // The result of the delete is ignored: the old subscription may already be gone, and the new
      // one is needed either way.
      std::optional<std::string> none;
      std::string method = "DELETE";
      (void)co_await graph_request_text(std::move(method), at, *token, std::move(none), access.options);
    }
  }
  OrderedJson body = OrderedJson::object();
  body["changeType"] = "created";
  body["notificationUrl"] = url;
  body["resource"] = *resource;
  body["expirationDateTime"] = expiry_text;
  // Graph repeats this value in each notification, and graph_notification compares it. The renewal
  // above does not send it, so a renewed subscription keeps the value it was created with.
  body["clientState"] = client_state;
  body["latestSupportedTlsVersion"] = "v1_2";
  std::optional<std::string> sent = dump_json(body);
  std::string method = "POST";
  std::string create_at = fmt::format("{}/subscriptions", kGraphBase);
  auto created = co_await graph_request_text(std::move(method), std::move(create_at), *token, std::move(sent),
                                             access.options);
  if (!created) {
    // This message must go back without a prefix: msgraph_frame stops the runner on errors that
    // start with it, and the wrapping below would hide it from that test.
    if (created.error().message == kGraphCredentialsRejected) co_return std::move(created).error();
    co_return fail(fmt::format("Microsoft Graph could not create the subscription: {}", created.error().message));
  }
  const std::string id = text_at(*created, "/id");
  if (id.empty()) co_return fail("Microsoft Graph returned no subscription id.");
  co_return GraphSubscription{id, expires, std::move(url), std::move(*resource)};
}

std::string shorten_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0, at = 0;
  while (at < text.size()) {
    if (count == max_chars) return std::string(text.substr(0, at)) + "\u2026";
    // Moving on by at least one byte guarantees that the loop ends even if a code point reports
    // size 0.
    at += std::max<std::size_t>(code_point_at(text, at).size, 1);
    ++count;
  }
  return std::string(text);
}

// Plain bodies are trimmed and shortened; HTML bodies first become text by breaks, tags, entities
// and blank lines, in that order.
std::string graph_body_text(const Json& item) {
  std::string content = text_at(item, "/body/content");
  if (ascii_lower(text_at(item, "/body/contentType")) != "html") return shorten_chars(trim(content), kBodyChars);
  static const std::regex breaks(R"(<br\s*/?>|</p>|</div>|</li>)", std::regex::icase);
  static const std::regex tags(R"(<[^>]*>)");
  // Line breaks have to be made before the tags are stripped, since the next step would remove the
  // br and closing p tags without a trace. Entities come after both, so that an escaped
  // "&lt;b&gt;" stays as visible text and is not taken for a tag.
  content = std::regex_replace(content, breaks, "\n");
  content = std::regex_replace(content, tags, "");
  // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" ends as "&lt;", while
  // decoding the ampersand first would turn it into "<".
  for (auto [from, to] : {std::pair{"&nbsp;", " "}, std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                          std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}}) {
    const std::string_view f = from;
    for (std::size_t at = content.find(f); at != std::string::npos; at = content.find(f, at + std::strlen(to)))
      content.replace(at, f.size(), to);
  }
  std::string out;
  bool last_empty = false;
  // Runs of blank lines shrink to one: "a", "", "", "b" gives "a", "", "b". The bound is <= so
  // that text after the last newline is also taken; start then becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= content.size();) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    std::string line = content.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    const bool empty = line.empty();
    if (!(empty && last_empty)) out += line + "\n";
    last_empty = empty;
    start = end + 1;
  }
  return shorten_chars(trim(out), kBodyChars);
}

std::optional<std::string> graph_item_text(const Json& item, std::string_view path) {
  if (item.is_object() && (item.contains("subject") || text_at(item, "/@odata.type") == "#microsoft.graph.message")) {
    // A draft has not been sent, so it yields no text and the caller drops the item.
    if (item.contains("isDraft") && item["isDraft"] == true) return std::nullopt;
    const std::string name = trim(text_at(item, "/from/emailAddress/name"));
    const std::string address = trim(text_at(item, "/from/emailAddress/address"));
    std::string sender = !name.empty() && !address.empty() ? fmt::format("{} <{}>", name, address)
                         : !name.empty()                  ? name
                         : !address.empty()               ? address
                                                          : std::string("an unknown sender");
    return trim(fmt::format("New email from {}\nSubject: {}\n\n{}", sender, trim(text_at(item, "/subject")),
                            graph_body_text(item)));
  }
  if (item.is_object() && item.contains("messageType") && item["messageType"].is_string()) {
    if (item["messageType"] != "message") return std::nullopt;
    std::string sender;
    const Json::json_pointer user("/from/user/displayName"), application("/from/application");
    if (item.contains(user) && item.at(user).is_string()) sender = item.at(user).get<std::string>();
    else if (!item.contains(application) || item.at(application).is_null()) sender = "someone";
    else return std::nullopt;
    std::string body = graph_body_text(item);
    if (body.empty()) return std::nullopt;
    return fmt::format("New Teams message from {}:\n\n{}", sender, body);
  }
  // Items of other kinds are passed on as indented JSON with the path they were read from.
  return fmt::format("Microsoft Graph reported a new item at {}:\n\n{}", path,
                     shorten_chars(pretty(item), kOtherItemChars));
}

namespace {

// Runs as its own task, after the notification has been answered, so failures can only go to the
// log and the channel status. It owns copies of everything but the state, which must outlive it.
Task<void> graph_turn_run(ChannelsState& state, GraphAccess access, ChannelConnection connection,
                          ChannelSettings settings, std::string path, std::string resource) {
  auto token = co_await graph_app_token(settings, access.options);
  if (!token) {
    append_app_log(fmt::format("Microsoft Graph item not read: {}", token.error().message));
    co_return;
  }
  std::optional<std::string> none;
  std::string method = "GET";
  std::string item_at = fmt::format("{}/{}", kGraphBase, path);
  auto item = co_await graph_request_text(std::move(method), std::move(item_at), *token, std::move(none),
                                          access.options);
  if (!item) {
    append_app_log(fmt::format("Microsoft Graph item not read: {}", item.error().message));
    co_return;
  }
  auto read = [&state, &connection] { return load_connection_state(state.store, connection.id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(read));
  // Stays 0 when no baseline can be read, and then no dated item counts as too old.
  std::int64_t since = 0;
  // The stored number is forced into 0..INT64_MAX: an unsigned value is capped before the cast,
  // which would otherwise turn it negative, and a negative one is raised to 0.
  if (loaded && loaded->is_object() && loaded->contains("since") && (*loaded)["since"].is_number_integer())
    since = std::max<std::int64_t>((*loaded)["since"].is_number_unsigned()
                                       ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                             (*loaded)["since"].get<std::uint64_t>(), INT64_MAX))
                                       : (*loaded)["since"].get<std::int64_t>(),
                                   0);
  // The first field that parses decides, in this order, and the rest are not looked at. An item
  // without a readable date is let through.
  for (const char* field : {"/receivedDateTime", "/createdDateTime", "/lastModifiedDateTime"}) {
    const Json::json_pointer at(field);
    if (!item->is_object() || !item->contains(at) || !item->at(at).is_string()) continue;
    auto t = rfc3339_unix(item->at(at).get<std::string>());
    if (!t) continue;
    // Gives the item 60 seconds of slack against clock differences. With since at 1000, an item
    // dated 945 counts as 1005 and passes, while one dated 939 counts as 999 and is dropped. The
    // comparison before the addition prevents overflow.
    const std::int64_t latest = *t > 0 ? (*t > INT64_MAX - 60 ? INT64_MAX : *t + 60) : 60;
    if (latest < since) co_return;
    break;
  }
  auto text = graph_item_text(*item, path);
  if (!text) co_return;
  // Senders are guests unless the connection sets trust_owner, because the text comes from whoever
  // wrote the item.
  const SenderRole role = config_flag(settings, "trust_owner", false) ? SenderRole::owner : SenderRole::guest;
  // The turn gets the resource configured for the connection, not the path of this item, so it is
  // the same value for all items of a pass.
  auto outcome = co_await run_request_turn(state, connection, resource, std::move(*text), role);
  if (!outcome) {
    append_app_log(fmt::format("Microsoft Graph channel turn failed: {}", outcome.error().message));
    set_channel_status(state, connection.id, "A notification failed; see log");
    co_return;
  }
  if (*outcome) append_app_log("Microsoft Graph turn answered; the reply stays in the companion's thread");
}

}  // namespace

// Works in two steps: the whole batch is checked and collected, then each item is admitted and
// spawned. The status depends on the whole batch, so nothing may start before the first step is
// done.
Task<IngressResponse> graph_notification(ChannelsState& state, GraphAccess access, ChannelConnection connection,
                                         ChannelSettings settings, IngressRequest request, std::string client_state,
                                         std::optional<std::string> subscription_id, std::string resource) {
  // Graph checks a new address by calling it with this parameter and expects the decoded token
  // back as plain text. The call has no notification body and no client state, so it must be
  // answered before those tests.
  if (auto token = query_value(request.query, "validationToken")) co_return plain(200, std::move(*token));
  if (request.method != "POST") co_return plain(405, "Method not allowed");
  const Json body = parse_json_or_discarded(request.body);
  if (!body.is_object() || !body.contains("value") || !body["value"].is_array()) co_return plain(400, "Bad notification");
  struct Item {
    std::string key;
    std::string path;
  };
  std::vector<Item> items;
  bool refused = false;
  for (const Json& n : body["value"]) {
    const std::string presented = text_at(n, "/clientState");
    // The comparison takes the same time wherever the values differ, so response times do not
    // reveal how much of the secret was guessed.
    if (!constant_time_equal(presented, client_state)) {
      refused = true;
      continue;
    }
    const std::string subscription = text_at(n, "/subscriptionId");
    // Leaves out late notifications from a subscription that has been replaced. Without an id, as
    // during a renewal, the client state alone decides.
    if (subscription_id && subscription != *subscription_id) continue;
    if (text_at(n, "/changeType") != "created") continue;
    if (!n.contains("resource") || !n["resource"].is_string()) continue;
    auto path = graph_resource_path(n["resource"].get<std::string>(), false);
    if (!path) continue;
    // Braced initialisers are evaluated from left to right, so the key is formatted before the
    // path is moved out.
    items.push_back({fmt::format("{}:{}", subscription, *path), std::move(*path)});
  }
  // A batch with at least one accepted item gets 202 even if others were refused. Without a
  // refusal, an empty result also gets 202, as there is nothing for Graph to send again.
  if (refused && items.empty()) co_return plain(403, "Forbidden");
  for (Item& item : items) {
    // The item's date is not known before it is fetched, so the largest time is passed here, and
    // graph_turn_run compares the real date with the baseline later.
    auto admitted = co_await admit_platform_message(state, connection.id, item.key,
                                                    std::numeric_limits<std::uint64_t>::max());
    if (admitted.intake == PlatformIntake::state_unavailable) {
      append_app_log(fmt::format("Microsoft Graph state unavailable: {}", admitted.error));
      continue;
    }
    if (admitted.intake == PlatformIntake::drop) continue;
    // Spawned rather than awaited: fetching the item and running the turn can take long, and Graph
    // expects a quick answer to its call.
    state.runtime()->spawn(graph_turn_run(state, access, connection, settings, std::move(item.path), resource),
                           "Microsoft Graph item");
  }
  co_return plain(202, "");
}

namespace {

// What the request loop and the subscription keeper of one pass share; both run on the pass's
// strand, one step at a time.
struct GraphPass {
  // Starts with the subscription from the stored state, if there is one, so a restarted pass can
  // renew it.
  std::optional<GraphSubscription> current;
  // True until the first grant and again during each renewal, when current may not be the
  // subscription that Graph is already using.
  bool renewing = true;
};

Task<int> serve_graph_requests(ChannelsState& state, const GraphAccess& access, TransportPass& pass,
                               IngressQueue& queue, const std::string& client_state, const std::string& resource,
                               GraphPass& shared) {
  while (auto request = co_await queue.next()) {
    std::optional<std::string> id;
    // While a renewal is under way, a new subscription may send notifications before its id is
    // stored here. Passing no id then keeps them from being dropped as foreign.
    if (!shared.renewing && shared.current) id = shared.current->id;
    // Copied out first, because the request is moved into the call below.
    auto reply = request->reply;
    auto answer = co_await graph_notification(state, access, pass.connection, pass.settings, std::move(*request),
                                              client_state, std::move(id), resource);
    reply->answer(std::move(answer));
  }
  // The value carries no meaning; run_msgraph looks only at which of the two tasks ended.
  co_return 0;
}

Task<void> renewal_wait(ChannelsState& state, std::chrono::seconds delay) {
  co_await state.services.time->sleep(delay);
}

// Creates, then renews, the subscription for as long as the pass runs; ends only with the
// error that ends the pass.
Task<Result<void>> keep_graph_subscription(ChannelsState& state, const GraphAccess& access, TransportPass& pass,
                                           const std::string& url, const std::string& client_state, GraphPass& shared) {
  const std::string id = pass.connection.id;
  for (;;) {
    shared.renewing = true;
    auto granted = co_await graph_subscribe(access, pass.settings, url, client_state, shared.current);
    if (!granted) co_return std::move(granted).error();
    auto save = [&state, &id, &granted] { return graph_save_subscription(state.store, id, *granted); };
    // Saved before it is shared or waited on, so that a restart finds the subscription and renews
    // it instead of adding another.
    if (auto saved = co_await run_blocking_on(state.runtime(), std::move(save)); !saved) co_return saved;
    const std::uint64_t delay = graph_renewal_delay(granted->expires, access.now());
    // Must follow the save and the delay, which both read granted. There is no suspension between
    // this line and the next, so the request loop sees the new id and the cleared flag together.
    shared.current = std::move(*granted);
    shared.renewing = false;
    set_channel_status(state, id, "Listening");
    state.display.set(id, std::nullopt, std::string(kStaysNote));
    append_app_log("Microsoft Graph subscription active");
    co_await renewal_wait(state, std::chrono::seconds(delay));
  }
}

Task<Result<void>> run_msgraph(TransportPass& pass, GraphAccess access) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto resource = graph_resource(pass.settings);
  if (!resource) co_return std::move(resource).error();
  // The token itself is not used here: fetching it makes wrong credentials fail before a route is
  // opened.
  auto token = co_await graph_app_token(pass.settings, access.options);
  if (!token) co_return std::move(token).error();

  // The client state is made once and kept in the credential store, because a renewed subscription
  // goes on sending the value it was created with. It blocks, so it runs on the blocking pool.
  auto session = [&state, &id]() -> Result<std::string> {
    auto stored = read_channel_secret(state.credentials(), id, "_session");
    if (stored && !stored->empty()) return std::move(*stored);
    std::string made = random_hex(32);
    if (auto r = store_channel_secret(state.credentials(), id, "_session", made); !r) return std::move(r).error();
    return made;
  };
  auto client_state = co_await run_blocking_on(state.runtime(), std::move(session));
  if (!client_state) co_return std::move(client_state).error();

  auto route = co_await open_ingress_route(state, id, false, pass.settings);
  if (!route) co_return std::move(route).error();
  state.display.set_endpoint(id, route->endpoint);
  // Every error found after the route is open, up to the race below, calls this before returning,
  // so that the route does not stay registered without a reader.
  auto leave = [&]() -> Task<void> {
    route->queue.reset();
    co_await state.ingress.remove_route_async(id);
  };
  // This can be tested only now, as the endpoint is known once the route is open.
  if (!route->endpoint.starts_with("https://")) {
    co_await leave();
    co_return fail("Microsoft Graph only calls https:// addresses. Enter an https:// Public URL.");
  }
  if (auto since = co_await since_baseline(state, id); !since) {
    co_await leave();
    co_return std::move(since).error();
  }
  set_channel_status(state, id, kCreating);
  auto read = [&state, &id] { return load_connection_state(state.store, id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(read));
  if (!loaded) {
    co_await leave();
    co_return std::move(loaded).error();
  }
  GraphPass shared{.current = graph_subscription_state(*loaded)};
  // Both tasks borrow locals of this coroutine, which stay alive while it waits here.
  auto outcome = co_await first_of(
      serve_graph_requests(state, access, pass, *route->queue, *client_state, *resource, shared),
      keep_graph_subscription(state, access, pass, route->endpoint, *client_state, shared));
  // The queue closed: the route was removed or taken by a newer runner.
  if (outcome.index() == 0) co_return ok();
  Result<void> failed = std::get<1>(std::move(outcome));
  // A Result tests true when it holds success, which the keeper's loop never returns; this turns
  // it into an error all the same.
  if (failed) co_return fail("The Graph subscription task stopped.");
  co_await leave();
  co_return failed;
}

}  // namespace

RunnerFrame msgraph_frame() {
  // A pass error that starts with this text stops the runner, which is why graph_subscribe returns
  // it unwrapped.
  return RunnerFrame{.failure_log = "Microsoft Graph channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kGraphCredentialsRejected}}};
}

TransportRun msgraph_run(GraphAccess access) {
  // The lambda is not a coroutine itself: run_msgraph takes its own copy of access, so the running
  // task does not depend on this closure.
  return [access = std::move(access)](TransportPass& pass) { return run_msgraph(pass, access); };
}

std::shared_ptr<const ChannelTraits> msgraph_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{
      .unreachable = "Microsoft Graph notifications cannot post replies; the answer stays in the companion's thread.",
      .answers_in_request = true});
}

Result<void> add_msgraph_channel(ChannelsState& state, GraphAccess access) {
  // Traits and runner have to be registered under the same name, and a failure here leaves the
  // runner unregistered.
  if (auto r = state.traits.add("msgraph-webhook", msgraph_traits()); !r) return r;
  return state.runner_catalogue.add("msgraph-webhook", framed_runner(msgraph_frame(), msgraph_run(std::move(access))));
}

Result<void> add_msgraph_channel(ChannelsState& state) { return add_msgraph_channel(state, GraphAccess{}); }

}  // namespace qv::channels::msgraph
