// Nextcloud Talk against a scripted Nextcloud server on loopback (OCS sign-in check, the
// conversation list, history, long polls held until a message arrives, and the bot's posts
// joining the chat), with the channel core's real store, gate and outbox: the settings and
// the check on save, the rendering of a message, replies in pieces of 32000 characters, the
// session's first start and its restart, which messages get a turn, and which failures stop
// the runner.
#include <gtest/gtest.h>

#include "app/async/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>

#include "app/channels/connections.h"
#include "app/channels/dispatcher.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/nextcloud/nextcloud.h"
#include "app/channels/outbox.h"
#include "app/channels/secrets.h"
#include "app/channels/settings_check.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/open_channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace nextcloud;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

ChannelSettings settings_of(OrderedJson config, std::map<std::string, std::string> secrets = {{"app_password", "app-pw"}}) {
  return ChannelSettings{"nextcloud-talk", std::move(config), std::move(secrets)};
}

std::string error_of(const Result<void>& r) { return r ? std::string() : r.error().message; }

TEST(NextcloudTalkSettings, TheAddressLosesItsSlashesAndIndexPhpAndEachSettingIsRequired) {
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    std::string url;
    std::string refusal;
  } cases[] = {
      {{{"url", " https://cloud.example.com/index.php/ "}, {"username", "quonbot"}}, {{"app_password", "pw"}},
       "https://cloud.example.com", ""},
      {{{"url", "http://10.0.0.2:8080//"}, {"username", "quonbot"}}, {{"app_password", "pw"}}, "http://10.0.0.2:8080", ""},
      {{{"url", "https://cloud.example.com/Index.php"}, {"username", "quonbot"}}, {{"app_password", "pw"}},
       "https://cloud.example.com/Index.php", ""},
      {{{"username", "quonbot"}}, {{"app_password", "pw"}}, "", "Enter the Server URL."},
      {{{"url", "cloud.example.com"}, {"username", "quonbot"}}, {{"app_password", "pw"}}, "",
       "Enter the Server URL starting with https://."},
      {{{"url", "https:///"}, {"username", "quonbot"}}, {{"app_password", "pw"}}, "",
       "Enter the Server URL starting with https://."},
      {{{"url", "https://cloud.example.com"}}, {{"app_password", "pw"}}, "", "Enter the Bot username."},
      {{{"url", "https://cloud.example.com"}, {"username", "quonbot"}}, {{"app_password", "  "}}, "",
       "Enter the App password."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    auto talk = nextcloud_talk_settings(settings_of(tc.config, tc.secrets));
    ASSERT_EQ(talk.ok(), tc.refusal.empty());
    if (!talk) {
      EXPECT_EQ(talk.error().message, tc.refusal);
      continue;
    }
    EXPECT_EQ(talk->url, tc.url);
    EXPECT_EQ(talk->client.limit, std::chrono::seconds(45));
  }
  auto talk = nextcloud_talk_settings(settings_of({{"url", "https://c.example"}, {"username", "quonbot"}}));
  ASSERT_TRUE(talk.ok());
  const auto request = nextcloud_request(*talk, "/ocs/v2.php/cloud/user?format=json");
  EXPECT_EQ(request.url, "https://c.example/ocs/v2.php/cloud/user?format=json");
  EXPECT_EQ(request.headers, (std::vector<http::HttpHeader>{{"Authorization", "Basic cXVvbmJvdDphcHAtcHc="},
                                                            {"OCS-APIRequest", "true"},
                                                            {"Accept", "application/json"}}));
}

