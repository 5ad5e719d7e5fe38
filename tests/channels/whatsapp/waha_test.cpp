// WhatsApp through WAHA against loopback peers speaking its REST API and event socket: which
// "message" events are direct messages to answer, replies sent in pieces of 4000 characters
// with a refused key kept as its own sentence, the session brought up, and a session check
// that comes due during a turn waiting for it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/connections.h"
#include "app/channels/whatsapp/waha.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace whatsapp;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

json message_event(json payload, std::string session = "default") {
  return json{{"event", "message"}, {"session", session}, {"payload", payload}};
}

json payload_of(std::string from, std::string body) {
  return json{{"id", "false_1@c.us_ABC"}, {"from", from}, {"body", body}, {"fromMe", false}, {"timestamp", 1700000000},
              {"_data", {{"notifyName", "Ana"}}}};
}

TEST(WahaMessages, OnlyDirectTextsOfThisSessionAreAnswered) {
  json no_name = payload_of("15551234567@c.us", "Hi");
  no_name.erase("_data");
  json push_name = payload_of("15551234567@c.us", "Hi");
  push_name["_data"] = {{"notifyName", "  "}, {"pushName", "Bea"}};
  json from_me = payload_of("15551234567@c.us", "Hi");
  from_me["fromMe"] = true;
  json in_group = payload_of("15551234567@c.us", "Hi");
  in_group["participant"] = "15559999999@c.us";
  json no_id = payload_of("15551234567@c.us", "Hi");
  no_id["id"] = "";
  json no_stamp = payload_of("15551234567@c.us", "Hi");
  no_stamp.erase("timestamp");
  const struct {
    const char* name;
    json event;
    std::optional<std::string> sender_name;
    std::uint64_t timestamp = 1700000000;
  } cases[] = {
      {"a direct text", message_event(payload_of(" 15551234567@c.us ", "  Hi \n")), "Ana"},
      {"a lid chat", message_event(payload_of("15551234567@lid", "Hi")), "Ana"},
      {"a user id", message_event(payload_of("15551234567@s.whatsapp.net", "Hi")), "Ana"},
      {"no name", message_event(no_name), "15551234567"},
      {"a push name", message_event(push_name), "Bea"},
      {"no timestamp", message_event(no_stamp), "Ana", 0},
      {"a group chat", message_event(payload_of("120363000000@g.us", "Hi")), std::nullopt},
      {"a broadcast", message_event(payload_of("status@broadcast", "Hi")), std::nullopt},
      {"inside a group", message_event(in_group), std::nullopt},
      {"from me", message_event(from_me), std::nullopt},
      {"media only", message_event(payload_of("15551234567@c.us", "   ")), std::nullopt},
      {"no id", message_event(no_id), std::nullopt},
      {"another session", message_event(payload_of("15551234567@c.us", "Hi"), "sales"), std::nullopt},
      {"no payload", json{{"event", "message"}, {"session", "default"}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = whatsapp_message(tc.event, "default");
    ASSERT_EQ(m.has_value(), tc.sender_name.has_value());
    if (!m) continue;
    EXPECT_EQ(m->inbound.text, "Hi");
    EXPECT_EQ(m->inbound.sender_name, *tc.sender_name);
    EXPECT_EQ(m->inbound.chat_key, m->inbound.sender_id);
    EXPECT_EQ(m->id, "false_1@c.us_ABC");
    EXPECT_EQ(m->timestamp, tc.timestamp);
  }
}

TEST(WahaSend, RepliesGoInPiecesOf4000AndARefusalSaysWhetherItStands) {
  std::vector<int> statuses;
  test::RawHttpServer server{[&statuses](const test::RawRequest&) {
    int status = 201;
    if (!statuses.empty()) {
      status = statuses.front();
      statuses.erase(statuses.begin());
    }
    return test::RawReply::text(status, "");
  }};
  AsyncRuntime runtime{1, 1};
  const WahaTarget target{server.url(""), "sales desk", "waha-key"};
  ASSERT_TRUE(run_on(runtime, whatsapp_send(target, "15551234567@c.us", " " + std::string(9000, 'w') + " ")).ok());
  ASSERT_TRUE(run_on(runtime, whatsapp_send(target, "15551234567@c.us", "    ")).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, OrderedJson({{"session", "sales desk"}, {"chatId", "15551234567@c.us"},
                                {"text", std::string(4000, 'w')}}).dump());
  EXPECT_EQ(json::parse(seen[2].body)["text"], std::string(1000, 'w'));
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/api/sendText");
    EXPECT_EQ(r.header("x-api-key"), "waha-key");
  }
  // Each refusal says whether it stands: a 4xx other than 408 and 429 does; a rejected key
  // (the connection's trouble) or WAHA in trouble does not.
  const struct {
    std::vector<int> statuses;
    std::string sentence;
    bool for_good;
  } cases[] = {
      {{201, 401}, "WAHA rejected the API key.", false},
      {{403}, "WAHA rejected the API key.", false},
      {{500}, "WAHA refused the reply: WAHA answered HTTP 500 for /api/sendText.", false},
      {{429}, "WAHA refused the reply: WAHA answered HTTP 429 for /api/sendText.", false},
      {{422}, "WAHA refused the reply: WAHA answered HTTP 422 for /api/sendText.", true},
      {{404}, "WAHA refused the reply: WAHA answered HTTP 404 for /api/sendText.", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sentence);
    statuses = tc.statuses;
    auto refused = run_on(runtime, whatsapp_send(target, "15551234567@c.us", std::string(4001, 'w')));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, tc.sentence);
    EXPECT_EQ(refused.error().status, tc.statuses.back());
    EXPECT_EQ(refused.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(std::chrono::seconds(5));
}

class WahaSessionTest : public test_support::ChannelFixture {
 protected:
  WahaSessionTest() {
    connection("whatsapp", json{{"url", waha.url("")}}.dump());
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  }
  Result<void> pass_once() {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "whatsapp",
                          .connection_id = std::string(kConn), .generation = 1};
    TransportPass pass{.state = state, .context = context, .connection = *find_channel_connection(state, kConn).value(),
                       .settings = ChannelSettings{"whatsapp", json{{"url", waha.url("")}}, {}}};
    return run_on(runtime, run_whatsapp_pass(pass));
  }
  // The session's answers in turn; the last one repeats.
  std::vector<test::RawReply> sessions;
  std::mutex mu;
  test::RawHttpServer waha{[this](const test::RawRequest& r) {
    std::lock_guard lock(mu);
    if (r.method == "GET" && r.target == "/api/sessions/default") {
      test::RawReply next = sessions.front();
      if (sessions.size() > 1) sessions.erase(sessions.begin());
      return next;
    }
    return test::RawReply::text(201, "{}");
  }};
};

TEST_F(WahaSessionTest, AMissingSessionIsCreatedAndOneThatFailsAfterItsRestartEndsThePass) {
  auto record = [](std::string status) {
    return test::RawReply::text(200, json{{"name", "default"}, {"status", status}}.dump());
  };
  sessions = {test::RawReply::text(404, "{}"), record("STARTING"), record("FAILED"), record("FAILED")};
  auto ended = pass_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "The WAHA session failed. Check the WAHA logs, then reconnect.");
  std::vector<std::string> posts;
  for (const auto& r : waha.requests())
    if (r.method == "POST") posts.push_back(r.target + " " + r.body);
  // Created once; STARTING after a start is waited for; FAILED in the same pass ends it.
  EXPECT_EQ(posts, (std::vector<std::string>{R"(/api/sessions {"name":"default","start":true})"}));

  // A new pass restarts a session that failed before it began.
  sessions = {record("FAILED"), record("FAILED")};
  ASSERT_FALSE(pass_once().ok());
  posts.clear();
  for (const auto& r : waha.requests())
    if (r.method == "POST") posts.push_back(r.target);
  EXPECT_EQ(posts.back(), "/api/sessions/default/restart");
  EXPECT_EQ(state.status.get(kConn).value_or(""), "Starting the WhatsApp session\u2026");

  // A refused key ends the pass with its own sentence.
  sessions = {test::RawReply::text(401, "{}")};
  auto refused = pass_once();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "WAHA rejected the API key.");
}

