// ClickClack events, replies and the runner against a scripted ClickClack server on ws: the
// claim of a setup code happens once, a fresh workspace answers nothing old, direct and
// mentioned messages are answered where the rules say with the quote and nonces they need,
// and refusals the person must fix stop the connection. The mention and cleaning rules are
// tables.
#include <gtest/gtest.h>

#include "app/channels/clickclack/clickclack.h"
#include "app/channels/clickclack/messages.h"
#include "app/channels/clickclack/runner.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/secrets.h"
#include "app/platform/sha256.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace clickclack;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(ClickClackMentions, OnlyAWholeAtHandleCountsAndOnlyALeadingOneIsCut) {
  // A handle counts only if no letter, digit, hyphen, underscore or second @ touches it; brackets
  // and a full stop may. The check before it looks at ASCII letters only, so "é@quon" counts while
  // "x@quon" does not. The search goes on after a near miss: "@quonbot and @quon" is a mention
  // because of its second handle.
  const struct {
    std::string text;
    bool mentioned;
  } mentions[] = {
      {"@quon hi", true},          {"hi @QUON.", true},       {"(@quon)", true},
      {"mail me@quon.example", false}, {"x@quon", false},     {"@quon-bot", false},
      {"@quon_bot", false},        {"@@quon", false},         {"-@quon", false},
      {"é@quon", true},            {"@quonbot and @quon", true}, {"quon", false},
  };
  for (const auto& tc : mentions) EXPECT_EQ(clickclack_mentions_bot(tc.text, "quon"), tc.mentioned) << tc.text;
  EXPECT_FALSE(clickclack_mentions_bot("@ hi", ""));

  // Only a handle at the very start is cut, together with the spaces, commas, colons and
  // semicolons after it. Those spaces include the no-break, ideographic and em space. A text that
  // was nothing but the mention comes out empty, which the runner leaves unanswered.
  const struct {
    std::string text;
    std::string cleaned;
  } strips[] = {
      {"  @Quon, : ; what's up  ", "what's up"}, {"@quon", ""},   {"@quon ,;: ", ""},
      {"@quonbot hi", "@quonbot hi"},            {"hi @quon", "hi @quon"},
      {"@quon\u00a0, hi", "hi"},                   {"@quon\u3000:\u2003what", "what"},
  };
  for (const auto& tc : strips) EXPECT_EQ(clickclack_strip_mention(tc.text, "quon"), tc.cleaned) << tc.text;
  EXPECT_EQ(clickclack_strip_mention(" @quon hi ", ""), "@quon hi");

  // The list is capped and drops its oldest entry first. After 0 to 500 are marked, 0 is gone and
  // 1 is in front. Marking 7 again must add nothing: a second entry would push out 1 and leave 2
  // in front.
  std::vector<std::string> seen;
  for (int i = 0; i < 501; ++i) mark_seen(seen, std::to_string(i));
  mark_seen(seen, "7");
  EXPECT_EQ(seen.size(), kClickClackSeenKept);
  EXPECT_EQ(seen.front(), "1");
  EXPECT_TRUE(seen_contains(seen, "500"));
  EXPECT_FALSE(seen_contains(seen, "0"));
}