TEST(NextcloudTalkMessages, ParametersAreFilledInAndTheBotsMentionRemoved) {
  const json bot{{"type", "user"}, {"id", "quonbot"}, {"name", "Quon bot"}};
  const struct {
    const char* name;
    std::string message;
    json parameters;
    std::string text;
    bool mentioned;
  } cases[] = {
      {"the bot's mention", "{mention-user1} what is\n\nthe   weather?", {{"mention-user1", bot}}, "what is the weather?", true},
      {"only the mention", "  {mention-user1} ", {{"mention-user1", bot}}, "", true},
      // Talk's editor follows a mention with a no-break space.
      {"only the mention and a no-break space", "{mention-user1}\xC2\xA0", {{"mention-user1", bot}}, "", true},
      {"words parted by wide spaces", "{mention-user1}\xC2\xA0what\xE3\x80\x80is\xE2\x80\x83it?", {{"mention-user1", bot}},
       "what is it?", true},
      {"another user", "ask {mention-user1}", {{"mention-user1", {{"type", "user"}, {"id", "ann"}, {"name", "Ann"}}}},
       "ask @Ann", false},
      {"a user without a name", "ask {u}", {{"u", {{"type", "user"}, {"id", "ann"}, {"name", ""}}}}, "ask @ann", false},
      {"a file", "see {file}", {{"file", {{"type", "file"}, {"id", "12"}, {"name", "plan.pdf"}}}}, "see plan.pdf", false},
      {"a call and a guest twice", "{call} and {guest} {guest}",
       {{"call", {{"type", "call"}, {"id", "room1"}, {"name", "Team"}}}, {"guest", {{"type", "guest"}, {"id", "g1"}, {"name", "Bo"}}}},
       "@Team and @Bo @Bo", false},
      {"a parameter not in the text", "hello", {{"x", {{"type", "user"}, {"id", "quonbot"}}}}, "hello", false},
      {"a parameter without name or id", "a {p} b", {{"p", {{"type", "highlight"}}}}, "a b", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool mentioned = !tc.mentioned;
    const OrderedJson message{{"id", 1}, {"message", tc.message}, {"messageParameters", tc.parameters}};
    EXPECT_EQ(nextcloud_render_message(message, "quonbot", mentioned), tc.text);
    EXPECT_EQ(mentioned, tc.mentioned);
  }
  const OrderedJson batch{{"ocs", {{"data", {{{"id", 9}}, {{"id", 7}}, {{"x", "no id"}}, {{"id", 8}}}}}}};
  std::vector<OrderedJson> ids;
  for (const auto& m : nextcloud_sorted_messages(batch)) ids.push_back(m.contains("id") ? m["id"] : OrderedJson());
  EXPECT_EQ(ids, (std::vector<OrderedJson>{nullptr, 7, 8, 9}));
  EXPECT_TRUE(nextcloud_sorted_messages(OrderedJson{{"ocs", {{"data", {{"id", 1}}}}}}).empty());
}

TEST(NextcloudTalkSend, LongRepliesArePostedInPiecesAndRefusalsNamed) {
  int status = 201;
  test::RawHttpServer server([&](const test::RawRequest&) { return test::RawReply::text(status, "{}"); });
  AsyncRuntime runtime{1, 1};
  auto talk = nextcloud_talk_settings(settings_of({{"url", server.url("")}, {"username", "quonbot"}}));
  ASSERT_TRUE(talk.ok());
  const std::string reply = std::string(64000, 'a') + std::string(6000, 'b');
  ASSERT_EQ(error_of(run_on(runtime, nextcloud_talk_send(*talk, "room1", reply))), "");
  ASSERT_EQ(error_of(run_on(runtime, nextcloud_talk_send(*talk, "room1", ""))), "");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(json::parse(seen[0].body), json({{"message", std::string(32000, 'a')}}));
  EXPECT_EQ(json::parse(seen[2].body), json({{"message", std::string(6000, 'b')}}));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/ocs/v2.php/apps/spreed/api/v1/chat/room1");
  EXPECT_EQ(seen[0].header("authorization"), "Basic cXVvbmJvdDphcHAtcHc=");
  EXPECT_EQ(seen[0].header("OCS-APIRequest"), "true");

  for (const std::string& token : std::vector<std::string>{"", "room/1", "../x", std::string(65, 'a')}) {
    auto refused = run_on(runtime, nextcloud_talk_send(*talk, token, "hi"));
    EXPECT_EQ(error_of(refused), "Nextcloud Talk conversation token was invalid.") << token;
    EXPECT_TRUE(!refused && refused.error().refused_for_good()) << token;
  }
  status = 403;
  auto refused = run_on(runtime, nextcloud_talk_send(*talk, "room1", reply));
  EXPECT_EQ(error_of(refused), "Nextcloud Talk refused the reply (HTTP 403).");
  EXPECT_TRUE(!refused && refused.error().refused_for_good());
  EXPECT_EQ(server.requests().size(), 4u) << "the first refusal stops the send";
  status = 503;
  auto busy = run_on(runtime, nextcloud_talk_send(*talk, "room1", "hi"));
  EXPECT_EQ(error_of(busy), "Nextcloud Talk refused the reply (HTTP 503).");
  EXPECT_FALSE(!busy && busy.error().refused_for_good()) << "a server in trouble passes";
  runtime.shutdown(std::chrono::seconds(5));
}

class NextcloudCheck : public ::testing::Test {
 protected:
  NextcloudCheck() { EXPECT_TRUE(add_nextcloud_talk_channel(state).ok()); }
  ~NextcloudCheck() override { runtime.shutdown(std::chrono::seconds(5)); }
  std::string check(ChannelSettings settings) {
    return error_of(run_on(runtime, check_channel_settings(state.probes, std::move(settings))));
  }
  AsyncRuntime runtime{1, 1};
  ChannelsState state{&runtime};
};

TEST_F(NextcloudCheck, TheBotSignsInAndItsConversationsAreListed) {
  int user_status = 200, rooms_status = 200;
  std::string user_body = R"({"ocs":{"meta":{"status":"ok"},"data":{"id":"quonbot"}}})";
  std::string rooms_body = R"({"ocs":{"data":[]}})";
  test::RawHttpServer server([&](const test::RawRequest& r) {
    const auto reply = [](int status, std::string body) {
      return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
    };
    if (r.target == "/ocs/v2.php/cloud/user?format=json") return reply(user_status, user_body);
    if (r.target == "/ocs/v2.php/apps/spreed/api/v4/room") return reply(rooms_status, rooms_body);
    return reply(404, "{}");
  });
  const std::string base = server.url("");
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const struct {
    int user_status;
    std::string user_body;
    int rooms_status;
    std::string rooms_body;
    std::string expected;
  } cases[] = {
      {200, user_body, 200, rooms_body, ""},
      {401, user_body, 200, rooms_body, "Nextcloud rejected this username or app password."},
      {403, user_body, 200, rooms_body, "Nextcloud rejected this username or app password."},
      {302, user_body, 200, rooms_body, "Nextcloud answered the sign-in check with HTTP 302. Check the Server URL."},
      {200, "<html>login</html>", 200, rooms_body, "This address did not answer like a Nextcloud server."},
      {200, R"({"ocs":{"data":{"id":""}}})", 200, rooms_body, "Nextcloud did not return the bot user."},
      {200, user_body, 404, rooms_body, "Nextcloud Talk is not installed on this server."},
      {200, user_body, 500, rooms_body, "Nextcloud Talk answered the conversation list with HTTP 500."},
      {200, user_body, 200, "not json", "Nextcloud Talk returned invalid JSON."},
      // Answers nested too deeply to read are answers that could not be read.
      {200, R"({"ocs":{"data":{"id":"quonbot"}},"x":)" + deep + "}", 200, rooms_body,
       "This address did not answer like a Nextcloud server."},
      {200, user_body, 200, R"({"ocs":{"data":[]},"x":)" + deep + "}", "Nextcloud Talk returned invalid JSON."},
  };
  for (const auto& tc : cases) {
    user_status = tc.user_status;
    user_body = tc.user_body;
    rooms_status = tc.rooms_status;
    rooms_body = tc.rooms_body;
    EXPECT_EQ(check(settings_of({{"url", base + "/index.php/"}, {"username", "quonbot"}})), tc.expected)
        << tc.user_status << " " << tc.rooms_status;
  }
  const auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Basic cXVvbmJvdDphcHAtcHc=");
  EXPECT_EQ(seen[0].header("OCS-APIRequest"), "true");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].target, "/ocs/v2.php/apps/spreed/api/v4/room");

  const int closed = test::free_loopback_port();
  EXPECT_EQ(check(settings_of({{"url", "http://127.0.0.1:" + std::to_string(closed)}, {"username", "quonbot"}})),
            "Could not reach this Nextcloud server.");
  EXPECT_EQ(check(settings_of({{"username", "quonbot"}})), "Enter the Server URL.");
}

