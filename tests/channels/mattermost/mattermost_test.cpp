// Mattermost against loopback peers speaking its REST API v4 and its WebSocket, with the
// channel core's real store and gate: which "posted" events are direct messages to answer,
// replies posted in pieces of 4000 characters with mentions off (also at an address the
// person wrote with "/api/v4"), and the socket run: the authentication challenge, the
// companion's reply to a direct message, frames that are skipped, failed replies that are
// only logged, the pings that keep the socket up, and how a run ends, also when the server
// falls silent.
#include <gtest/gtest.h>

#include "app/channels/mattermost/mattermost.h"

#include <condition_variable>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace mattermost;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

constexpr std::string_view kBot = "botuserid00000000000000000";
constexpr std::string_view kAna = "anauserid000000000000000000";

std::string posted(std::string channel_type, json post, std::optional<std::string> sender_name = "@ana") {
  json data{{"channel_type", channel_type}, {"post", post.dump()}};
  if (sender_name) data["sender_name"] = *sender_name;
  return json{{"event", "posted"}, {"data", data}, {"seq", 7}}.dump();
}

json post_of(std::string user, std::string message, std::string type = "") {
  return json{{"id", "p1"}, {"user_id", user}, {"channel_id", "dmchannel1"}, {"message", message}, {"type", type}};
}