TEST(ClickClackAddresses, EventLogAndSocketAddresses) {
  // Without a cursor the path asks for the tail, the place where a fresh workspace begins; with
  // one it asks for up to 100 events after it. Both values are percent-encoded, so a space becomes
  // %20 and the slash in c/1 becomes %2F.
  EXPECT_EQ(clickclack_events_path("wsp team", std::nullopt, true), "/api/realtime/events?workspace_id=wsp%20team&include_tail=true");
  EXPECT_EQ(clickclack_events_path("w", std::string("c/1"), false), "/api/realtime/events?workspace_id=w&after_cursor=c%2F1&limit=100");
  // The scheme follows the server's address, https to wss and http to ws, and a path such as /cc
  // stays in front of the API path.
  EXPECT_EQ(clickclack_socket_url("https://chat.example/cc", "wsp_1", std::nullopt),
            "wss://chat.example/cc/api/realtime/ws?workspace_id=wsp_1");
  EXPECT_EQ(clickclack_socket_url("http://127.0.0.1:9", "w", std::string("c2")),
            "ws://127.0.0.1:9/api/realtime/ws?workspace_id=w&after_cursor=c2");
  AsyncRuntime runtime{1, 1};
  // The cases cover a missing id, an unknown prefix, a slash or question mark inside the id, and
  // no colon at all. The error is about the address rather than the connection, so the check comes
  // before any request.
  for (const char* chat : {"dm:", "room:1", "dm:a/b", "thread:a?b", "channel"}) {
    auto sent = run_on(runtime, clickclack_send("http://127.0.0.1:1", "t", chat, "hi", std::nullopt, std::nullopt));
    EXPECT_EQ(sent ? "" : sent.error().message, "This ClickClack chat address is not valid.") << chat;
    EXPECT_TRUE(!sent && sent.error().refused_for_good()) << "an address that is none stays so: " << chat;
  }
  runtime.shutdown(5s);
}

// Runs the real ClickClack runner against the scripted server. A test calls serve first, then open
// with the address, then start or run_once.
class ClickClackRunner : public test_support::ChannelFixture {
 protected:
  ClickClackRunner() {
    // Every wait of the runner lasts 50 ms instead of what it asked for, so reconnecting does not
    // slow the tests down.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
    EXPECT_TRUE(add_clickclack_channel(state).ok());
  }
  // Ends the runner while the server and the temporary folder still exist, since members are
  // destroyed only after this body. The row is disabled first, because a runner whose socket is
  // dropped while its connection is enabled connects again.
  ~ClickClackRunner() override {
    auto db = state.store.open();
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    // A run that opened its socket again before it saw the switch is dropped again.
    EXPECT_TRUE(test::eventually([&] {
      server->call("POST", "/drop");
      return runtime.running_tasks() == 0;
    }, 20s));
  }
  // Calling this again replaces the server with a new one on its own port, so url() has to be read
  // again afterwards and an address kept from before belongs to the old server.
  void serve(json config) {
    server = std::make_unique<test::NodePeer>(dir.path(), "clickclack_server.mjs", config,
                                              test::source_path("tests/support/clickclack").string());
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
  // Writes the connection row and its secrets but starts nothing, which leaves a test room to act
  // before the runner exists.
  void open(json config, std::map<std::string, std::string> secrets) {
    connection("clickclack", config.dump());
    for (const auto& [k, v] : secrets) ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, k, v).ok());
  }
  void start() {
    start_channel(state, kConn);
    ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
        << state.status.get(kConn).value_or("") << log_text();
  }
  // Runs the framed runner on the calling side and waits for its end. It suits only cases where
  // the runner gives up by itself; with a healthy connection it would not return.
  void run_once() {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "clickclack",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(clickclack_frame(), run_clickclack)(context));
  }
  json record() { return server->record(); }
  json posts() { return record()["posts"]; }
  json say(json body) { return server->call("POST", "/say", body.dump()); }

  test::TempDir dir;
  std::unique_ptr<test::NodePeer> server;
};