// The session against the scripted server. The 30-second refresh waits for real (a test
// ends long before it); each back-off is counted and switches the connection off, so the
// runner ends at its next pass.
class NextcloudRunTest : public test_support::ChannelFixture {
 protected:
  NextcloudRunTest() {
    now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    allow("users/ana", "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "app_password", "app-pw").ok());
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      if (wait > std::chrono::seconds(16) && wait <= kNextcloudRefreshEvery) {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
      }
      ++sleeps;
      auto off = [this] { disable_connection(); };
      co_await run_blocking_on(state.runtime(), std::move(off));
    };
  }
  void start(const test::NextcloudPeer& peer, OrderedJson config = OrderedJson::object(),
             OrderedJson stored = nullptr) {
    if (!config.contains("url")) config["url"] = peer.base_url() + "/index.php";
    config["username"] = "quonbot";
    connection("nextcloud-talk", config.dump());
    if (!stored.is_null()) {
      ASSERT_TRUE(save_connection_state(state.store, kConn, stored).ok());
    }
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "nextcloud-talk",
                          .connection_id = std::string(kConn), .generation = 1};
    running = asio::co_spawn(runtime.executor(), framed_runner(nextcloud_talk_frame(), run_nextcloud_talk)(context),
                             asio::use_future);
  }
  bool ended() { return running.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void disable_connection() {
    auto db = state.store.open();
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }
  OrderedJson stored_state() { return load_connection_state(state.store, kConn).value_or(OrderedJson()); }
  // The stored last id of a conversation; -1 when none.
  std::int64_t room_id(std::string_view token) {
    const OrderedJson s = stored_state();
    const OrderedJson::json_pointer at("/rooms/" + std::string(token));
    return s.is_object() && s.contains(at) && s.at(at).is_number_integer() ? s.at(at).get<std::int64_t>() : -1;
  }
  std::vector<std::string> turn_texts() {
    std::vector<std::string> out;
    for (const auto& t : turns_seen()) out.push_back(t.text);
    return out;
  }
  static std::string poll_of(std::string_view token) {
    return fmt::format("/ocs/v2.php/apps/spreed/api/v1/chat/{}?lookIntoFuture=1", token);
  }
  static std::string history_of(std::string_view token) {
    return fmt::format("/ocs/v2.php/apps/spreed/api/v1/chat/{}?lookIntoFuture=0&limit=50&setReadMarker=0", token);
  }

  std::atomic<int> sleeps{0};
  std::future<void> running;
};

