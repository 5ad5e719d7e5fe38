/*
 * Runs a Home Assistant connection: it signs in over a WebSocket, subscribes to state changes and
 * answers accepted ones with a notification posted over HTTP. run_homeassistant goes through
 * settings, connection, sign-in and subscription in that order, then loops, passing events through
 * homeassistant_state_text and on to answer_change. A turn is awaited inside the loop, so the next
 * message is taken up only when the turn is over. The cooldown map belongs to one run, so a new
 * connection starts with none. The settings check and the notification sender work without the
 * socket.
 */
#include "app/channels/homeassistant/homeassistant.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/common/connect.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/reply_turn.h"
#include "app/channels/roles.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::homeassistant {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUrlScheme = "Enter the Home Assistant URL including http:// or https://.";
constexpr std::chrono::seconds kConnectLimit{30};

// Also null when the value is not an object, so lookups can be chained without a type test. A key
// holding JSON null still gives a pointer, which callers must test themselves. The pointer reaches
// into the argument and lives no longer than it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key and a value of another type look alike here, so comparing the result with a
// literal is simply false for a malformed message.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A unit attribute: its text when a string, empty for any other value; none when absent.
std::optional<std::string> unit_attribute(const Json& attributes, std::string_view key) {
  const Json* value = member(attributes, key);
  if (value == nullptr) return std::nullopt;
  // Empty text, unlike none, stops the fallback to temperature_unit in state_detail.
  return value->is_string() ? value->get<std::string>() : std::string();
}

// " (current 21.5°C)": the first of the temperature and brightness attributes that holds a
// number or a string, with the state's unit.
std::string state_detail(const Json& attributes) {
  std::string unit = unit_attribute(attributes, "unit_of_measurement")
                         .value_or(unit_attribute(attributes, "temperature_unit").value_or(""));
  static constexpr std::pair<std::string_view, std::string_view> kDetails[] = {
      {"current_temperature", "current"}, {"temperature", "target"}, {"brightness", "brightness"}};
  // The order is the precedence: with a current temperature of 21.5 and a target of 22, only "
  // (current 21.5°C)" is written. A null or other unusable value falls through to the next
  // attribute.
  for (const auto& [key, label] : kDetails) {
    const Json* value = member(attributes, key);
    if (value == nullptr) continue;
    if (value->is_number()) return fmt::format(" ({} {}{})", label, value->dump(), unit);
    if (value->is_string()) return fmt::format(" ({} {}{})", label, value->get<std::string>(), unit);
  }
  return {};
}

// Gives a failed write the same wording as a failed read in homeassistant_read.
Task<Result<void>> send_frame(ChannelSocket& socket, const OrderedJson& frame) {
  auto sent = co_await ws_send_text(socket, frame);
  if (!sent) co_return fail(fmt::format("The Home Assistant connection failed: {}", sent.error().message));
  co_return ok();
}

// Read once before connecting and kept for the whole run.
struct RunSettings {
  std::string base;
  std::string token;
  HomeAssistantWatch watch;
  std::chrono::seconds cooldown{kHomeAssistantDefaultCooldown};
};

// The order decides which complaint appears when several settings are wrong: URL, then token, then
// entities.
Result<RunSettings> run_settings(const ChannelSettings& settings) {
  auto base = homeassistant_settings(settings);
  if (!base) return std::move(base).error();
  auto token = required_secret(settings, "token");
  if (!token) return std::move(token).error();
  auto watch = homeassistant_entities(settings);
  if (!watch) return std::move(watch).error();
  const std::uint64_t cooldown = config_number(settings, "cooldown").value_or(kHomeAssistantDefaultCooldown);
  return RunSettings{std::move(*base), std::move(*token), std::move(*watch),
                     std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(cooldown, 1ull << 40)))};
}