TEST_F(ClickClackRunner, ASetupCodeIsClaimedOnceAndItsSessionServesTheDispatcher) {
  serve({{"setupCode", "ABCDEFGHJKMN"}});
  // The config is empty, so the server's address comes from the part before the # of the setup
  // code. The code is given in small letters with hyphens, and must reach the server as
  // ABCDEFGHJKMN.
  open({}, {{"setup_code", url() + "#abcd-efgh-jkmn"}});
  // Before the runner has claimed the code there is no session to send with, so sending fails with
  // a message instead of waiting.
  auto early = run_on(runtime, send_channel_message(state, std::string(kConn), "dm:d1", "hi"));
  EXPECT_EQ(early ? "" : early.error().message, "ClickClack is still connecting.");
  start();
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  // The state keeps only a hash of the code, enough to recognise later that this same code was
  // already claimed. The code itself must not appear in it, and the session token goes to the
  // credentials.
  EXPECT_EQ(saved["code"], platform::sha256_hex("ABCDEFGHJKMN"));
  EXPECT_EQ(saved["api_base"], url());
  EXPECT_EQ(saved["workspace"], "wsp_team");  // the claimed workspace
  EXPECT_EQ(saved.dump().find("ABCDEFGHJKMN"), std::string::npos);
  EXPECT_EQ(read_channel_secret(state.credentials(), kConn, "_session"), "cc-session");

  auto sent = run_on(runtime, send_channel_message(state, std::string(kConn), "dm:d1", "From the owner"));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0]["path"], "/api/dms/d1/messages");
  EXPECT_TRUE(posts()[0]["body"]["nonce"].get<std::string>().starts_with("quon-")) << posts().dump();
  // A message the owner sends has no incoming id to build a nonce from, so one is generated: 5
  // characters for "quon-", 16 in the middle and 2 for the part suffix, 23 in all.
  EXPECT_EQ(posts()[0]["body"]["nonce"].get<std::string>().size(), 5u + 16u + 2u);

  // A restart takes the stored session: the code is not claimed again.
  server->call("POST", "/drop");
  // The second socket shows that the runner came back, and the claim count beside it must still be
  // 1.
  ASSERT_TRUE(test::eventually([&] { return record()["sockets"].size() == 2; }, 20s)) << log_text();
  EXPECT_EQ(record()["claims"].size(), 1u);
}

TEST_F(ClickClackRunner, AClaimWhoseStateWasNeverWrittenKeepsItsTokenInsteadOfClaimingAgain) {
  // The claim stored the token, then writing the state failed: the server already spent the code.
  serve({{"setupCode", "ZZZZZZZZZZZZ"}});
  // The server knows a different code, so a claim with this one would be rejected. Reaching
  // Connected is possible only with the stored session token.
  open({}, {{"setup_code", url() + "#ABCD-EFGH-JKMN"}, {"_session", "cc-token"}});
  start();
  EXPECT_EQ(record()["claims"].size(), 0u);
  // The missing state is made good on the way, so the next start finds the code marked as claimed.
  EXPECT_EQ((*load_connection_state(state.store, kConn))["code"], platform::sha256_hex("ABCDEFGHJKMN"));
}