TEST_F(NextcloudRunTest, AFirstStartAnswersOnlyWhatArrivesAfterItAndOnlyMessagesMeantForTheCompanion) {
  test::NextcloudPeer peer;
  peer.add_room("dm1", 1);
  peer.add_room("team1", 2);
  peer.add_room("notices", 2, 1);  // read-only
  peer.add_room("bad-token", 1);
  const std::int64_t old_id = peer.post("dm1", "users/ana", "an old question", {}, 1000);
  start(peer);
  ASSERT_TRUE(peer.wait_for(poll_of("dm1"), 1));
  ASSERT_TRUE(peer.wait_for(poll_of("team1"), 1));
  EXPECT_EQ(peer.count(history_of("dm1")), 1u);
  EXPECT_EQ(peer.count(history_of("notices")) + peer.count(poll_of("notices")), 0u);
  EXPECT_EQ(peer.count("/ocs/v2.php/apps/spreed/api/v1/chat/bad-token"), 0u);
  const OrderedJson first = stored_state();
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["since"], now_ms.load() / 1000);
  EXPECT_EQ(room_id("dm1"), old_id);
  EXPECT_TRUE(test::eventually([&] { return status_of() == "Connected"; }));

  const json bot_mention{{"mention-user1", {{"type", "user"}, {"id", "quonbot"}, {"name", "Quon bot"}}}};
  peer.post("team1", "users/ana", "no mention here");
  peer.post("team1", "users/ana", "{mention-user1}  what's\nup?", bot_mention);
  peer.post("dm1", "users/ana", "joined", {}, std::nullopt, "system");
  peer.post("dm1", "bots/other", "from another kind of actor");
  peer.post("dm1", "users/ana", "Hello\n\nQuon");
  ASSERT_TRUE(peer.wait_for_posts(2));
  // The bot's own replies come back in the next polls and are recorded without a turn.
  const std::size_t polls = peer.count(poll_of("dm1"));
  ASSERT_TRUE(peer.wait_for(poll_of("dm1"), polls + 2));
  EXPECT_GT(room_id("dm1"), old_id + 3);
  std::vector<std::string> texts = turn_texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello Quon", "what's up?"}));
  const auto posts = peer.posted();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) EXPECT_EQ(p.message, "Hello from Quon.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_NE(log_text().find("Nextcloud Talk connected"), std::string::npos);

  peer.fail_polls("dm1", 500);
  ASSERT_TRUE(ended());
  EXPECT_EQ(status_of(), "Nextcloud Talk refused the chat poll (HTTP 500).");
  EXPECT_EQ(sleeps.load(), 1);
  EXPECT_NE(log_text().find("Nextcloud Talk channel unavailable: Nextcloud Talk refused the chat poll (HTTP 500)."),
            std::string::npos);
}