// A WAHA server whose session works until the test says otherwise, and whose event socket
// hands the owner's message to its client.
class WahaRunTest : public test_support::ChannelFixture {
 protected:
  WahaRunTest() {
    allow("15551234567@c.us", "owner");
    granted_time();
    test::GatewayOptions options;
    options.http_reply = [this](const test::RawRequest& r) -> std::pair<int, std::string> {
      std::lock_guard lock(waha_mu);
      calls.push_back(r.method + " " + r.target);
      if (r.target == "/api/sessions/default")
        return {200, json{{"name", "default"}, {"status", session}, {"me", {{"pushName", "Ana's phone"}}}}.dump()};
      if (r.target == "/api/sendText") {
        texts.push_back(json::parse(r.body, nullptr, false).value("text", ""));
        return {201, "{}"};
      }
      return {404, "{}"};
    };
    options.upgrade_at = [](const test::RawRequest& r) { return r.target.starts_with("/ws?session=default&"); };
    const json message{{"event", "message"}, {"session", "default"},
                       {"payload", {{"id", "false_15551234567@c.us_AAA"}, {"from", "15551234567@c.us"},
                                    {"body", "Hi Quon"}, {"fromMe", false}}}};
    waha = std::make_unique<test::GatewayPeer>(std::vector<std::string>{message.dump()},
                                               [](const std::string&) { return std::vector<std::string>{}; }, options);
    const std::string base = "http" + waha->url("").substr(2);
    const ChannelConnection conn = connection("whatsapp", json{{"url", base}}.dump());
    pass.emplace(TransportPass{.state = state, .context = context, .connection = conn,
                               .settings = ChannelSettings{"whatsapp", conn.config, {}}});
  }
  // One pass, as the runner runs it, on a strand of its own.
  std::future<Result<void>> start_pass() {
    return asio::co_spawn(asio::make_strand(runtime.io()), run_whatsapp_pass(*pass), asio::use_future);
  }
  std::size_t calls_to(const std::string& call) {
    std::lock_guard lock(waha_mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  std::mutex waha_mu;
  std::string session = "WORKING";  // guarded by waha_mu
  std::vector<std::string> calls;   // guarded by waha_mu
  std::vector<std::string> texts;   // guarded by waha_mu
  std::unique_ptr<test::GatewayPeer> waha;
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "whatsapp",
                        .connection_id = std::string(kConn), .generation = 1};
  std::optional<TransportPass> pass;
};

// The minute's session check comes due while the owner's turn runs and finds the session
// stopped: it waits for the turn, whose reply goes and whose message is recorded, and only
// then ends the pass.
TEST_F(WahaRunTest, ASessionCheckDueDuringATurnWaitsForIt) {
  hold_turns();
  auto ended = start_pass();
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 1; }, 30s)) << log_text();
  const std::size_t checks_before = calls_to("GET /api/sessions/default");
  {
    std::lock_guard lock(waha_mu);
    session = "STOPPED";
  }
  grant(61s);
  // A check read during the turn would come now; none may.
  const bool checked_during_turn =
      test::eventually([&] { return calls_to("GET /api/sessions/default") > checks_before; }, 2s);
  release_turns();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const auto outcome = ended.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "The WhatsApp session is STOPPED; reconnecting.");
  EXPECT_FALSE(checked_during_turn);
  {
    std::lock_guard lock(waha_mu);
    EXPECT_EQ(texts, std::vector<std::string>{"Hello from Quon."});
  }
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  EXPECT_EQ(saved["seen"].dump(), R"(["false_15551234567@c.us_AAA"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_EQ(calls_to("GET /api/sessions/default"), checks_before + 1);
}

}  // namespace
}  // namespace qv::channels