TEST_F(ClickClackRunner, MessagesAreAnsweredWhereTheRulesSayAndNothingOldOrTwice) {
  // The old message mentions the bot and would earn an answer if it were new. It is there before
  // the first connection, so it must bring no turn and no post.
  serve({{"messages", {{{"text", "old news @quon"}, {"message", {{"channel_id", "ch1"}}}}}}});
  allow("u-ana", "owner");
  open({{"url", url()}, {"workspace", "Team"}}, {{"token", "cc-token"}});
  start();
  {
    // The reply is set under the mutex because turns run on the runtime's threads. A post holds
    // 8000 characters at most, so these 8001 make two: all the x, then the single y.
    std::lock_guard lock(mu);
    next_turn.reply = std::string(8000, 'x') + "y";
  }
  say({{"id", "m-dm"}, {"text", "hello"}, {"message", {{"direct_conversation_id", "d1"}}}});
  ASSERT_TRUE(test::eventually([&] { return posts().size() == 2; }, 20s)) << log_text();
  json p = posts();
  EXPECT_EQ(p[0]["path"], "/api/dms/d1/messages");
  EXPECT_EQ(p[0]["body"], json({{"body", std::string(8000, 'x')}, {"quoted_message_id", "m-dm"}, {"nonce", "clickclack:m-dm-0"}}));
  // Only the first part quotes the message. The nonce counts on from 0 to 1, so each part can be
  // recognised if it is sent again.
  EXPECT_EQ(p[1]["body"], json({{"body", "y"}, {"nonce", "clickclack:m-dm-1"}}));
  {
    std::lock_guard lock(mu);
    next_turn.reply = "Sure.";
  }
  // The next four must stay unanswered: no mention in a channel, a bot as author, nothing left
  // after the mention is cut, and an event that is not a message. The thread message comes last,
  // so once its reply is there the others have been passed over.
  say({{"id", "m-plain"}, {"text", "no mention here"}, {"message", {{"channel_id", "ch1"}}}});
  say({{"id", "m-bot"}, {"text", "@quon hi"}, {"message", {{"channel_id", "ch1"}, {"author", {{"kind", "bot"}}}}}});
  say({{"id", "m-empty"}, {"text", "@quon ,:"}, {"message", {{"channel_id", "ch1"}}}});
  say({{"id", "m-gone"}, {"text", "x"}, {"type", "reaction.added"}});
  say({{"id", "m-thread"}, {"text", "@Quon: in the thread"},
       {"message", {{"channel_id", "ch1"}, {"parent_message_id", "m-root"}, {"thread_root_id", "m-root"}}}});
  ASSERT_TRUE(test::eventually([&] { return posts().size() == 3; }, 20s)) << log_text();
  p = posts();
  // A reply in a thread goes to the thread's root message and carries no quote.
  EXPECT_EQ(p[2]["path"], "/api/messages/m-root/thread/replies");
  EXPECT_EQ(p[2]["body"], json({{"body", "Sure."}, {"nonce", "clickclack:m-thread-0"}}));
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "hello");
  EXPECT_EQ(turns[1].text, "in the thread");
  // Messages that were read but not answered are marked as seen too. The reaction is not a message
  // and is missing, and so is the old message from before the connection.
  const OrderedJson seen = OrderedJson::parse(R"(["m-dm","m-plain","m-bot","m-empty","m-thread"])");
  EXPECT_TRUE(test::eventually([&] { return (*load_connection_state(state.store, kConn))["seen"] == seen; }, 10s))
      << load_connection_state(state.store, kConn)->dump();
  // The config names the workspace "Team", while the state keeps the id it was resolved to.
  EXPECT_EQ((*load_connection_state(state.store, kConn))["workspace"], "wsp_team");

  // A restart catches up from the stored cursor and answers nothing twice.
  say({{"id", "m-later"}, {"text", "@quon while away"}, {"message", {{"channel_id", "ch1"}}}, {"quiet", true}});
  server->call("POST", "/drop");
  ASSERT_TRUE(test::eventually([&] { return posts().size() == 4; }, 20s)) << log_text();
  EXPECT_EQ(posts()[3]["path"], "/api/channels/ch1/messages");
  EXPECT_EQ(posts()[3]["body"]["quoted_message_id"], "m-later");
  // Three turns made four posts, because the first reply was split. A further turn here would mean
  // that a message was answered again after the restart.
  EXPECT_EQ(turns_seen().size(), 3u);
}

// A state the store will not take ends nothing: the message is still answered, and the log
// says why its place was not kept.
TEST_F(ClickClackRunner, AStateTheStoreRefusesIsLogged) {
  serve(json::object());
  allow("u-ana", "owner");
  open({{"url", url()}, {"workspace", "Team"}}, {{"token", "cc-token"}});
  start();
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    // The trigger is added only after the connection is up, so the first writes of the state
    // succeed and just the later ones are refused. Other columns can still be updated.
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE OF state ON channel_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  say({{"id", "m-dm"}, {"text", "hello"}, {"message", {{"direct_conversation_id", "d1"}}}});
  ASSERT_TRUE(test::eventually([&] { return posts().size() == 1; }, 20s)) << log_text();
  // The log is waited for separately, since the post may arrive before the failed save is logged.
  // The reason is searched from the message onwards, so a "refused" earlier in the log does not
  // count.
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = log_text();
    const auto at = log.find("ClickClack channel state could not be saved: ");
    return at != std::string::npos && log.find("refused", at) != std::string::npos;
  }, 10s)) << log_text();
}

