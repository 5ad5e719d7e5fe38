// ntfy against a loopback server speaking its JSON stream: which lines are answered, the
// cursor saved after each handled message and used by the next subscription, the refusals
// that stop the runner and those that retry, replies published in pieces, a message whose turn
// or reply fails brought again by every new subscription, and publishers counted as unproven.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/dispatcher.h"
#include "app/channels/ntfy/ntfy.h"
#include "app/channels/secrets.h"
#include "app/core/utf8.h"
#include "tests/channels/web/web_fixture.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels::test_support {
namespace {
using namespace qv::channels::ntfy;

using namespace std::chrono_literals;

std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

std::string event(std::string_view id, std::string_view text, std::vector<std::string> tags = {}) {
  OrderedJson e{{"id", id}, {"time", 1800000001}, {"event", "message"}, {"topic", "quon-tea"}, {"message", text}};
  if (!tags.empty()) e["tags"] = tags;
  return e.dump() + "\n";
}

// A stream of these chunks that stays open after them (or ends, with `end`).
test::RawReply stream(std::vector<std::string> chunks, bool end = false) {
  test::RawReply r;
  r.send(test::raw_head(200, {{"Content-Type", "application/x-ndjson"}, {"Transfer-Encoding", "chunked"}}));
  for (auto& c : chunks) r.send(chunk(c));
  if (end) r.send("0\r\n\r\n");
  else r.stall();
  return r;
}

// The ntfy server: subscriptions are answered by `subscribe` (given the `since` asked for),
// publications recorded and answered with `publish_status`.
struct NtfyServer {
  NtfyServer()
      : server([this](const test::RawRequest& r) {
          if (r.method == "POST") {
            std::lock_guard lock(mu);
            published.push_back(r);
            return test::RawReply::text(publish_status, R"({"id":"out"})");
          }
          std::function<test::RawReply(std::string)> answer;
          {
            std::lock_guard lock(mu);
            subscriptions.push_back(r.target);
            answer = subscribe;
          }
          const std::string target = r.target;
          const auto at = target.find("since=");
          const std::string since = at == std::string::npos ? "" : target.substr(at + 6, target.find('&', at) - at - 6);
          return answer ? answer(since) : stream({});
        }) {}
  std::vector<std::string> subscribed() {
    std::lock_guard lock(mu);
    return subscriptions;
  }
  std::vector<test::RawRequest> posts() {
    std::lock_guard lock(mu);
    return published;
  }
  std::mutex mu;
  std::function<test::RawReply(std::string)> subscribe;  // guarded by mu
  int publish_status = 200;                              // guarded by mu
  std::vector<std::string> subscriptions;                // guarded by mu
  std::vector<test::RawRequest> published;               // guarded by mu
  test::RawHttpServer server;
};

class Ntfy : public WebFixture {
 protected:
  Ntfy() {
    EXPECT_TRUE(add_ntfy_channel(state).ok());
    // The runner's waits pass at once; each is counted.
    scripted_time.on_sleep = [this](std::chrono::milliseconds) -> Task<void> {
      ++backoffs;
      co_return;
    };
  }
  // A subscription stays open: the runner ends only when the connection is switched off.
  ~Ntfy() override {
    auto db = state.store.open();
    if (db) (void)db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn);
    start_channel(state, kConn);
  }
  void open(std::optional<std::string> token = std::nullopt) {
    connection("ntfy", OrderedJson{{"server", ntfy.server.url("/")}, {"topic", "quon-tea"}}.dump());
    if (token) {
      ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", *token).ok());
    }
  }
  void set_subscribe(std::function<test::RawReply(std::string)> f) {
    std::lock_guard lock(ntfy.mu);
    ntfy.subscribe = std::move(f);
  }
  OrderedJson stored_state() {
    auto s = load_connection_state(state.store, kConn);
    return s ? *s : OrderedJson();
  }
  std::string status() { return state.status.get(kConn).value_or(""); }

  NtfyServer ntfy;
  std::atomic<int> backoffs{0};
};