// One change through the reply policy and, when answered, the companion and a notification.
Task<Result<void>> answer_change(TransportPass& pass, const RunSettings& run, HomeAssistantChange change) {
  ChannelsState& state = pass.state;
  const ChannelConnection& connection = pass.connection;
  const std::string label = channel_provider_label(connection.provider);
  // channels.db waits on the disk.
  auto record = [&state, &connection, &change] {
    record_inbound(state, connection.id, change.entity_id, change.text);
    return resolve_chat_abilities(state.store, false, connection.id, change.entity_id);
  };
  // The change is recorded before the pause and policy tests, so one that goes unanswered is
  // recorded as well. The lambda holds references into this coroutine's frame, so it has to be
  // awaited here and not left running.
  ChatAbilities chat = co_await run_blocking_on(state.runtime(), std::move(record));
  // Tested after the wait for the disk, so a pause that began meanwhile still counts.
  if (state.services.paused_all()) {
    append_app_log(fmt::format("{} channel event not answered (paused)", label));
    // Success, not an error: an error returned from here would end the socket run.
    co_return ok();
  }
  PolicyOutcome policy = co_await apply_reply_policy(state, connection, change.text);
  if (!policy.answer) {
    append_app_log(fmt::format("{} channel event not answered ({})", label, policy.skip_reason));
    co_return ok();
  }
  auto outcome = co_await reply_to_channel_message(state, connection, change.entity_id, change.text, std::move(chat),
                                                   policy.urgency, nullptr);
  if (!outcome) co_return std::move(outcome).error();
  set_reply_status(state, connection.id, outcome->status);
  // The status is already updated by now, so an empty reply changes it without creating a
  // notification.
  if (outcome->reply.empty()) co_return ok();
  // A notification that fails becomes the result of the turn and ends the run.
  co_return co_await homeassistant_send(run.base, run.token, std::move(outcome->reply));
}

}  // namespace

Result<std::string> homeassistant_settings(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Home Assistant URL.");
  // Callers append paths that begin with "/", so a trailing slash left here would double it.
  std::string base = *url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) return fail(std::string(kUrlScheme));
  return base;
}