TEST_F(ClickClackRunner, AReplyTheServerFailedIsSentAgainWithoutANewTurnAndASeenNonceCountsAsDelivered) {
  serve({{"failPosts", 1}});
  allow("u-ana", "owner");
  open({{"url", url()}}, {{"token", "cc-token"}});
  start();
  say({{"id", "m-1"}, {"text", "hello"}, {"message", {{"direct_conversation_id", "d1"}}}});
  ASSERT_TRUE(test::eventually([&] { return posts().size() == 1; }, 20s)) << log_text();
  EXPECT_NE(log_text().find("ClickClack channel unavailable: ClickClack answered 500 down"), std::string::npos);
  // The second attempt keeps the nonce but leaves out the quote. A single turn shows that the
  // reply was kept and sent again, not asked of the companion a second time.
  EXPECT_EQ(posts()[0]["body"], json({{"body", "Hello from Quon."}, {"nonce", "clickclack:m-1-0"}}));
  EXPECT_EQ(turns_seen().size(), 1u);

  const std::string base = url();
  // The nonce given here lacks the part number, which the sender adds: clickclack:m-1 becomes
  // clickclack:m-1-0, the one the server already has. Its refusal as a duplicate means the text
  // arrived earlier, so the result is success.
  auto again = run_on(runtime, clickclack_send(base, "cc-token", "dm:d1", "Hello from Quon.", std::nullopt,
                                               std::string("clickclack:m-1")));
  EXPECT_TRUE(again.ok()) << again.error().message;
  serve({{"conflict", true}});
  // No nonce is passed in, so a 409 cannot be explained by an earlier attempt of the same message
  // and is reported as an error.
  auto bare = run_on(runtime, clickclack_send(url(), "cc-token", "dm:d1", "hi", std::nullopt, std::nullopt));
  EXPECT_EQ(bare ? "" : bare.error().message, "ClickClack answered 409 duplicate nonce");
  EXPECT_TRUE(!bare && bare.error().refused_for_good()) << "a 409 without a nonce of ours stands";
  serve({{"failPosts", 1}});
  auto down = run_on(runtime, clickclack_send(url(), "cc-token", "dm:d1", "hi", std::nullopt, std::nullopt));
  // A 500 must not be marked as refused for good, or the caller would give up on a message that a
  // later attempt could deliver.
  EXPECT_EQ(down ? "" : down.error().message, "ClickClack answered 500 down");
  EXPECT_FALSE(!down && down.error().refused_for_good()) << "a server in trouble passes";
}