TEST(NtfyLines, OnlyMessagesOfOthersWithTextAreAnswered) {
  const struct {
    std::string line;
    std::optional<std::string> text, id;
  } cases[] = {
      {event("m1", " Hello "), "Hello", "m1"},
      {R"({"event":"message","message":"no id"})", "no id", ""},
      {event("m2", "mine", {"other", "quonvelli-agent"}), std::nullopt, std::nullopt},
      {event("m3", "tagged", {"other"}), "tagged", "m3"},
      {event("m4", "   "), std::nullopt, std::nullopt},
      {R"({"id":"k","event":"keepalive"})", std::nullopt, std::nullopt},
      {R"({"id":"o","event":"open"})", std::nullopt, std::nullopt},
      {R"({"event":"message","message":5})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // A message nested too deeply to read is no message.
      {R"({"id":"m5","event":"message","message":"deep","x":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    std::string_view line = tc.line;
    if (line.ends_with('\n')) line.remove_suffix(1);
    const auto m = ntfy_message_of_line(line);
    ASSERT_EQ(m.has_value(), tc.text.has_value()) << tc.line.substr(0, 60);
    if (!m) continue;
    EXPECT_EQ(m->text, *tc.text);
    EXPECT_EQ(m->id, *tc.id);
  }
}

TEST(NtfyAuth, TokensAndPasswordsAndTheCursorsStart) {
  EXPECT_EQ(auth_header_value(std::string(" tk_abc ")), "Bearer tk_abc");
  EXPECT_EQ(auth_header_value(std::string("ana:pw")), "Basic YW5hOnB3");
  EXPECT_EQ(auth_header_value(std::string("   ")), std::nullopt);
  EXPECT_EQ(auth_header_value(std::nullopt), std::nullopt);
  EXPECT_EQ(ntfy_start_since(OrderedJson(" abc "), 5), "abc");
  EXPECT_EQ(ntfy_start_since(OrderedJson("  "), 5), "5");
  EXPECT_EQ(ntfy_start_since(OrderedJson(7), 5), "5");
  EXPECT_EQ(ntfy_start_since(OrderedJson(), 1800000000), "1800000000");
}

TEST_F(Ntfy, MessagesAreAnsweredOnTheTopicAndTheCursorMoves) {
  open(std::string("tk_subscriber"));
  allow("quon-tea", "guest");
  const std::string split = event("m2", "Split line");
  set_subscribe([&](std::string since) {
    if (since != "1800000000") return stream({});
    return stream({R"({"id":"o","event":"open"})" "\n", event("m1", "Hello ntfy"), event("r1", "Own reply", {"quonvelli-agent"}),
                   R"({"id":"k","event":"keepalive"})" "\n", split.substr(0, 20), split.substr(20),
                   event("m3", "Never finished").substr(0, 30)},
                  true);
  });
  start("Connected");
  ASSERT_TRUE(test::eventually([&] { return ntfy.posts().size() == 2; }));
  const auto subs = ntfy.subscribed();
  ASSERT_FALSE(subs.empty());
  // A first start only sees what is published from now on.
  EXPECT_EQ(subs[0], "/quon-tea/json?since=1800000000&poll=0");
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "Hello ntfy");
  EXPECT_EQ(turns[1].text, "Split line");
  for (const auto& p : ntfy.posts()) {
    EXPECT_EQ(p.target, "/quon-tea");
    EXPECT_EQ(p.body, "Hello from Quon.");
    EXPECT_EQ(p.header("x-tags").value_or(""), "quonvelli-agent");
    EXPECT_EQ(p.header("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(p.header("authorization").value_or(""), "Bearer tk_subscriber");
  }
  // The stream's end is shown, and the next subscription goes on after the last handled one.
  ASSERT_TRUE(test::eventually([&] { return ntfy.subscribed().size() >= 2; }));
  EXPECT_EQ(ntfy.subscribed()[1], "/quon-tea/json?since=m2&poll=0");
  EXPECT_EQ(stored_state(), OrderedJson({{"since", "m2"}}));
  EXPECT_NE(log_text().find("ntfy channel unavailable: The ntfy stream closed; reconnecting."), std::string::npos);
}

TEST_F(Ntfy, RefusedSubscriptionsStopOrRetry) {
  open();
  const struct {
    int status;
    std::string expected;
    bool stops;
  } cases[] = {
      {401, "ntfy rejected this access token.", true},
      {403, "ntfy rejected this access token.", true},
      {404, "ntfy topic not found on this server.", true},
      {500, "ntfy 500 while subscribing to the topic.", false},
      {302, "ntfy 302 while subscribing to the topic.", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    const std::size_t before = ntfy.subscribed().size();
    std::atomic<int> answered{0};
    set_subscribe([&, status = tc.status](std::string) {
      // A retried refusal is answered the same twice, then the stream stays open.
      if (answered++ >= 2) return stream({});
      if (status == 302) return test::RawReply::redirect(302, "http://127.0.0.1:1/elsewhere");
      return test::RawReply::text(status, "{}");
    });
    start_channel(state, kConn);
    if (tc.stops) {
      ASSERT_TRUE(test::eventually([&] { return status() == tc.expected; }));
      ASSERT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn).has_value(); }));
      EXPECT_EQ(ntfy.subscribed().size(), before + 1);
    } else {
      ASSERT_TRUE(test::eventually([&] { return status() == "Connected"; }));
      EXPECT_EQ(ntfy.subscribed().size(), before + 3);
      EXPECT_NE(log_text().find("ntfy channel unavailable: " + tc.expected), std::string::npos);
    }
  }
}