TEST_F(NextcloudRunTest, ARestartResumesAKnownConversationFromItsStoredIdAndSendsAStoredReplyAgain) {
  test::NextcloudPeer peer;
  peer.add_room("dm1", 1);
  const std::int64_t seen = peer.post("dm1", "users/ana", "answered before the restart");
  const std::int64_t waiting = peer.post("dm1", "users/ana", "sent while Quonvelli was off");
  const std::int64_t stored = peer.post("dm1", "users/ana", "answered, but the reply never left");
  ASSERT_TRUE(outbox_put(state.store, kConn, fmt::format("dm1/{}", stored), "dm1", "The stored reply.").ok());
  start(peer, OrderedJson::object(), OrderedJson{{"since", now_ms.load() / 1000 - 600}, {"rooms", {{"dm1", seen}}}});
  ASSERT_TRUE(peer.wait_for_posts(2));
  EXPECT_EQ(peer.count(history_of("dm1")), 0u);
  EXPECT_EQ(turn_texts(), (std::vector<std::string>{"sent while Quonvelli was off"}));
  const auto posts = peer.posted();
  EXPECT_EQ(posts[0].message, "Hello from Quon.");
  EXPECT_EQ(posts[1].message, "The stored reply.");
  ASSERT_TRUE(test::eventually([&] { return room_id("dm1") > stored; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  (void)waiting;

  peer.fail_polls("dm1", 404);
  ASSERT_TRUE(test::eventually([&] { return room_id("dm1") == -1; })) << stored_state().dump();
  disable_connection();
}

TEST_F(NextcloudRunTest, ATurnThatFailsIsAnsweredWithTheApologyAndShown) {
  test::NextcloudPeer peer;
  peer.add_room("dm1", 1);
  turn_starts_fail = true;
  start(peer);
  ASSERT_TRUE(peer.wait_for(poll_of("dm1"), 1));
  peer.post("dm1", "users/ana", "Hello");
  ASSERT_TRUE(peer.wait_for_posts(1));
  EXPECT_EQ(peer.posted()[0].message, "The companion could not complete that request. Please try again.");
  EXPECT_EQ(status_of(), "A message failed; see log");
  EXPECT_NE(log_text().find("Nextcloud Talk channel turn failed: "), std::string::npos);
  peer.fail_polls("dm1", 500);
  ASSERT_TRUE(ended());
}

TEST_F(NextcloudRunTest, OnlyARefusedSignInAndMissingSettingsStopTheRunnerWhateverTheirWords) {
  const struct {
    const char* name;
    std::optional<std::pair<int, std::string>> whoami;
    OrderedJson config;
    bool password = true;
    std::string status;
    int sleeps;
  } cases[] = {
      {"a refused sign-in", std::pair{401, std::string("{}")}, OrderedJson::object(), true,
       "Nextcloud rejected this username or app password.", 0},
      {"a missing address", std::nullopt, {{"url", ""}}, true, "Enter the Server URL.", 0},
      {"no app password", std::nullopt, OrderedJson::object(), false, "Needs setup", 0},
      {"an answer that is not Nextcloud's", std::pair{200, std::string("<html>")}, OrderedJson::object(), true,
       "This address did not answer like a Nextcloud server.", 1},
      {"no bot user", std::pair{200, std::string(R"({"ocs":{"data":{}}})")}, OrderedJson::object(), true,
       "Nextcloud did not return the bot user.", 1},
      {"a server error", std::pair{500, std::string("{}")}, OrderedJson::object(), true,
       "Nextcloud answered the sign-in check with HTTP 500. Check the Server URL.", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sleeps = 0;
    test::NextcloudPeer peer;
    if (tc.whoami) peer.set_whoami(tc.whoami->first, tc.whoami->second);
    if (!tc.password) {
      ASSERT_TRUE(delete_channel_secret(state.credentials(), kConn, "app_password").ok());
    }
    start(peer, tc.config);
    ASSERT_TRUE(ended());
    EXPECT_EQ(status_of(), tc.status);
    EXPECT_EQ(sleeps.load(), tc.sleeps);
    ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "app_password", "app-pw").ok());
  }
}

TEST_F(NextcloudRunTest, AtMostFiftyConversationsArePolled) {
  test::NextcloudPeer peer;
  for (int i = 0; i < 51; ++i) peer.add_room(fmt::format("room{}", i), 1);
  start(peer);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(peer.wait_for(poll_of(fmt::format("room{}", i)), 1)) << i;
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Connected"; }));
  EXPECT_EQ(peer.count("/ocs/v2.php/apps/spreed/api/v1/chat/room50"), 0u);
  peer.fail_polls("room0", 500);
  ASSERT_TRUE(ended());
}

TEST_F(NextcloudRunTest, ASessionThatListedItsConversationsWaitsTwoSecondsAgain) {
  test::NextcloudPeer peer;
  peer.add_room("dm1", 1);
  peer.fail_polls("dm1", 500);
  peer.set_whoami(500, "{}");
  std::mutex waits_mu;
  std::vector<std::chrono::milliseconds> waits;
  scripted_time.on_sleep = [&](std::chrono::milliseconds wait) -> Task<void> {
    if (wait > std::chrono::seconds(16)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    std::size_t seen = 0;
    {
      std::lock_guard lock(waits_mu);
      waits.push_back(wait);
      seen = waits.size();
    }
    // Two failed sign-ins, then one session that gets as far as its conversations.
    if (seen == 2) peer.set_whoami(200, R"({"ocs":{"data":{"id":"quonbot"}}})");
    if (seen != 3) co_return;
    auto off = [this] { disable_connection(); };
    co_await run_blocking_on(state.runtime(), std::move(off));
  };
  start(peer);
  ASSERT_TRUE(ended());
  std::lock_guard lock(waits_mu);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                           std::chrono::seconds(2)}));
}

