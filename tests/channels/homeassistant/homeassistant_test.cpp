// Home Assistant against a scripted server speaking its WebSocket API and its REST API on
// one loopback port, with the channel core's real store, reply policy and companion turn on
// a fake monotonic clock: the settings and the watch list, the sentence of a state change,
// the per-entity cooldown, the notification of a reply, the settings check on save, and how
// a run ends (handshake, refused token, refused subscription, silence).
#include <gtest/gtest.h>

#include "app/async/blocking.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/channels/dispatcher.h"
#include "app/channels/homeassistant/homeassistant.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reply_turn.h"
#include "app/channels/secrets.h"
#include "app/channels/settings_check.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/open_channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace homeassistant;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::ha_state_changed;

// The default secrets hold a token, so a test about the configuration need not mention one; a test
// about the token passes its own map.
ChannelSettings settings_of(OrderedJson config, std::map<std::string, std::string> secrets = {{"token", "ha-token"}}) {
  return ChannelSettings{"home-assistant", std::move(config), std::move(secrets)};
}

// Success becomes the empty string, which is why the tables below write "" for a case that should
// pass.
std::string error_of(const Result<void>& r) { return r ? std::string() : r.error().message; }

TEST(HomeAssistantSettings, TheUrlAndTheWatchListAreReadAsWritten) {
  // Spaces and every trailing slash are removed. The API paths are appended to this base, so a
  // slash left here would be doubled in the request.
  auto base = homeassistant_settings(settings_of({{"url", " http://homeassistant.local:8123// "}}));
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, "http://homeassistant.local:8123");
  // A missing scheme and a wrong one get the same message, while a URL that is not there at all
  // gets a different one.
  for (const char* written : {"homeassistant.local:8123", "ftp://ha"}) {
    auto refused = homeassistant_settings(settings_of({{"url", written}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Enter the Home Assistant URL including http:// or https://.") << written;
  }
  EXPECT_EQ(homeassistant_settings(settings_of(OrderedJson::object())).error().message, "Enter the Home Assistant URL.");

  // The scheme follows the base URL, https to wss and http to ws, and the port is kept.
  EXPECT_EQ(*homeassistant_ws_url("https://ha.example.com:8443"), "wss://ha.example.com:8443/api/websocket");
  EXPECT_EQ(*homeassistant_ws_url("http://192.168.1.5:8123"), "ws://192.168.1.5:8123/api/websocket");

  // Empty pieces between commas are dropped: " light.kitchen ,, climate.living_room " yields two
  // entities, and " , " yields none. An empty list is refused unless `watch_all` is on.
  const struct {
    OrderedJson config;
    std::vector<std::string> entities;
    bool watch_all;
    std::string refusal;
  } cases[] = {
      {{{"entities", " light.kitchen ,, climate.living_room "}}, {"light.kitchen", "climate.living_room"}, false, ""},
      // Only commas separate; each piece is taken as written, trimmed.
      {{{"entities", "light.kitchen light.hall, Front Door"}}, {"light.kitchen light.hall", "Front Door"}, false, ""},
      {{{"watch_all", true}}, {}, true, ""},
      {{{"entities", " , "}, {"watch_all", false}}, {}, false, "List at least one entity or turn on Watch all."},
      {OrderedJson::object(), {}, false, "List at least one entity or turn on Watch all."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    auto watch = homeassistant_entities(settings_of(tc.config));
    // An ASSERT, because the lines below read either the error or the value according to this
    // answer.
    ASSERT_EQ(watch.ok(), tc.refusal.empty());
    if (!watch) {
      EXPECT_EQ(watch.error().message, tc.refusal);
      continue;
    }
    EXPECT_EQ(watch->entities, tc.entities);
    EXPECT_EQ(watch->watch_all, tc.watch_all);
  }
}

TEST(HomeAssistantChanges, AChangedStateBecomesOneSentenceWithItsDetail) {
  // With `watch_all` set the empty list excludes nothing, so a case without text is dropped for
  // its change, not for its entity.
  const HomeAssistantWatch all{{}, true};
  // At most one attribute becomes the detail. The thermostat reports both 21.5 and a target of 23,
  // and only the current temperature is told. `unit_of_measurement` goes before
  // `temperature_unit`, so the office reads °F; a unit that is not text is left out. Without a
  // friendly name the entity id opens the sentence.
  const struct {
    const char* name;
    std::string event;
    std::optional<std::string> text;
  } cases[] = {
      {"a light with its brightness",
       ha_state_changed("light.kitchen", "off", "on", {{"friendly_name", "Kitchen light"}, {"brightness", 180}}),
       "Kitchen light changed from 'off' to 'on' (brightness 180)."},
      {"a thermostat's current temperature",
       ha_state_changed("climate.living_room", "heat", "off",
                        {{"friendly_name", "Living room"}, {"current_temperature", 21.5}, {"temperature", 23},
                         {"temperature_unit", "°C"}}),
       "Living room changed from 'heat' to 'off' (current 21.5°C)."},
      {"a target temperature with the measurement's unit",
       ha_state_changed("climate.office", "off", "heat",
                        {{"temperature", "22"}, {"unit_of_measurement", "°F"}, {"temperature_unit", "°C"}}),
       "climate.office changed from 'off' to 'heat' (target 22°F)."},
      {"a unit that is not a text", ha_state_changed("light.desk", "off", "on", {{"brightness", 3}, {"unit_of_measurement", 1}}),
       "light.desk changed from 'off' to 'on' (brightness 3)."},
      {"no detail", ha_state_changed("binary_sensor.front_door", "off", "on", {{"friendly_name", "Front door"}}),
       "Front door changed from 'off' to 'on'."},
      {"an attribute-only update", ha_state_changed("light.kitchen", "on", "on", {{"brightness", 20}}), std::nullopt},
      {"an entity that was just added",
       json{{"type", "event"}, {"event", {{"data", {{"entity_id", "light.new"}, {"old_state", nullptr},
                                                    {"new_state", {{"state", "on"}}}}}}}}.dump(),
       std::nullopt},
      {"no entity id", json{{"type", "event"}, {"event", {{"data", {{"old_state", {{"state", "a"}}},
                                                                  {"new_state", {{"state", "b"}}}}}}}}.dump(),
       std::nullopt},
      {"a state that is not a text",
       json{{"type", "event"}, {"event", {{"data", {{"entity_id", "sensor.x"}, {"old_state", {{"state", 1}}},
                                                    {"new_state", {{"state", 2}}}}}}}}.dump(),
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new map for each case, so no case is held back by a change that an earlier one let
    // through.
    HomeAssistantCooldowns map;
    // The change comes at the clock's zero point and must still pass: an entity without an entry
    // counts as never seen, not as seen at time zero.
    auto change = homeassistant_state_text(json::parse(tc.event), all, std::chrono::seconds(30), map, Clock::time_point{});
    ASSERT_EQ(change.has_value(), tc.text.has_value());
    if (change) {
      EXPECT_EQ(change->text, *tc.text);
    }
  }
}

TEST(HomeAssistantChanges, OnlyWatchedEntitiesPassAndEachWaitsOutItsCooldown) {
  const HomeAssistantWatch kitchen{{"light.kitchen"}, false};
  const HomeAssistantWatch all{{}, true};
  // Turns the table's seconds into time points of the clock type that the cooldown is measured on.
  const auto at = [](int s) { return Clock::time_point{} + std::chrono::seconds(s); };
  // A change passes once the time since the last passed one reaches the cooldown: 29 of 30 seconds
  // is too early, 30 is enough. A blocked change leaves that time alone. With changes at 0, 20 and
  // 31 the last is 31 seconds after the passed one; counted from the blocked one it would be 11
  // and fail.
  const struct {
    const char* name;
    HomeAssistantWatch watch;
    int cooldown;
    std::vector<std::pair<std::string, int>> changes;  // entity, second
    std::vector<bool> passed;
  } cases[] = {
      {"two changes 10 seconds apart", kitchen, 30, {{"light.kitchen", 0}, {"light.kitchen", 10}}, {true, false}},
      {"no cooldown", kitchen, 0, {{"light.kitchen", 0}, {"light.kitchen", 0}}, {true, true}},
      {"after the cooldown", kitchen, 30, {{"light.kitchen", 0}, {"light.kitchen", 29}, {"light.kitchen", 30}}, {true, false, true}},
      {"a blocked change does not restart it", kitchen, 30, {{"light.kitchen", 0}, {"light.kitchen", 20}, {"light.kitchen", 31}},
       {true, false, true}},
      {"an entity outside the list", kitchen, 30, {{"light.hall", 0}}, {false}},
      {"the ids are compared exactly", kitchen, 30, {{"light.Kitchen", 0}}, {false}},
      {"watch all, each entity on its own", all, 30, {{"light.hall", 0}, {"light.kitchen", 5}, {"light.hall", 10}},
       {true, true, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Shared by the changes of one case, since it carries the cooldown from one call to the next.
    HomeAssistantCooldowns map;
    for (std::size_t i = 0; i < tc.changes.size(); ++i) {
      const auto& [entity, second] = tc.changes[i];
      // Every event says 'off' to 'on', even when repeated. The old and new states are taken from
      // the event itself, so the entity's previous event plays no part.
      auto change = homeassistant_state_text(json::parse(ha_state_changed(entity, "off", "on")), tc.watch,
                                             std::chrono::seconds(tc.cooldown), map, at(second));
      EXPECT_EQ(change.has_value(), tc.passed[i]) << i;
      if (change) {
        EXPECT_EQ(change->entity_id, entity);
      }
    }
  }
}

TEST(HomeAssistantNotifications, AReplyIsPostedAsAPersistentNotification) {
  int status = 201;
  // The handler refers to `status` itself, so the loop below picks each answer by assigning it
  // before the send.
  test::RawHttpServer server([&](const test::RawRequest&) { return test::RawReply::text(status, "[]"); });
  AsyncRuntime runtime{1, 1};
  // A refusal of the text stands; a rejected token or a server in trouble does not.
  const struct {
    int status;
    std::string expected;
    bool for_good = false;
  } cases[] = {
      {201, ""},
      {200, ""},
      {401, "Home Assistant rejected this access token."},
      {400, "Home Assistant 400 while creating the notification.", true},
      {503, "Home Assistant 503 while creating the notification."},
  };
  for (const auto& tc : cases) {
    status = tc.status;
    auto sent = run_on(runtime, homeassistant_send(server.url(""), "ha-token", "Close the \"garage\"."));
    EXPECT_EQ(error_of(sent), tc.expected);
    // The check of `sent` comes first because a successful result has no error to ask. Of the
    // failures only the 400 counts as final for this text.
    EXPECT_EQ(!sent && sent.error().refused_for_good(), tc.for_good) << tc.status;
  }
  const auto seen = server.requests();
  // One request for each case: no failure is retried inside the send, not even the 503.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/services/persistent_notification/create");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer ha-token");
  // The quotes around garage arrive escaped, so the message is encoded as JSON rather than pasted
  // into the body.
  EXPECT_EQ(seen[0].body, R"({"title":"Quonvelli","message":"Close the \"garage\"."})");
  // Nobody listens on this port, so there is no HTTP status to report and the message names none.
  const int closed = test::free_loopback_port();
  EXPECT_EQ(error_of(run_on(runtime, homeassistant_send("http://127.0.0.1:" + std::to_string(closed), "t", "x"))),
            "Could not create the Home Assistant notification.");
  runtime.shutdown(std::chrono::seconds(5));
}

// Registers the channel with the state and then checks settings through `check_channel_settings`,
// so the tests cover the registered check and not only the functions behind it. The destructor
// stops the runtime while the state and its probes still exist.
class HomeAssistantCheck : public ::testing::Test {
 protected:
  // EXPECT, because ASSERT returns from the enclosing function and that is not allowed in a
  // constructor.
  HomeAssistantCheck() { EXPECT_TRUE(add_homeassistant_channel(state).ok()); }
  ~HomeAssistantCheck() override { runtime.shutdown(std::chrono::seconds(5)); }
  std::string check(ChannelSettings settings) {
    return error_of(run_on(runtime, check_channel_settings(state.probes, std::move(settings))));
  }
  // Declared before `state`, which takes its address: members are built in this order and
  // destroyed in reverse, so the runtime outlives the state.
  AsyncRuntime runtime{1, 1};
  ChannelsState state{&runtime};
};

TEST_F(HomeAssistantCheck, TheApiIsAskedWithTheTokenAndItsAnswerJudged) {
  test::RawReply next = test::RawReply::text(200, "");
  // The handler returns whatever `next` holds at that moment; the loop replaces it before each
  // check.
  test::RawHttpServer server([&](const test::RawRequest&) { return next; });
  const std::string base = server.url("");
  const auto json_reply = [](int status, std::string body) {
    return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
  };
  const std::string not_the_api = "This URL answered, but not like the Home Assistant API. Check the base URL.";
  // A 200 is not enough: the body must be an object whose message is exactly "API running.", with
  // the full stop. Valid JSON of another shape and a body that is not JSON get different messages.
  // Among the statuses only 200 passes, so even 204 is an error.
  const struct {
    test::RawReply answer;
    std::string expected;
  } cases[] = {
      {json_reply(200, R"({"message":"API running."})"), ""},
      {json_reply(200, R"({"message":"Hello"})"), not_the_api},
      {json_reply(200, R"({"message":"API running"})"), not_the_api},
      {json_reply(200, R"(["API running."])"), not_the_api},
      {json_reply(200, "<html>router login</html>"), "Home Assistant returned an unexpected response; check the base URL."},
      {json_reply(401, R"({"message":"Unauthorized"})"), "Home Assistant rejected this access token."},
      {json_reply(204, ""), "Home Assistant 204 while checking this URL."},
      {json_reply(500, "{}"), "Home Assistant 500 while checking this URL."},
  };
  for (const auto& tc : cases) {
    next = tc.answer;
    // The base is given with a trailing slash, and the request target checked below is still
    // "/api/" with no doubled slash.
    EXPECT_EQ(check(settings_of({{"url", base + "/"}, {"entities", "sensor.washer, light.hall"}})), tc.expected);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer ha-token");
}

TEST_F(HomeAssistantCheck, TheSettingsAreReadBeforeAnythingIsSent) {
  // This server always gives the right answer, so a refusal of a case that uses it comes from the
  // settings themselves.
  test::RawHttpServer server([](const test::RawRequest&) { return test::RawReply::text(200, R"({"message":"API running."})"); });
  const std::string base = server.url("");
  const int closed = test::free_loopback_port();
  // A token made of spaces counts as missing. "Front Door" passes although it does not look like
  // an entity id, since the pieces of the list are not checked for their form.
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    std::string expected;
  } cases[] = {
      {{{"url", base}}, {{"token", "t"}}, "List at least one entity or turn on Watch all."},
      {{{"url", base}, {"watch_all", true}}, {{"token", "t"}}, ""},
      {{{"url", base}, {"entities", "sensor.washer, Front Door"}}, {{"token", "t"}}, ""},
      {{{"entities", "sensor.washer"}}, {{"token", "t"}}, "Enter the Home Assistant URL."},
      {{{"url", "homeassistant.local:8123"}, {"entities", "sensor.washer"}}, {{"token", "t"}},
       "Enter the Home Assistant URL including http:// or https://."},
      {{{"url", base}, {"entities", "sensor.washer"}}, {{"token", "  "}}, "Enter the Access token."},
      {{{"url", "http://127.0.0.1:" + std::to_string(closed)}, {"entities", "sensor.washer"}}, {{"token", "t"}},
       "Could not reach Home Assistant. Check the URL and that the server is running."},
  };
  for (const auto& tc : cases) EXPECT_EQ(check(settings_of(tc.config, tc.secrets)), tc.expected) << tc.config.dump();
  // The two are the `watch_all` case and the one with "Front Door". The last case is complete as
  // well, but its URL points at the closed port.
  EXPECT_EQ(server.requests().size(), 2u) << "only the complete settings with a server reach it";
}

// The runner against the scripted server, on a clock that moves only while the companion
// answers (10 seconds a turn).
class HomeAssistantRunTest : public test_support::ChannelFixture {
 protected:
  // Puts the runner on scripted time. The steady clock reads `clock_s`, each companion turn moves
  // it on, and the sleep hook decides how long waits last and when the runner stops.
  HomeAssistantRunTest() {
    // The token goes into the credential store and not into the connection's configuration, so a
    // run has to fetch it from there.
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "ha-token").ok());
    scripted_time.on_steady = [this] { return Clock::time_point{} + std::chrono::seconds(clock_s.load()); };
    // Copied before `run` is replaced; the wrapper would otherwise call itself.
    auto turn = chat_port.run;
    chat_port.run = [this, turn](ChannelTurnInput input) {
      // Moves the clock before the turn runs, so the next event is read at least 10 seconds later.
      // With the default cooldown that is still too early for the same entity.
      clock_s += 10;
      return turn(std::move(input));
    };
    // Serves two kinds of wait and tells them apart by length: the read limit, which watches for
    // silence, and any other wait, which is counted as the back-off between two runs.
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      if (wait == kHomeAssistantReadLimit) {
        // The server's silence: over once the subscription stands and the test wants it.
        for (;;) {
          // Unless `silence` is set this loop does not end by itself, so the read limit cannot run
          // out during the other tests. Waiting for "Connected" lets the handshake and the
          // subscription finish before the silence counts.
          if (silence && status_of() == "Connected") co_return;
          // A real 10 millisecond timer: it yields the thread between looks at the status instead
          // of spinning.
          asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
          co_await tick.async_wait(asio::use_awaitable);
        }
      }
      // Back-offs before the last return at once and a new run begins; number `runs` switches the
      // connection off, which ends the runner. With `runs` at 1 that is the first back-off, with 2
      // the second.
      if (++sleeps < runs) co_return;
      auto off = [this] { disable_connection(); };
      // The database write blocks, so it is handed to the blocking pool and not done on the thread
      // that runs the coroutines.
      co_await run_blocking_on(state.runtime(), std::move(off));
      co_return;
    };
  }
  // Stores the connection with the peer's address and runs the framed runner until it ends. It
  // returns only when the runner stops, either because the sleep hook disabled the connection or
  // because the token was refused.
  void run_connection(const test::HomeAssistantPeer& peer, OrderedJson config) {
    config["url"] = peer.base_url();
    connection("home-assistant", config.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "home-assistant",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(homeassistant_frame(), run_homeassistant)(context));
  }
  void disable_connection() {
    auto db = state.store.open();
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }
  // The empty string stands for a connection that shows no status.
  std::string status_of() { return state.status.get(kConn).value_or(""); }
  std::vector<std::string> turn_texts() {
    std::vector<std::string> out;
    for (const auto& t : turns_seen()) out.push_back(t.text);
    return out;
  }

  // Atomic, like the fields below, because the hooks running on the runtime and the test body both
  // use them. It starts away from zero, so a recorded time can be told from an unset one.
  std::atomic<std::int64_t> clock_s{1000};
  std::atomic<int> sleeps{0};
  int runs = 1;  // the back-off that ends the test's runner
  std::atomic<bool> silence{false};
};

// The name and brightness are fixed, so a passed change always reads "Kitchen light changed from
// ... (brightness 180)."
std::string kitchen(std::string_view from, std::string_view to) {
  return ha_state_changed("light.kitchen", from, to, {{"friendly_name", "Kitchen light"}, {"brightness", 180}});
}

TEST_F(HomeAssistantRunTest, AWatchedChangeReachesTheCompanionOncePerCooldownAndItsReplyBecomesANotification) {
  const struct {
    const char* name;
    OrderedJson cooldown;
    std::vector<std::string> turns;
  } cases[] = {
      {"the default cooldown", nullptr, {"Kitchen light changed from 'off' to 'on' (brightness 180)."}},
      {"no cooldown", "0",
       {"Kitchen light changed from 'off' to 'on' (brightness 180).",
        "Kitchen light changed from 'on' to 'off' (brightness 180)."}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // The fixture's record of turns is kept across the cases and guarded by `mu`; it is emptied
      // so that each case sees only its own.
      std::lock_guard lock(mu);
      turns.clear();
    }
    sleeps = 0;
    test::HomeAssistantScript script;
    // The first change passes. The second follows a 10 second turn, so the default cooldown blocks
    // it and a cooldown of "0" lets it through. The hall light is not watched, off to off is no
    // change, and the close ends the run.
    script.events = {kitchen("off", "on"), kitchen("on", "off"), ha_state_changed("light.hall", "off", "on"),
                     kitchen("off", "off"), std::string(test::GatewayPeer::kClose)};
    test::HomeAssistantPeer peer(script);
    OrderedJson config{{"entities", "light.kitchen"}};
    // A null in the table means the key is not written at all, which is how the default comes to
    // apply; the other value is text, as a settings field holds it.
    if (!tc.cooldown.is_null()) config["cooldown"] = tc.cooldown;
    run_connection(peer, config);

    const auto frames = peer.frames();
    // Guards the two indexed reads below. The order matters too: the token has to be sent before
    // the subscription.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], R"({"type":"auth","access_token":"ha-token"})");
    EXPECT_EQ(frames[1], R"({"id":1,"type":"subscribe_events","event_type":"state_changed"})");
    EXPECT_EQ(turn_texts(), tc.turns);
    const auto notes = peer.notifications();
    ASSERT_EQ(notes.size(), tc.turns.size());
    EXPECT_EQ(notes[0].body, R"({"title":"Quonvelli","message":"Hello from Quon."})");
    EXPECT_EQ(notes[0].authorization, "Bearer ha-token");
    EXPECT_EQ(status_of(), "The Home Assistant connection closed; reconnecting.");
    // One back-off, so the close ended exactly one run and the hook then stopped the runner.
    EXPECT_EQ(sleeps.load(), 1);
  }
  EXPECT_NE(log_text().find("Home Assistant channel unavailable: The Home Assistant connection closed; reconnecting."),
            std::string::npos);
  // The entity id serves as the chat key, so each entity has a conversation of its own.
  EXPECT_GE(count("SELECT COUNT(*) FROM channel_inbound WHERE chat_key='light.kitchen'"), 1);
}

TEST_F(HomeAssistantRunTest, EachRunStartsWithAnEmptyCooldown) {
  // The first back-off returns at once and the second ends the runner, so the same script is
  // played twice. The two identical changes are 10 scripted seconds apart, and a cooldown kept
  // from the first run would block the second.
  runs = 2;
  test::HomeAssistantScript script;
  script.events = {kitchen("off", "on"), std::string(test::GatewayPeer::kClose)};
  test::HomeAssistantPeer peer(script);
  run_connection(peer, {{"entities", "light.kitchen"}});
  EXPECT_EQ(turns_seen().size(), 2u) << "the second run's change came 10 seconds after the first";
  EXPECT_EQ(sleeps.load(), 2);
}

TEST_F(HomeAssistantRunTest, AChangeThePolicyDeclinesIsLoggedAndNotAnswered) {
  test::HomeAssistantScript script;
  script.events = {kitchen("off", "on"), std::string(test::GatewayPeer::kClose)};
  test::HomeAssistantPeer peer(script);
  // The policy is judged before the companion is asked, so a muted change costs neither a turn nor
  // a notification and leaves only a log line.
  run_connection(peer, {{"entities", "light.kitchen"}, {"replyPolicy", "muted"}});
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_TRUE(peer.notifications().empty());
  EXPECT_NE(log_text().find("Home Assistant channel event not answered (muted)"), std::string::npos);
}

TEST_F(HomeAssistantRunTest, ARunEndsWithWhatWentWrongAndOnlyARefusedTokenStopsTheRunner) {
  const std::string close(test::GatewayPeer::kClose);
  // The defaults describe a server that behaves well, and each case names just what differs. Some
  // cases need no close among their events because the fault itself ends the run.
  const struct {
    const char* name;
    std::string greeting = R"({"type":"auth_required"})";
    // The token this server accepts. The stored one stays "ha-token", so any other value here
    // makes the server answer with `refusal`.
    std::string token = "ha-token";
    std::string refusal = R"({"type":"auth_invalid","message":"Invalid access token or password"})";
    std::optional<std::string> subscription;
    std::vector<std::string> events;
    std::string status;
    // Back-offs seen by the hook. A refused token expects 0: the runner stops for good without
    // waiting, and nothing has to disable the connection.
    int sleeps = 1;
  } cases[] = {
      {.name = "another greeting", .greeting = R"({"type":"hello"})",
       .status = "Home Assistant did not start the WebSocket handshake like a Home Assistant server."},
      {.name = "an unreadable greeting", .greeting = "{not json",
       .status = "Home Assistant sent an unreadable authentication message."},
      {.name = "a wrong token", .token = "other-token", .status = "Home Assistant rejected this access token.",
       .sleeps = 0},
      {.name = "no answer to the token", .token = "other-token", .refusal = R"({"type":"auth_pending"})",
       .status = "Home Assistant did not answer the WebSocket authentication."},
      {.name = "a refused subscription",
       .subscription = R"({"id":1,"type":"result","success":false,"error":{"code":"unauthorized","message":"Unauthorized"}})",
       .status = "Home Assistant refused the state subscription: Unauthorized"},
      {.name = "a refusal without a reason", .subscription = R"({"id":1,"type":"result","success":false})",
       .status = "Home Assistant refused the state subscription."},
      {.name = "another id's result", .subscription = R"({"id":2,"type":"result","success":false})",
       .events = {close}, .status = "The Home Assistant connection closed; reconnecting."},
      {.name = "an unreadable event", .events = {"{not json"}, .status = "Home Assistant sent an unreadable event message."},
      {.name = "a close with a code", .events = {std::string(test::GatewayPeer::kCloseWith) + "1011:restarting"},
       .status = "The Home Assistant connection closed; reconnecting."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sleeps = 0;
    // Removes the text left by the previous case, so that an old status cannot pass for the
    // expected one.
    state.status.remove(kConn);
    test::HomeAssistantScript script;
    script.token = tc.token;
    script.greeting = tc.greeting;
    script.refusal = tc.refusal;
    script.subscription = tc.subscription;
    script.events = tc.events;
    test::HomeAssistantPeer peer(script);
    run_connection(peer, {{"watch_all", true}});
    EXPECT_EQ(status_of(), tc.status);
    EXPECT_EQ(sleeps.load(), tc.sleeps);
  }
}

// The subscription's result says the connection is up, whatever an earlier pass's failed
// turn left showing.
TEST_F(HomeAssistantRunTest, TheSubscriptionShowsConnectedOverAnEarlierFailedReply) {
  // Planted before the run, so "Connected" can appear only if the subscription's result overwrites
  // it.
  set_channel_status(state, kConn, kStatusReplyFailed);
  std::atomic<bool> connected_while_held{false};
  test::HomeAssistantScript script;
  script.events = {std::string(test::GatewayPeer::kHold), std::string(test::GatewayPeer::kClose)};
  // Looks at the status while the peer still holds the socket open; the close that follows
  // replaces "Connected" with its own text, so a check after the run would come too late.
  script.hold = [&] {
    connected_while_held = test::eventually([&] { return status_of() == "Connected"; }, std::chrono::seconds(10));
  };
  test::HomeAssistantPeer peer(script);
  run_connection(peer, {{"watch_all", true}});
  EXPECT_TRUE(connected_while_held.load());
}

TEST_F(HomeAssistantRunTest, AReplyThatCannotBeDeliveredEndsTheRun) {
  // A 401 from the notification service is treated like one in the handshake: the runner stops
  // with no back-off. The other failures end only the run. In the last case the turn never starts,
  // so the 201 is not reached.
  const struct {
    const char* name;
    int notification_status;
    bool turn_fails;
    std::string status;
    int sleeps;
  } cases[] = {
      {"a refused notification", 500, false, "Home Assistant 500 while creating the notification.", 1},
      {"a token the notification service refuses", 401, false, "Home Assistant rejected this access token.", 0},
      {"a turn that cannot start", 201, true, "The companion could not be loaded.", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sleeps = 0;
    // Set in every case, because the flag belongs to the fixture and would otherwise carry over.
    turn_starts_fail = tc.turn_fails;
    test::HomeAssistantScript script;
    script.notification_status = tc.notification_status;
    // The change is not sent again: a run that ended on it never sees it a second time.
    script.events = {kitchen("off", "on")};
    test::HomeAssistantPeer peer(script);
    run_connection(peer, {{"entities", "light.kitchen"}});
    EXPECT_EQ(status_of(), tc.status);
    EXPECT_EQ(sleeps.load(), tc.sleeps);
  }
}

TEST_F(HomeAssistantRunTest, ASilentServerEndsTheRunAndANewOneStartsAfterTheDelay) {
  // Two runs, each ended by silence. After the first, the status holds the heartbeat text, so the
  // sleep hook waits until the second subscription shows "Connected" before it lets the limit run
  // out again.
  runs = 2;
  silence = true;
  test::HomeAssistantPeer peer(test::HomeAssistantScript{});
  run_connection(peer, {{"entities", "light.kitchen"}});
  EXPECT_EQ(status_of(), "Home Assistant stopped sending heartbeats; reconnecting.");
  EXPECT_EQ(sleeps.load(), 2);
  // Both sockets have ended, so the run that gave up on the silent server did not leave its
  // connection open.
  EXPECT_EQ(peer.sockets_ended(2), 2);
}

// A ping restarts the limit at once: the silence after it ends the run 120 seconds after the
// ping, not 120 seconds after the end of a wait that had begun before it.
TEST_F(HomeAssistantRunTest, TheSilenceAfterAPingLastsTheLimitFromThePing) {
  std::atomic<bool> waiting{false};
  std::atomic<std::int64_t> pinged_at{0}, failed_at{0};
  test::HomeAssistantScript script;
  script.events = {std::string(test::GatewayPeer::kHold), std::string(test::GatewayPeer::kPing)};
  // The ping comes one second into the first wait after the subscription stands.
  script.hold = [&] {
    // Holds the ping back until a read wait has begun with the subscription in place; an earlier
    // ping would not fall inside the wait that this test is about.
    EXPECT_TRUE(test::eventually([&] { return waiting.load(); }, std::chrono::seconds(20)));
    // Moves the clock on by one second and records the result as the time of the ping: 1001 when
    // the clock starts at 1000.
    pinged_at = clock_s += 1;
  };
  // Replaces the fixture's hook, so `runs`, `sleeps` and `silence` play no part in this test.
  scripted_time.on_sleep = [&](std::chrono::milliseconds wait) -> Task<void> {
    // Any wait other than the read limit is the back-off, so the run has just failed. The time is
    // taken first, and disabling the connection then ends the runner.
    if (wait != kHomeAssistantReadLimit) {
      failed_at = clock_s.load();
      auto off = [this] { disable_connection(); };
      co_await run_blocking_on(state.runtime(), std::move(off));
      co_return;
    }
    const std::int64_t start = clock_s;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int ticks = 0;; ++ticks) {
      // Waits begun during the handshake do not count; only one seen while the connection stands
      // releases the ping.
      if (status_of() == "Connected") waiting = true;
      // A wait begun at or after the ping passes in silence; one begun before it is cut short
      // by the ping (or, were it not, runs out after a while).
      if (pinged_at != 0 && (start >= pinged_at || ticks > 2000)) {
        // Sets the clock from the start of this wait instead of adding to it. A wait begun at the
        // ping ends at 1001 + 120 = 1121. If the ping did not cut the old wait short, that one
        // would end at 1120 and a further full wait at 1240, which is 239 seconds after the ping.
        clock_s = start + std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        co_return;
      }
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  test::HomeAssistantPeer peer(script);
  run_connection(peer, {{"entities", "light.kitchen"}});
  EXPECT_EQ(status_of(), "Home Assistant stopped sending heartbeats; reconnecting.");
  // Zero means the ping was never sent, and the difference below would then say nothing.
  ASSERT_NE(pinged_at.load(), 0);
  EXPECT_EQ(failed_at.load() - pinged_at.load(), 120);
}

TEST_F(HomeAssistantRunTest, TextsForTheConnectionFromElsewhereBecomeNotificationsToo) {
  // The tests above hand `run_homeassistant` to the runner directly. Here the text goes through
  // `send_channel_message`, which needs the channel to be registered with the state.
  ASSERT_TRUE(add_homeassistant_channel(state).ok());
  test::HomeAssistantPeer peer(test::HomeAssistantScript{});
  connection("home-assistant", OrderedJson{{"url", peer.base_url() + "/"}, {"entities", "light.kitchen"}}.dump());
  // No run is active: the notification goes out over the REST API alone, with the URL and token
  // read from the stored connection.
  EXPECT_EQ(error_of(run_on(runtime, send_channel_message(state, std::string(kConn), "light.kitchen", "The washer is done."))), "");
  const auto notes = peer.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, R"({"title":"Quonvelli","message":"The washer is done."})");
}

}  // namespace
}  // namespace qv::channels