Result<HomeAssistantWatch> homeassistant_entities(const ChannelSettings& settings) {
  HomeAssistantWatch watch;
  const std::string written = config_text(settings, "entities").value_or("");
  std::size_t from = 0;
  // Each round takes the text up to the next comma; the round that finds none takes the rest and
  // stops. "light.a,, light.b," gives two entities, since the empty pieces are dropped.
  for (;;) {
    const std::size_t comma = written.find(',', from);
    std::string piece = trim(std::string_view(written).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (!piece.empty()) watch.entities.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  watch.watch_all = config_flag(settings, "watch_all", false);
  // Both may be set; Watch all then wins, because the list is consulted only when it is off.
  if (watch.entities.empty() && !watch.watch_all) return fail("List at least one entity or turn on Watch all.");
  return watch;
}

// The 8 and 7 are the lengths of the two schemes. Host, port and any path after them are kept, and
// the base must already have lost its trailing slash.
Result<std::string> homeassistant_ws_url(std::string_view base_url) {
  if (base_url.starts_with("https://")) return fmt::format("wss://{}/api/websocket", base_url.substr(8));
  if (base_url.starts_with("http://")) return fmt::format("ws://{}/api/websocket", base_url.substr(7));
  return fail(std::string(kUrlScheme));
}

Task<Result<Json>> homeassistant_read(ChannelsState& state, SocketInbox& inbox, std::string_view stage) {
  for (;;) {
    // The result has two layers: the outer one is empty when the wait ended without a message, the
    // inner one fails when the socket has ended.
    auto next = co_await inbox.next_or_control(state, kHomeAssistantReadLimit);
    if (!next) {
      // A ping or pong is a frame too: the wait ends with it and the limit starts again.
      if (inbox.control_arrived()) continue;
      // Reached when the full 120 seconds passed without a message or a control frame.
      co_return fail("Home Assistant stopped sending heartbeats; reconnecting.");
    }
    if (!*next) {
      // Only a failed read has an error worth quoting; other ends are reported as a plain close.
      if (inbox.socket().last_end() == ChannelSocket::ReadEnd::failed)
        co_return fail(fmt::format("The Home Assistant connection failed: {}", next->error().message));
      co_return fail("The Home Assistant connection closed; reconnecting.");
    }
    if (!(*next)->text) continue;
    Json message = parse_json_or_discarded((*next)->data);
    // Text that does not parse ends the run; it is not skipped as a binary frame is.
    if (message.is_discarded()) co_return fail(fmt::format("Home Assistant sent an unreadable {} message.", stage));
    co_return message;
  }
}

// Tests run from the event's shape through the watch list to the cooldown, and the time is stored
// last, so a dropped event never starts or extends an entity's cooldown.
std::optional<HomeAssistantChange> homeassistant_state_text(const Json& event, const HomeAssistantWatch& watch,
                                                            std::chrono::seconds cooldown,
                                                            HomeAssistantCooldowns& last_forwarded,
                                                            std::chrono::steady_clock::time_point now) {
  static const Json::json_pointer kData("/event/data");
  // at() throws when the path is missing, so contains() has to come first.
  if (!event.is_object() || !event.contains(kData)) return std::nullopt;
  const Json& data = event.at(kData);
  auto entity = string_member(data, "entity_id");
  const Json* old_state = member(data, "old_state");
  const Json* new_state = member(data, "new_state");
  // Home Assistant sends a null old state for a new entity and a null new state for a removed one;
  // neither leaves two states to compare.
  if (!entity || entity->empty() || old_state == nullptr || new_state == nullptr || old_state->is_null() ||
      new_state->is_null())
    return std::nullopt;
  auto before = string_member(*old_state, "state");
  auto after = string_member(*new_state, "state");
  // Changes to attributes alone are dropped: a lamp dimmed from 180 to 90 while it stays 'on'
  // produces nothing.
  if (!before || !after || *before == *after) return std::nullopt;
  // Static, so the pointer to it stays valid. With no attributes the sentence uses the entity id
  // as its name and has no detail.
  static const Json kNoAttributes = Json::object();
  const Json* attributes = member(*new_state, "attributes");
  if (attributes == nullptr) attributes = &kNoAttributes;
  const std::string name = string_member(*attributes, "friendly_name").value_or(*entity);
  std::string text = trim(fmt::format("{} changed from '{}' to '{}'{}.", name, *before, *after, state_detail(*attributes)));
  if (text.empty()) return std::nullopt;

  // Ids must match in full and in case: "light.kitchen" does not cover "light.kitchen_2".
  if (!watch.watch_all && std::find(watch.entities.begin(), watch.entities.end(), *entity) == watch.entities.end())
    return std::nullopt;
  // With a cooldown of 30 and a change let through at second 100, one at 120 is held back and one
  // at 130 passes, since 30 < 30 is false. A cooldown of 0 holds nothing back.
  if (auto it = last_forwarded.find(*entity); it != last_forwarded.end() && now - it->second < cooldown)
    return std::nullopt;
  // Stored before the turn runs, so a change that is then skipped by a pause or the reply policy
  // still starts the cooldown.
  last_forwarded[*entity] = now;
  return HomeAssistantChange{std::move(*entity), std::move(text)};
}

// The strings are taken by value so that they live in the coroutine's frame across the request.
Task<SendResult> homeassistant_send(std::string base_url, std::string token, std::string text) {
  OrderedJson body = OrderedJson::object();
  body["title"] = "Quonvelli";
  body["message"] = std::move(text);
  http::HttpRequest request{.method = "POST", .url = base_url + "/api/services/persistent_notification/create"};
  request.headers = {{"authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request));
  // No HTTP answer came, so this failure carries no status, unlike the refusals below.
  if (!answer) co_return fail("Could not create the Home Assistant notification.");
  // A rejected token is the connection's trouble, never this text's.
  if (answer->status == 401) co_return SendError(fail(std::string(kHomeAssistantTokenRejected)), 401, false);
  if (answer->status < 300) co_return SendResult();
  co_return SendError(fail(fmt::format("Home Assistant {} while creating the notification.", answer->status)),
                      answer->status);
}

Task<Result<void>> check_home_assistant_settings(ChannelSettings settings) {
  // The settings are tested before the request, so a missing or malformed one is reported without
  // touching the network.
  if (auto r = homeassistant_entities(settings); !r) co_return std::move(r).error();
  auto base = homeassistant_settings(settings);
  if (!base) co_return std::move(base).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  http::HttpRequest request{.method = "GET", .url = *base + "/api/"};
  request.headers = {{"authorization", "Bearer " + *token}};
  request.total_timeout = 10s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach Home Assistant. Check the URL and that the server is running.", answer));
  if (answer->status == 401) co_return fail(std::string(kHomeAssistantTokenRejected));
  if (answer->status != 200) co_return fail(fmt::format("Home Assistant {} while checking this URL.", answer->status));
  // Status 200 is not enough, as any web server may give it for this path; the body must be JSON
  // with the API's own message.
  const Json reply = parse_json_or_discarded(answer->body);
  if (reply.is_discarded()) co_return fail("Home Assistant returned an unexpected response; check the base URL.");
  // A missing message compares unequal as well, so it takes this branch too.
  if (string_member(reply, "message") != "API running.")
    co_return fail("This URL answered, but not like the Home Assistant API. Check the base URL.");
  co_return ok();
}

Task<Result<void>> run_homeassistant(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto run = run_settings(pass.settings);
  if (!run) co_return std::move(run).error();
  auto ws_url = homeassistant_ws_url(run->base);
  if (!ws_url) co_return std::move(ws_url).error();
  auto opened = co_await ws_connect(std::move(*ws_url), kConnectLimit);
  if (!opened) co_return std::move(opened).error();
  // The inbox reads from this socket while the function writes frames to it, so both hold it.
  std::shared_ptr<ChannelSocket> socket = std::move(*opened);
  SocketInbox inbox(socket, co_await asio::this_coro::executor);

  auto first = co_await homeassistant_read(state, inbox, "authentication");
  if (!first) co_return std::move(first).error();
  // The server speaks first. The token goes out only after this greeting, so an endpoint that
  // opens differently is never sent it here.
  if (string_member(*first, "type") != "auth_required")
    co_return fail("Home Assistant did not start the WebSocket handshake like a Home Assistant server.");
  OrderedJson auth = OrderedJson::object();
  auth["type"] = "auth";
  auth["access_token"] = run->token;
  CO_RETURN_IF_ERROR(co_await send_frame(*socket, auth));
  auto answer = co_await homeassistant_read(state, inbox, "authentication");
  if (!answer) co_return std::move(answer).error();
  const auto answer_type = string_member(*answer, "type");
  // The shared constant matters: homeassistant_frame compares the run's error with this exact
  // text.
  if (answer_type == "auth_invalid") co_return fail(std::string(kHomeAssistantTokenRejected));
  if (answer_type != "auth_ok") co_return fail("Home Assistant did not answer the WebSocket authentication.");
  OrderedJson subscribe = OrderedJson::object();
  // Commands after sign-in carry an id, which the server repeats in its result; the loop below
  // looks for this 1.
  subscribe["id"] = 1;
  subscribe["type"] = "subscribe_events";
  subscribe["event_type"] = "state_changed";
  CO_RETURN_IF_ERROR(co_await send_frame(*socket, subscribe));

  HomeAssistantCooldowns last_forwarded;
  for (;;) {
    // The subscription's result arrives through the same loop as the events, so nothing waits for
    // it separately.
    auto message = co_await homeassistant_read(state, inbox, "event");
    if (!message) co_return std::move(message).error();
    const auto type = string_member(*message, "type");
    if (type == "result") {
      const Json* id = member(*message, "id");
      if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() != 1) continue;
      // A success field that is missing or not a boolean counts as a refusal.
      const Json* success = member(*message, "success");
      if (success != nullptr && success->is_boolean() && success->get<bool>()) {
        // The subscription stands: whatever an earlier turn left showing is over.
        set_channel_status(state, pass.connection.id, kStatusConnected);
        continue;
      }
      static const Json::json_pointer kReason("/error/message");
      // The server's reason is quoted only when it is text; at() is reached only after contains()
      // has found the path.
      const bool said = message->contains(kReason) && message->at(kReason).is_string();
      if (!said) co_return fail("Home Assistant refused the state subscription.");
      co_return fail(fmt::format("Home Assistant refused the state subscription: {}",
                                 message->at(kReason).get<std::string>()));
    }
    if (type != "event") continue;
    auto change = homeassistant_state_text(*message, run->watch, run->cooldown, last_forwarded, channel_steady(state));
    if (!change) continue;
    // Any failure of the turn leaves the loop and ends the connection's run.
    CO_RETURN_IF_ERROR(co_await answer_change(pass, *run, std::move(*change)));
  }
}

// A rejected token would be rejected again on a retry, so its message is the stop condition. A
// closed or silent socket gives other texts and does not match.
RunnerFrame homeassistant_frame() {
  return RunnerFrame{.failure_log = "Home Assistant channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::is_exactly, kHomeAssistantTokenRejected}}};
}

namespace {

// The unnamed argument goes unused, because a notification is created on the server itself and has
// no addressee. URL and token are read from the settings on each call, so no open socket is
// needed.
Task<SendResult> send_notification(ChannelSettings settings, std::string, std::string text) {
  auto base = homeassistant_settings(settings);
  if (!base) co_return std::move(base).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  co_return co_await homeassistant_send(std::move(*base), std::move(*token), std::move(text));
}

}  // namespace

std::shared_ptr<const ChannelTraits> homeassistant_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.outreach_contacts = false});
}

// The id has to match the one in the catalogue row in all four calls. The first refused entry
// returns at once, and those added before it stay.
Result<void> add_homeassistant_channel(ChannelsState& state) {
  if (auto r = state.traits.add("home-assistant", homeassistant_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("home-assistant", framed_runner(homeassistant_frame(), run_homeassistant)); !r)
    return r;
  if (auto r = state.probes.add("home-assistant", &check_home_assistant_settings); !r) return r;
  return state.senders.add("home-assistant", std::make_shared<TextSender<&send_notification>>());
}

}  // namespace qv::channels::homeassistant