TEST_F(NextcloudRunTest, ARefusedPollEndsTheSessionAndTheNextOneSignsInAgain) {
  test::NextcloudPeer peer;
  peer.add_room("dm1", 1);
  peer.fail_polls("dm1", 401);
  start(peer);
  ASSERT_TRUE(ended());
  EXPECT_EQ(status_of(), "Nextcloud refused the chat poll. Checking the sign-in again.");
  EXPECT_EQ(sleeps.load(), 1);
}

TEST_F(NextcloudRunTest, TextsForAConversationFromElsewhereArePostedThere) {
  ASSERT_TRUE(add_nextcloud_talk_channel(state).ok());
  test::NextcloudPeer peer;
  peer.add_room("dm1", 1);
  connection("nextcloud-talk", OrderedJson{{"url", peer.base_url()}, {"username", "quonbot"}}.dump());
  EXPECT_EQ(error_of(run_on(runtime, send_channel_message(state, std::string(kConn), "dm1", "Your report is ready."))), "");
  EXPECT_EQ(error_of(run_on(runtime, send_channel_message(state, std::string(kConn), "dm1/../x", "x"))),
            "Nextcloud Talk conversation token was invalid.");
  const auto posts = peer.posted();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].token, "dm1");
  EXPECT_EQ(posts[0].message, "Your report is ready.");
}

}  // namespace
}  // namespace qv::channels