// `text` (a JSON object) with one more member nested far past the reader's limit.
std::string with_deep_member(std::string text) {
  text.insert(text.rfind('}'), R"(,"deep":)" + std::string(100'000, '[') + std::string(100'000, ']'));
  return text;
}

TEST(MattermostEvents, OnlyOtherPeoplesDirectMessagesAreTaken) {
  const std::string ana(kAna);
  const struct {
    const char* name;
    std::string event;
    std::optional<std::string> text;
    std::string sender_name = "@ana";
  } cases[] = {
      {"a direct message", posted("D", post_of(ana, "  Hi Quon \n")), "Hi Quon"},
      {"no sender name", posted("D", post_of(ana, "Hi"), std::nullopt), "Hi", ana},
      {"a blank sender name", posted("D", post_of(ana, "Hi"), "  "), "Hi", ana},
      {"an open channel", posted("O", post_of(ana, "Hi")), std::nullopt},
      {"a private channel", posted("P", post_of(ana, "Hi")), std::nullopt},
      {"a group message", posted("G", post_of(ana, "Hi")), std::nullopt},
      {"the bot's own post", posted("D", post_of(std::string(kBot), "Hi")), std::nullopt},
      {"a system post", posted("D", post_of(ana, "joined", "system_join_channel")), std::nullopt},
      {"a blank message", posted("D", post_of(ana, " \t ")), std::nullopt},
      {"a post that is not JSON",
       json{{"event", "posted"}, {"data", {{"channel_type", "D"}, {"post", "{not json"}}}}.dump(), std::nullopt},
      {"a post without channel",
       posted("D", json{{"user_id", ana}, {"message", "Hi"}}), std::nullopt},
      {"another event", json{{"event", "typing"}, {"data", {{"channel_type", "D"}}}}.dump(), std::nullopt},
      {"a post nested too deeply to read",
       R"({"event":"posted","data":{"channel_type":"D","post":)" + json(with_deep_member(post_of(ana, "Hi").dump())).dump() + "}}",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inbound = mattermost_parse_event(json::parse(tc.event), kBot);
    ASSERT_EQ(inbound.has_value(), tc.text.has_value());
    if (!inbound) continue;
    EXPECT_EQ(inbound->text, *tc.text);
    EXPECT_EQ(inbound->sender_id, ana);
    EXPECT_EQ(inbound->sender_name, tc.sender_name);
    EXPECT_EQ(inbound->chat_key, "dmchannel1");
  }
}

TEST(MattermostSend, RepliesArePostedInPiecesOf4000WithMentionsOff) {
  int status = 201;
  test::RawHttpServer server{[&status](const test::RawRequest&) { return test::RawReply::text(status, "{}"); }};
  AsyncRuntime runtime{1, 1};
  const std::string text = std::string(8000, 'a') + "b";
  ASSERT_TRUE(run_on(runtime, mattermost_send(server.url(""), "mm-token", "chan1", text)).ok());
  ASSERT_TRUE(run_on(runtime, mattermost_send(server.url(""), "mm-token", "chan1", "")).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, OrderedJson({{"channel_id", "chan1"}, {"message", std::string(4000, 'a')},
                                {"props", {{"disable_mentions", true}}}}).dump());
  EXPECT_EQ(json::parse(seen[2].body)["message"], "b");
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/api/v4/posts");
    EXPECT_EQ(r.header("authorization"), "Bearer mm-token");
  }

  status = 403;
  auto refused = run_on(runtime, mattermost_send(server.url(""), "mm-token", "chan1", text));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Mattermost refused the reply (HTTP 403).");
  EXPECT_EQ(server.requests().size(), 4u);

  // The address as some people copy it: the paths are not put after a second "/api/v4".
  for (const std::string& written : {server.url("/api/v4"), server.url("/api/v4/"), server.url("//")})
    EXPECT_EQ(mattermost_api_base(written), server.url("")) << written;
  runtime.shutdown(std::chrono::seconds(5));
}

class MattermostRunTest : public test_support::ChannelFixture {
 protected:
  MattermostRunTest() {
    allow(kAna, "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "mm-token").ok());
    // The runner's waits (its socket's ticks, the back-off between passes) pass as granted.
    granted_time();
  }
  ~MattermostRunTest() override { release_peer(); }

  // The server: users/me over HTTP, then the socket, which sends `on_connect` and answers
  // each frame the client sends through `answer` (by its action and seq).
  std::unique_ptr<test::GatewayPeer> serve(std::vector<std::string> on_connect,
                                           std::function<std::vector<std::string>(const json& sent)> answer) {
    test::GatewayOptions options;
    options.http = [](const test::RawRequest& r) -> std::optional<std::string> {
      if (r.target == "/api/v4/users/me") return json{{"id", kBot}, {"username", "quonbot"}}.dump();
      return std::nullopt;
    };
    auto on_frame = [answer](const std::string& frame) { return answer(json::parse(frame, nullptr, false)); };
    return std::make_unique<test::GatewayPeer>(std::move(on_connect), on_frame, options);
  }
  // A server that answers the challenge with `after_auth` and nothing else.
  std::unique_ptr<test::GatewayPeer> serve(std::vector<std::string> after_auth) {
    return serve({}, [after_auth](const json& sent) {
      return sent.value("action", "") == "authentication_challenge" ? after_auth : std::vector<std::string>{};
    });
  }
  std::string http_of(const test::GatewayPeer& peer) { return "http" + peer.url("").substr(2); }

  // Starts the connection's runner, as the program runs it, on a strand of its own.
  std::future<void> start(const test::GatewayPeer& peer) {
    conn = connection("mattermost", json{{"url", http_of(peer) + "/"}}.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "mattermost",
                          .connection_id = std::string(kConn), .generation = 1};
    return asio::co_spawn(asio::make_strand(runtime.io()), framed_runner(mattermost_frame(), run_mattermost)(context),
                          asio::use_future);
  }
  // Turns the connection off and lets the back-off pass, so the runner's next pass ends it.
  void finish(std::future<void>& run) {
    ASSERT_TRUE(disable_connection());
    grant(std::chrono::hours(1));
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();
  }
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }
  bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }
  // The frames the server received with this action.
  std::vector<json> sent_with(const test::GatewayPeer& peer, const std::string& action) {
    std::vector<json> out;
    for (const auto& f : peer.received()) {
      json frame = json::parse(f, nullptr, false);
      if (frame.value("action", "") == action) out.push_back(std::move(frame));
    }
    return out;
  }
  // A server connection's thread held in its answer until the test lets it go.
  void hold_peer() {
    std::unique_lock lock(hold_mu);
    hold_cv.wait(lock, [this] { return released; });
  }

 public:
  void release_peer() {
    std::lock_guard lock(hold_mu);
    released = true;
    hold_cv.notify_all();
  }

 protected:
  ChannelConnection conn;
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool released = false;  // guarded by hold_mu
};

constexpr auto kWait = 60s;

TEST_F(MattermostRunTest, ADirectMessageIsAnsweredAndTheRunEndsWhenTheServerCloses) {
  const std::string ana(kAna);
  auto peer = serve({json{{"seq_reply", 1}, {"status", "OK"}}.dump(), "not json at all",
                     std::string(test::GatewayPeer::kBinary) + "\x01\x02",
                     posted("O", post_of(ana, "in town square")), with_deep_member(posted("D", post_of(ana, "hidden"))),
                     posted("D", post_of(ana, "Hello Quon")),
                     std::string(test::GatewayPeer::kClose)});
  auto run = start(*peer);
  ASSERT_TRUE(test::eventually([&] { return !dispatched_texts().empty(); }, kWait));
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Mattermost closed the connection."; }, kWait)) << status_of();
  finish(run);
  EXPECT_EQ(peer->received().at(0), OrderedJson({{"seq", 1}, {"action", "authentication_challenge"}, {"data", {{"token", "mm-token"}}}}).dump());
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].text.find("Hello Quon"), std::string::npos);
  EXPECT_EQ(dispatched_texts().at(0).target, "dmchannel1");
  EXPECT_TRUE(logged("Mattermost connected as @quonbot"));
  EXPECT_TRUE(logged("Mattermost channel unavailable: Mattermost closed the connection."));
}