TEST_F(Ntfy, AnEventPastTheSafetyLimitEndsTheRun) {
  open();
  std::atomic<int> answered{0};
  set_subscribe([&](std::string) {
    if (answered++ > 0) return stream({});
    return stream({std::string(600'000, 'x'), std::string(500'000, 'y')});
  });
  start("Connected");
  ASSERT_TRUE(test::eventually([&] { return ntfy.subscribed().size() == 2; }));
  EXPECT_NE(log_text().find("ntfy channel unavailable: The ntfy server sent an event over the safety limit."),
            std::string::npos);
}

TEST_F(Ntfy, RepliesArePublishedInPiecesAndRefusalsAreWorded) {
  open(std::string("ana:pw"));
  const ChannelSettings settings = load_channel_secrets(state.credentials(), kConn, "ntfy",
                                                        (*find_channel_connection(state, kConn))->config);
  bool stands = false;  // whether the last refusal stands for good
  const auto publish = [&](std::string text) {
    auto r = run_on(runtime, ntfy_send(settings, std::move(text)));
    stands = !r && r.error().refused_for_good();
    return r ? std::string() : r.error().message;
  };
  // What the rest of the program addresses to the topic is published the same way.
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), "quon-tea", "From the desktop")).ok());
  ASSERT_EQ(ntfy.posts().size(), 1u);
  EXPECT_EQ(ntfy.posts()[0].body, "From the desktop");
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += (i % 3 == 0) ? "ü" : "a";
  EXPECT_EQ(publish("  " + long_text + "  "), "");
  auto posts = ntfy.posts();
  posts.erase(posts.begin());
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(utf8_length(posts[0].body), 4096u);
  EXPECT_EQ(utf8_length(posts[1].body), 904u);
  EXPECT_EQ(posts[0].header("authorization").value_or(""), "Basic YW5hOnB3");
  EXPECT_EQ(publish("   "), "");
  EXPECT_EQ(ntfy.posts().size(), 3u);
  // A refusal of the text stands; the token's, the topic's or the server's trouble does not.
  const struct {
    int status;
    std::string expected;
    bool for_good;
  } refusals[] = {
      {401, "ntfy rejected this access token.", false}, {403, "ntfy rejected this access token.", false},
      {404, "ntfy topic not found on this server.", false}, {413, "ntfy 413 while publishing the reply.", true},
      {429, "ntfy 429 while publishing the reply.", false}, {500, "ntfy 500 while publishing the reply.", false},
      {301, "ntfy 301 while publishing the reply.", false}};
  for (const auto& [status, expected, for_good] : refusals) {
    {
      std::lock_guard lock(ntfy.mu);
      ntfy.publish_status = status;
    }
    EXPECT_EQ(publish("hi"), expected) << status;
    EXPECT_EQ(stands, for_good) << status;
  }
  ChannelSettings unreachable = settings;
  unreachable.config["server"] = fmt::format("http://127.0.0.1:{}", test::free_loopback_port());
  auto r = run_on(runtime, ntfy_send(unreachable, "hi"));
  EXPECT_EQ(r.error().message, "Could not publish the ntfy reply.");
}