TEST_F(ClickClackRunner, RefusalsThePersonMustFixStopAndALogThatDoesNotMoveEndsThePass) {
  const struct {
    std::string name;
    json server;
    std::map<std::string, std::string> secrets;
    std::string status;
  } cases[] = {
      {"socket refuses the token", {{"refuseSocket", true}}, {{"token", "cc-token"}},
       "ClickClack rejected this bot token. Create a new token in ClickClack."},
      {"a used setup code", {{"setupCode", "ZZZZZZZZZZZZ"}}, {{"setup_code", "#ABCDEFGHJKMN"}},
       "ClickClack rejected this setup code. It may be used or expired: create a new one in ClickClack."},
      {"a wrong token", json::object(), {{"token", "nope"}}, "ClickClack rejected this bot token. Create a new token in ClickClack."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(tc.server);
    std::map<std::string, std::string> secrets = tc.secrets;
    // The port is known only once the server runs, so the table holds just the # and the code, and
    // the address is put in front here.
    if (secrets.contains("setup_code")) secrets["setup_code"] = url() + secrets["setup_code"];
    open({{"url", url()}}, secrets);
    // That this call returns is part of the test: a refusal the runner took for a passing fault
    // would lead to another pass.
    run_once();  // returns: no further pass
    EXPECT_EQ(state.status.get(kConn), tc.status);
    EXPECT_NE(log_text().find("ClickClack channel unavailable: " + tc.status), std::string::npos);
    // All cases share one connection id, so a secret left behind would be used by the next case.
    for (const auto& [k, v] : secrets) ASSERT_TRUE(delete_channel_secret(state.credentials(), kConn, k).ok());
  }

  // On a clock the test moves: a socket that never answers the pings is given up at the
  // fourth tick, 90 s on; control frames from the server keep a socket alive without any
  // message.
  std::atomic<std::int64_t> steady_ms{0};
  scripted_time.on_steady = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load())); };
  // Each sleep moves the clock by the full time asked for but really lasts 20 ms, so the 90 s
  // limit is reached quickly.
  scripted_time.on_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    steady_ms += d.count();
    co_await sleep_for(20ms);
  };
  for (const bool server_pings : {false, true}) {
    SCOPED_TRACE(server_pings ? "the server pings" : "silent");
    steady_ms = 0;
    serve(server_pings ? json{{"noPong", true}, {"pingEvery", 1}} : json{{"noPong", true}});
    const ChannelConnection c = connection("clickclack", json{{"url", url()}}.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "clickclack",
                          .connection_id = std::string(kConn), .generation = 1};
    // The pass is built by hand and run without the frame around it, so the error comes straight
    // back here instead of becoming a status and a retry. The token is given in the settings, as
    // the stored secrets were deleted above.
    TransportPass pass{.state = state, .context = context, .connection = c,
                       .settings = ChannelSettings{"clickclack", OrderedJson{{"url", url()}}, {{"token", "cc-token"}}}};
    // On a strand, as a runner runs in the program: its socket's reader, pings and close must
    // not run on the two I/O threads at once.
    auto run = asio::co_spawn(asio::make_strand(runtime.io()), run_clickclack(pass), asio::use_future);
    if (server_pings) {
      // Six pings are more than the three after which the silent server is given up, so the socket
      // has outlived that limit. It would stay open, so the test drops it to end the pass.
      ASSERT_TRUE(test::eventually([&] { return record().value("pings", 0) >= 6; }, 20s)) << record().dump();
      server->call("POST", "/drop");
    }
    auto ended = run.get();
    if (server_pings) {
      EXPECT_NE(ended ? "" : ended.error().message, "The ClickClack realtime stream stopped answering.");
    } else {
      EXPECT_EQ(ended ? "" : ended.error().message, "The ClickClack realtime stream stopped answering.");
      // The pass gives up at the tick after the third ping, so no fourth ping is sent.
      EXPECT_TRUE(test::eventually([&] { return record()["pings"] == 3; }, 10s)) << record().dump();
    }
  }

  // The log holds a message but its cursor does not move on. Without a check the runner would ask
  // for the same page again and again; instead the pass has to end with an error.
  serve({{"stuck", true}, {"messages", {{{"text", "x"}, {"message", {{"channel_id", "ch1"}}}}}}});
  const ChannelConnection c = connection("clickclack", json{{"url", url()}}.dump());
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "clickclack",
                        .connection_id = std::string(kConn), .generation = 1};
  TransportPass pass{.state = state, .context = context, .connection = c,
                     .settings = ChannelSettings{"clickclack", OrderedJson{{"url", url()}}, {{"token", "cc-token"}}}};
  auto ended = run_on(runtime, run_clickclack(pass));
  EXPECT_EQ(ended ? "" : ended.error().message, "ClickClack's event log did not advance.");
}

}  // namespace
}  // namespace qv::channels