TEST_F(MattermostRunTest, ATokenTheSocketRefusesStopsTheRunner) {
  auto peer = serve({json{{"seq_reply", 1}, {"status", "FAIL"}, {"error", {{"id", "api.web_socket_router.not_authenticated.app_error"}}}}.dump()});
  auto run = start(*peer);
  // No time is granted: a back-off would hold the runner.
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  run.get();
  EXPECT_EQ(status_of(), "Mattermost rejected this token.");
}

// Once the challenge is answered, a failed reply (a stray one naming the challenge again, or
// the answer to a ping) is logged and the run goes on; pings answered keep the socket up far
// past the silence limit.
TEST_F(MattermostRunTest, FailedRepliesAreLoggedAndAnsweredPingsKeepTheSocketUp) {
  const std::string ana(kAna);
  auto peer = serve({}, [ana](const json& sent) -> std::vector<std::string> {
    const std::string action = sent.value("action", "");
    if (action == "authentication_challenge")
      return {json{{"seq_reply", 1}, {"status", "OK"}}.dump(), json{{"seq_reply", 1}, {"status", "FAIL"}}.dump(),
              posted("D", post_of(ana, "Still there?"))};
    if (action != "ping") return {};
    const auto seq = sent.value("seq", 0);
    if (seq == 7) return {std::string(test::GatewayPeer::kClose)};
    return {json{{"status", "FAIL"}, {"seq_reply", seq}, {"error", {{"id", "api.web_socket_router.bad_seq.app_error"}}}}.dump()};
  });
  auto run = start(*peer);
  ASSERT_TRUE(test::eventually([&] { return logged("Mattermost refused request 1 (FAIL); the connection stays up."); }, kWait));
  ASSERT_TRUE(test::eventually([&] { return !dispatched_texts().empty(); }, kWait));
  EXPECT_EQ(status_of(), "Connected");
  // Each ping is sent 30 s after the last, and its failed answer read, before time goes on.
  for (int seq = 2; seq <= 6; ++seq) {
    SCOPED_TRACE(seq);
    grant(30s);
    ASSERT_TRUE(test::eventually(
        [&] { return logged(fmt::format("Mattermost refused request {} (FAIL); the connection stays up.", seq)); }, kWait));
  }
  EXPECT_EQ(clock_ms.load(), 150'000);
  EXPECT_EQ(status_of(), "Connected");
  grant(30s);
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Mattermost closed the connection."; }, kWait)) << status_of();
  finish(run);
  const auto pings = sent_with(*peer, "ping");
  ASSERT_EQ(pings.size(), 6u);
  for (std::size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pings[i].dump(), json({{"seq", i + 2}, {"action", "ping"}}).dump());
  EXPECT_EQ(turns_seen().size(), 1u);
}

// A server that stops answering without closing: two pings go unanswered, the run gives the
// socket up 90 s after the last sign of life, and the back-off opens a new one.
TEST_F(MattermostRunTest, ASilentSocketIsGivenUpAndOpenedAgain) {
  auto peer = serve({json{{"seq_reply", 1}, {"status", "OK"}}.dump()}, [this](const json&) {
    hold_peer();
    return std::vector<std::string>{};
  });
  struct Release {
    MattermostRunTest* test;
    ~Release() { test->release_peer(); }
  } release{this};  // before the peer goes, also when an assertion ends the test early
  auto run = start(*peer);
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Connected"; }, kWait)) << status_of();
  grant(89s);
  ASSERT_TRUE(test::eventually([&] { return clock_ms.load() == 60'000; }, kWait));
  EXPECT_EQ(status_of(), "Connected");
  grant(1s + 2s);  // the silence limit, then the first back-off
  ASSERT_TRUE(test::eventually([&] { return peer->received().size() >= 2; }, kWait));
  EXPECT_TRUE(logged("Mattermost channel unavailable: No answer from Mattermost in 90 seconds; reconnecting."));
  EXPECT_EQ(sent_with(*peer, "authentication_challenge").size(), 2u);
  EXPECT_EQ(clock_ms.load(), 92'000);
  release_peer();
  finish(run);
}

}  // namespace
}  // namespace qv::channels