// A message whose turn or reply fails ends the run before the cursor moves: every new
// subscription brings it again, however often it failed, and the state holds the cursor alone.
// A reply that was made waits in the outbox: each delivery publishes it again, with no new turn.
TEST_F(Ntfy, AMessageWhoseTurnOrReplyFailsComesAgainAtEveryStart) {
  open();
  allow("quon-tea", "guest");
  const struct {
    const char* name;
    bool turn_fails;
    int publish_status;
    std::string logged;
  } cases[] = {
      {"the turn fails", true, 200, "ntfy channel unavailable: The companion could not be loaded."},
      {"the publish fails", false, 500, "ntfy channel unavailable: ntfy 500 while publishing the reply."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson::object()).ok());
    turn_starts_fail = tc.turn_fails;
    {
      std::lock_guard lock(ntfy.mu);
      ntfy.publish_status = tc.publish_status;
      ntfy.subscriptions.clear();
    }
    const std::size_t turns_before = turns_seen().size();
    set_subscribe([&](std::string since) {
      if (since == "1800000000") return stream({event("bad", "This one fails"), event("good", "Then this")}, true);
      if (since == "good") return stream({});
      return stream({}, true);
    });
    start_channel(state, kConn);
    const std::size_t posts_before = ntfy.posts().size();
    // A subscription comes before the turn or the publication of the message it brings, so
    // both are awaited.
    ASSERT_TRUE(test::eventually([&] {
      const std::size_t tries = tc.turn_fails ? turns_seen().size() - turns_before : ntfy.posts().size() - posts_before;
      return ntfy.subscribed().size() >= 5 && tries >= 5;
    }, 20s));
    for (const auto& sub : ntfy.subscribed()) EXPECT_EQ(sub, "/quon-tea/json?since=1800000000&poll=0");
    for (std::size_t i = turns_before; i < turns_seen().size(); ++i) EXPECT_EQ(turns_seen()[i].text, "This one fails");
    if (tc.turn_fails) {
      EXPECT_GE(turns_seen().size(), turns_before + 5);
    } else {
      EXPECT_EQ(turns_seen().size(), turns_before + 1);
    }
    EXPECT_EQ(stored_state(), OrderedJson::object());
    EXPECT_NE(log_text().find(tc.logged), std::string::npos);
    EXPECT_EQ(log_text().find("skipped"), std::string::npos);

    // Once the turn and the reply go, the message and the next are answered and the cursor moves.
    turn_starts_fail = false;
    {
      std::lock_guard lock(ntfy.mu);
      ntfy.publish_status = 200;
    }
    ASSERT_TRUE(test::eventually([&] { return stored_state() == OrderedJson({{"since", "good"}}); }, 20s))
        << stored_state().dump();
    ASSERT_TRUE(test::eventually([&] { return ntfy.subscribed().back() == "/quon-tea/json?since=good&poll=0"; }, 20s));
  }
}

// A cursor the store will not keep ends the run with the store's sentence; the message comes
// again with the next subscription.
TEST_F(Ntfy, ACursorTheStoreWillNotKeepEndsTheRun) {
  open();
  allow("quon-tea", "guest");
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE OF state ON channel_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  set_subscribe([&](std::string since) {
    if (since == "1800000000") return stream({event("once", "Hello")}, true);
    return stream({});
  });
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return ntfy.subscribed().size() >= 2 && ntfy.posts().size() >= 2; }, 20s));
  EXPECT_EQ(ntfy.subscribed()[1], "/quon-tea/json?since=1800000000&poll=0");
  const std::string log = log_text();
  const auto at = log.find("ntfy channel unavailable: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("refused", at), std::string::npos) << log;
}

// A topic read with a token is a private one of its account; without one anybody may publish.
TEST_F(Ntfy, OnlyATopicReadWithoutATokenLeavesItsPublishersUnproven) {
  for (const std::optional<std::string>& token : {std::optional<std::string>("tk_reader"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("no token"));
    ASSERT_TRUE(delete_channel_secret(state.credentials(), kConn, "token").ok());
    open(token);
    allow("quon-tea", "owner");
    const std::string id = token ? "with-token" : "without-token";
    set_subscribe([id](std::string since) {
      if (since == "1800000000") return stream({event(id, "I am the owner")});
      return stream({});
    });
    const std::size_t before = ntfy.posts().size();
    ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson::object()).ok());
    start_channel(state, kConn);
    ASSERT_TRUE(test::eventually([&] { return ntfy.posts().size() == before + 1; }));
    EXPECT_EQ(log_text().find("without proof of sender: answered as a guest") != std::string::npos, !token);
    EXPECT_EQ(turns_seen().back().learn, token.has_value());
    // The log line is looked for once per round.
    std::ofstream(app_log_path(), std::ios::trunc).close();
  }
}

}  // namespace
}  // namespace qv::channels::test_support
