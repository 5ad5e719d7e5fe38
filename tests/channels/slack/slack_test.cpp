// Slack against loopback peers: its Web API served as slack.com over TLS with a test
// authority, and a scripted Socket Mode WebSocket. Which message events are turns, replies
// in pieces and their refusals, and whole runs: every envelope acknowledged before its
// turn, a repeated envelope answered once, the bot's own messages and frames that are not
// JSON skipped, a disconnect that reconnects at once, and tokens that stop the runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/channels/secrets.h"
#include "app/channels/slack/slack.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"

namespace qv::channels {
using namespace slack;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

constexpr std::string_view kBot = "UBOT";

json message_event(json fields) {
  json event{{"type", "message"}, {"channel_type", "im"}, {"user", "UANA"}, {"text", " Hi Quon "}, {"channel", "D1"}};
  for (auto& [k, v] : fields.items()) {
    if (v.is_null() && k != "subtype") event.erase(k);
    else event[k] = v;
  }
  return event;
}

TEST(SlackEvents, OnlyPeoplesDirectMessagesAreTurns) {
  const struct {
    const char* name;
    json fields;
    bool taken;
  } cases[] = {
      {"a direct message", json::object(), true},
      {"a channel message", {{"channel_type", "channel"}}, false},
      {"an edit", {{"subtype", "message_changed"}}, false},
      {"a null subtype", {{"subtype", nullptr}}, false},
      {"a bot post", {{"bot_id", "B1"}}, false},
      {"the bot's own message", {{"user", std::string(kBot)}}, false},
      {"a blank text", {{"text", " \n "}}, false},
      {"no channel", {{"channel", nullptr}}, false},
      {"another event type", {{"type", "app_mention"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbound = slack_parse_event(message_event(c.fields), kBot);
    ASSERT_EQ(inbound.has_value(), c.taken);
    if (!inbound) continue;
    EXPECT_EQ(inbound->sender_id, "UANA");
    EXPECT_EQ(inbound->sender_name, "UANA");
    EXPECT_EQ(inbound->chat_key, "D1");
    EXPECT_EQ(inbound->text, "Hi Quon");
  }
  EXPECT_TRUE(is_slack_token_rejection("Slack rejected this bot token: token_revoked."));
  EXPECT_TRUE(is_slack_token_rejection("Slack rejected this app token: invalid_auth."));
  EXPECT_FALSE(is_slack_token_rejection("Slack could not deliver the reply: channel_not_found."));
  EXPECT_FALSE(is_slack_token_rejection("Slack rejected"));
}

// The Web API at slack.com: each method's answers in turn, the last one repeated.
struct SlackApi {
  explicit SlackApi(test::TestCa& ca) {
    auto served = test::serve_hosts(ca, {"slack.com"}, [this](const test::RawRequest& r) {
      std::lock_guard lock(mu);
      calls.push_back(r);
      const std::string method = r.target.substr(r.target.rfind('/') + 1);
      auto& queue = answers[method];
      std::pair<int, std::string> answer{200, R"({"ok":true})"};
      if (!queue.empty()) {
        answer = queue.front();
        if (queue.size() > 1) queue.erase(queue.begin());
      }
      return test::RawReply::text(answer.first, answer.second, {{"Content-Type", "application/json"}});
    });
    server = std::move(served.server);
    options = std::move(served.options);
  }
  std::vector<test::RawRequest> calls_of(const std::string& method) {
    std::lock_guard lock(mu);
    std::vector<test::RawRequest> out;
    for (const auto& c : calls)
      if (c.target.ends_with("/" + method)) out.push_back(c);
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers;  // guarded by mu
  std::vector<test::RawRequest> calls;                                      // guarded by mu
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
};

TEST(SlackSend, RepliesGoInPiecesAndRefusalsSayWhy) {
  test::TestCa ca;
  SlackApi api(ca);
  AsyncRuntime runtime{1, 1};
  const std::string text = "  " + std::string(3500, 'a') + "b \n";
  ASSERT_TRUE(run_on(runtime, slack_send("xoxb-1", "D1", text, api.options)).ok());
  ASSERT_TRUE(run_on(runtime, slack_send("xoxb-1", "D1", " \n\t", api.options)).ok());
  auto posts = api.calls_of("chat.postMessage");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, "channel=D1&text=" + std::string(3500, 'a'));
  EXPECT_EQ(posts[1].body, "channel=D1&text=b");
  EXPECT_EQ(posts[0].header("authorization"), "Bearer xoxb-1");

  // Each refusal says whether it stands: by the error Slack named, unless it is Slack's trouble,
  // a rate limit or the token's.
  const struct {
    int status;
    std::string body, error;
    bool for_good;
  } cases[] = {
      {200, R"({"ok":false,"error":"channel_not_found"})", "Slack could not deliver the reply: channel_not_found.",
       true},
      {200, R"({"ok":false,"error":"is_archived"})", "Slack could not deliver the reply: is_archived.", true},
      {200, R"({"ok":false,"error":"token_revoked"})", "Slack rejected this bot token: token_revoked.", false},
      {200, R"({"ok":false,"error":"ratelimited"})", "Slack could not deliver the reply: ratelimited.", false},
      {200, R"({"ok":false,"error":"internal_error"})", "Slack could not deliver the reply: internal_error.", false},
      {200, R"({"ok":false})", "Slack could not deliver the reply: unknown_error.", false},
      {500, "<html>oops</html>", "Slack returned invalid JSON from chat.postMessage.", false},
      {429, R"({"ok":false,"error":"ratelimited"})", "Slack chat.postMessage failed with HTTP 429 Too Many Requests.",
       false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(api.mu);
      api.answers["chat.postMessage"] = {{c.status, c.body}};
    }
    auto sent = run_on(runtime, slack_send("xoxb-1", "D1", "hello", api.options));
    ASSERT_FALSE(sent.ok()) << c.body;
    EXPECT_EQ(sent.error().message, c.error);
    EXPECT_EQ(sent.error().refused_for_good(), c.for_good) << c.body;
  }
  runtime.shutdown(5s);
}

class SlackRunTest : public test_support::ChannelFixture {
 protected:
  SlackRunTest() : api(ca) {
    allow("UANA", "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "bot_token", "xoxb-1").ok());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "app_token", "xapp-1").ok());
    std::lock_guard lock(api.mu);
    api.answers["auth.test"] = {{200, json{{"ok", true}, {"user_id", kBot}}.dump()}};
    // Time stands still but for what the test sets. The socket's wait for its next frame
    // (90 s from the last one heard, and so never a back-off's length) passes once the clock
    // reaches its end. The first back-off turns the connection off, once the replies the test
    // waits for went out (a reply on its way to a connection that is off waits in the outbox
    // for its next start), or after a bound for a test that then fails.
    scripted_time.on_steady = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
    };
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      if (wait == 90s) {
        const std::int64_t until = clock_ms.load() + wait.count();
        socket_wait_until = until;
        while (clock_ms.load() < until) co_await sleep_for(std::chrono::milliseconds(1));
        co_return;
      }
      ++sleeps;
      backoff_at = clock_ms.load();
      for (int i = 0; i < 1000 && dispatched_texts().size() < replies_due; ++i)
        co_await sleep_for(std::chrono::milliseconds(10));
      (void)disable_connection();
    };
  }
  void socket_at(const test::GatewayPeer& peer) {
    std::lock_guard lock(api.mu);
    api.answers["apps.connections.open"] = {{200, json{{"ok", true}, {"url", peer.url("/link")}}.dump()}};
  }
  void run() {
    conn = connection("slack");
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "slack",
                          .connection_id = std::string(kConn), .generation = 1};
    const auto options = api.options;
    TransportRun transport = [options](TransportPass& pass) { return run_slack(pass, options); };
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               framed_runner(slack_frame(), std::move(transport))(context), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  }
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }

  test::TestCa ca;
  SlackApi api;
  ChannelConnection conn;
  std::size_t replies_due = 0;  // set before the run
  std::atomic<int> sleeps{0};
  std::atomic<std::int64_t> backoff_at{-1};         // the clock when the last back-off began
  std::atomic<std::int64_t> socket_wait_until{-1};  // where the newest socket wait ends
};

std::string envelope(std::string id, json event) {
  return json{{"envelope_id", id}, {"type", "events_api"}, {"payload", {{"event", event}}}}.dump();
}

TEST_F(SlackRunTest, EnvelopesAreAckedAndEachMessageIsAnsweredOnce) {
  test::GatewayPeer peer(
      {json{{"type", "hello"}}.dump(), "not json", std::string(test::GatewayPeer::kBinary) + "\x01",
       envelope("e1", message_event({{"user", std::string(kBot)}})),
       envelope("e2", message_event({{"channel_type", "channel"}})),
       json{{"envelope_id", "e3"}, {"type", "slash_commands"}, {"payload", json::object()}}.dump(),
       json{{"type", "events_api"}, {"payload", {{"event", message_event({})}}}}.dump(),  // no id: never acked
       // In a chat of its own: a second message of one chat while its turn runs joins that turn.
       envelope("e4", message_event({{"text", "second"}, {"channel", "D2"}})),
       envelope("e4", message_event({{"text", "second"}, {"channel", "D2"}}))},  // delivered again: answered once
      // The last ack ends the socket.
      [acks = std::make_shared<std::atomic<int>>(0)](const std::string&) {
        return ++*acks == 5 ? std::vector<std::string>{std::string(test::GatewayPeer::kClose)} : std::vector<std::string>{};
      });
  socket_at(peer);
  replies_due = 2;
  run();

  std::vector<std::string> acked;
  for (const auto& f : peer.received()) acked.push_back(json::parse(f)["envelope_id"]);
  EXPECT_EQ(acked, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e4"}));
  EXPECT_EQ(peer.received().at(0), OrderedJson({{"envelope_id", "e1"}, {"payload", OrderedJson::object()}}).dump());
  // Slack's messages go through the follow-up router, whose replies leave by the sender.
  ASSERT_TRUE(test::eventually([&] { return dispatched_texts().size() == 2; }, 20s));
  auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  // The two chats' turns run side by side, in either order.
  if (turns[0].text.find("second") != std::string::npos) std::swap(turns[0], turns[1]);
  EXPECT_NE(turns[0].text.find("Hi Quon"), std::string::npos);
  EXPECT_NE(turns[1].text.find("second"), std::string::npos);
  auto sent = dispatched_texts();
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
  EXPECT_EQ(sent, (std::vector<test_support::SentText>{{"D1", "Hello from Quon."}, {"D2", "Hello from Quon."}}));
  EXPECT_EQ(status_of(), "Slack closed the connection.");
  EXPECT_NE(log_text().find("Slack connected as UBOT"), std::string::npos);
}

TEST_F(SlackRunTest, ADisconnectOpensANewSocketAtOnce) {
  test::GatewayPeer socket({json{{"type", "hello"}}.dump(), json{{"type", "disconnect"}, {"reason", "refresh_requested"}}.dump()},
                           [](const std::string&) { return std::vector<std::string>{}; });
  {
    // The second pass is refused, which ends the test's runner.
    std::lock_guard lock(api.mu);
    api.answers["apps.connections.open"] = {{200, json{{"ok", true}, {"url", socket.url("/link")}}.dump()},
                                            {200, R"({"ok":false,"error":"invalid_auth"})"}};
  }
  run();
  EXPECT_EQ(api.calls_of("apps.connections.open").size(), 2u);
  EXPECT_EQ(api.calls_of("auth.test").size(), 2u);
  EXPECT_EQ(sleeps.load(), 0);  // no back-off between the passes
  EXPECT_EQ(status_of(), "Slack rejected this app token: invalid_auth.");
}

// Whatever comes on the socket, a ping as much as a frame that is not JSON, starts the 90 s
// silence again: a socket that hears something every minute stays up, and one that then falls
// silent is given up 90 s after the last thing it heard.
TEST_F(SlackRunTest, APingOrAnyFrameStartsTheSilenceAgain) {
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"a ping", std::string(test::GatewayPeer::kPing)},
      {"a frame that is not JSON", "not json"},
      {"a binary frame", std::string(test::GatewayPeer::kBinary) + "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ms = 0;
    socket_wait_until = -1;
    sleeps = 0;
    std::atomic<int> holds{0};
    std::atomic<bool> restarted{false}, heard{false};
    test::GatewayOptions options;
    options.hold = [&] {
      if (++holds == 1) {
        // A minute into the first wait, the frame comes.
        EXPECT_TRUE(test::eventually([&] { return socket_wait_until.load() == 90'000; }, 20s));
        clock_ms = 60'000;
        return;
      }
      restarted = test::eventually([&] { return socket_wait_until.load() == 150'000; }, 20s);
      heard = true;
    };
    test::GatewayPeer peer({std::string(test::GatewayPeer::kHold), c.frame, std::string(test::GatewayPeer::kHold)},
                           [](const std::string&) { return std::vector<std::string>{}; }, options);
    socket_at(peer);
    // Then nothing more comes, and the clock reaches the end of the wait.
    std::thread finish([&] {
      (void)test::eventually([&] { return heard.load(); }, 60s);
      clock_ms = 150'000;
    });
    run();
    finish.join();
    EXPECT_TRUE(restarted.load());
    EXPECT_EQ(status_of(), "No heartbeat from Slack in 90 seconds; reconnecting.");
    EXPECT_EQ(backoff_at.load(), 150'000);
    EXPECT_EQ(sleeps.load(), 1);
    EXPECT_EQ(api.calls_of("apps.connections.open").size(), 1u);
    std::lock_guard lock(api.mu);
    api.calls.clear();
  }
  EXPECT_NE(log_text().find("Slack channel unavailable: No heartbeat from Slack in 90 seconds; reconnecting."),
            std::string::npos);
}

TEST_F(SlackRunTest, RefusalsOfTheWebApiBecomeTheStatus) {
  const struct {
    const char* name;
    std::string auth, open, status;
    bool stops;
  } cases[] = {
      {"a refused bot token", R"({"ok":false,"error":"invalid_auth"})", "", "Slack rejected this bot token: invalid_auth.", true},
      {"no user id", R"({"ok":true})", "", "Slack did not report the bot's own user id.", false},
      {"sockets refused", "", R"({"ok":false,"error":"too_many_websockets"})",
       "Slack could not open a socket: too_many_websockets.", false},
      {"no socket URL", "", R"({"ok":true})", "Slack did not return a socket URL.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(api.mu);
      api.answers["auth.test"] = {{200, c.auth.empty() ? json{{"ok", true}, {"user_id", kBot}}.dump() : c.auth}};
      api.answers["apps.connections.open"] = {{200, c.open}};
    }
    sleeps = 0;
    run();
    EXPECT_EQ(status_of(), c.status);
    EXPECT_EQ(sleeps.load(), c.stops ? 0 : 1);
  }
}

}  // namespace
}  // namespace qv::channels
