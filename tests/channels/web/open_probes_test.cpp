// The settings checks of A2A, ntfy, Tlon, Synology Chat and SimpleX connections: their shape
// rules, and what each check sends to a loopback server answering as the platform would
// (HTTP, or the SimpleX CLI's WebSocket), judged into the sentence the person reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/settings_check.h"
#include "app/channels/a2a/a2a.h"
#include "app/channels/web/open_probes.h"
#include "tests/support/channel_peers.h"
#include "tests/support/line_server.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace web;
namespace {

using namespace std::chrono_literals;

// Arguments follow the member order of ChannelSettings: provider, then the open config, then the
// secrets, each moved in. A test that puts a value in the wrong one of the last two asks a
// different question, since ntfy reads its topic from the config but its token from the secrets.
ChannelSettings settings_of(std::string provider, OrderedJson config, std::map<std::string, std::string> secrets) {
  return ChannelSettings{std::move(provider), std::move(config), std::move(secrets)};
}

// The check's sentence, "" when it passed.
std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

// Every test gets its own runtime and channel state. check() goes through the probe table in the
// state, picked by provider name, while check_simplex() calls the SimpleX check directly because
// only that way can a test choose the time limit.
class OpenProbes : public ::testing::Test {
 protected:
  // The table is filled here, before check() can look anything up. EXPECT is used because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  OpenProbes() { EXPECT_TRUE(add_open_probes(state).ok()); }
  // A destructor's body runs before the members go, so the runtime is shut down while the state is
  // still there.
  ~OpenProbes() override { runtime.shutdown(5s); }
  std::string check(ChannelSettings settings) {
    // The check runs on the runtime's threads while the test thread blocks in get(), so calls run
    // one after another. An exception thrown inside the coroutine comes out of get() and fails the
    // test.
    auto done = asio::co_spawn(runtime.executor(), check_channel_settings(state.probes, std::move(settings)),
                               asio::use_future);
    return outcome(done.get());
  }
  // The sentence for a missed limit speaks of 10 seconds whatever limit is passed, so a short one
  // keeps the test quick without changing the expected text.
  std::string check_simplex(std::string url, std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(runtime.executor(),
                               check_simplex_settings(settings_of("simplex", {{"ws_url", std::move(url)}}, {}), limit),
                               asio::use_future);
    return outcome(done.get());
  }

  // The state holds a pointer to the runtime, so the runtime is declared first: it is built before
  // the state and destroyed after it.
  AsyncRuntime runtime{1, 1};
  ChannelsState state{&runtime};
};

TEST_F(OpenProbes, A2aTokensAreCheckedForShapeAndLengthWithoutSendingAnything) {
  // Exactly the shortest length allowed. The case with spaces holds 15 characters between two
  // blanks on either side, 19 in all, and is refused, so length is counted after trimming.
  const std::string t16 = "0123456789abcdef";
  const struct {
    std::map<std::string, std::string> secrets;
    OrderedJson config;
    // For the per-agent tokens, a list with no name=token pair at all is an error, but stray
    // pieces beside a good pair are not: " research = … ,, =x" passes on its first pair, with the
    // empty piece and the nameless "=x" dropped. The last two cases show that a loopback http
    // address is accepted although the sentence asks for https.
    std::string expected;
  } cases[] = {
      {{}, OrderedJson::object(), "Enter the Access token."},
      {{{"token", "  0123456789abcde  "}}, OrderedJson::object(), "Use an Access token of at least 16 characters."},
      {{{"token", t16}}, OrderedJson::object(), ""},
      {{{"token", t16}, {"peer_tokens", "research, planner"}}, OrderedJson::object(),
       "Write Per-agent tokens as name=token pairs separated by commas."},
      {{{"token", t16}, {"peer_tokens", "research=" + t16 + ", planner=short"}}, OrderedJson::object(),
       "Use per-agent tokens of at least 16 characters."},
      {{{"token", t16}, {"peer_tokens", " research = " + t16 + " ,, =x"}}, OrderedJson::object(), ""},
      {{{"token", t16}}, OrderedJson{{"public_url", "ftp://agents.example"}},
       "Enter the Public URL starting with https://."},
      {{{"token", t16}}, OrderedJson{{"public_url", "http://127.0.0.1:47390"}}, ""},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(check(settings_of("a2a", tc.config, tc.secrets)), tc.expected) << OrderedJson(tc.secrets).dump();
  // Names and values are trimmed, and a piece missing either side is left out, as "c=" and "=d"
  // are. The split is at the first equals sign, so "e=f=g" gives the name "e" and the value "f=g".
  EXPECT_EQ(a2a::parse_a2a_peer_tokens(" a = b ,c=, =d, e=f=g"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"e", "f=g"}}));
}

TEST_F(OpenProbes, NtfyPollsTheTopicAndOnlyRefusalsAndAMissingTopicFail) {
  // The server's handler reads this by reference, so it has to be set before the check that should
  // meet it.
  int status = 200;
  test::RawHttpServer server([&](const test::RawRequest&) { return test::RawReply::text(status, ""); });
  const std::string base = server.url("");
  const struct {
    int status;
    std::map<std::string, std::string> secrets;
    std::string expected;
    // Empty means that the header must be absent, not blank. A token with a colon is taken as user
    // and password: "ana:pw" goes out as Basic with its base64 form, while "tk_abc" goes out as
    // Bearer.
    std::optional<std::string> authorization;
  } cases[] = {
      {200, {}, "", std::nullopt},
      {500, {}, "", std::nullopt},  // anything but a refusal or a missing topic passes
      {401, {{"token", "tk_abc"}}, "ntfy rejected this access token.", "Bearer tk_abc"},
      {403, {{"token", "ana:pw"}}, "ntfy rejected this access token.", "Basic YW5hOnB3"},
      {404, {}, "ntfy topic not found on this server.", std::nullopt},
  };
  for (const auto& tc : cases) {
    status = tc.status;
    EXPECT_EQ(check(settings_of("ntfy", {{"server", base + "/"}, {"topic", "quon tea"}}, tc.secrets)), tc.expected)
        << tc.status;
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    // The server was given with a trailing slash, yet the path starts with a single one, and the
    // space in the topic is percent-encoded. poll=1 makes ntfy return what it holds and end the
    // response; without it the stream would stay open and the check would wait.
    EXPECT_EQ(seen.back().target, "/quon%20tea/json?poll=1&since=10s");
    EXPECT_EQ(seen.back().header("authorization"), tc.authorization) << tc.status;
  }
  EXPECT_EQ(check(settings_of("ntfy", {{"server", base}}, {})), "Enter the ntfy topic.");
  // Nothing listens on this port, so there is no HTTP status to judge. That must fail, unlike the
  // 500 above, which at least shows that a server is there.
  const int closed = test::free_loopback_port();
  EXPECT_EQ(check(settings_of("ntfy", {{"server", "127.0.0.1:" + std::to_string(closed)}, {"topic", "t"}}, {})),
            "Could not reach the ntfy server.");
  // The remaining cases call the settings reader by itself, because a full check with the default
  // server would go out to the public ntfy.sh.
  auto defaults = ntfy_settings(settings_of("ntfy", {{"topic", "t"}}, {}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->server, "https://ntfy.sh");
  auto bare = ntfy_settings(settings_of("ntfy", {{"server", "ntfy.example.com//"}, {"topic", "t"}}, {}));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->server, "https://ntfy.example.com");
  for (const char* slashes : {"/", " // "}) {
    auto none = ntfy_settings(settings_of("ntfy", {{"server", slashes}, {"topic", "t"}}, {}));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->server, "https://ntfy.sh") << slashes;
  }
}

TEST_F(OpenProbes, TlonSignsInToTheShipItsCodeBelongsTo) {
  // The handler copies whatever this holds when a request arrives, so one server and one address
  // serve all the cases.
  test::RawReply next = test::RawReply::text(204, "");
  test::RawHttpServer server([&](const test::RawRequest&) { return next; });
  const std::string base = server.url("");
  // An empty cookie adds no Set-Cookie header at all, which is how the 400 and 402 answers are
  // made.
  const auto login = [](int status, std::string cookie) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Set-Cookie", std::move(cookie));
    return test::RawReply::text(status, "", std::move(headers));
  };
  // The ship's name is read from the cookie's name, between "urbauth-" and the equals sign. A
  // configured ship is optional and matches with or without its leading "~"; when given, it must
  // be the one that signed in. Status 400 alone means a wrong code here, while 402 points the
  // person at the URL instead.
  const struct {
    test::RawReply answer;
    std::optional<std::string> ship;
    std::string expected;
  } cases[] = {
      {login(204, "urbauth-~sampel-palnet=0v3.abc; Path=/; Max-Age=604800"), std::nullopt, ""},
      {login(204, "urbauth-~sampel-palnet=0v3.abc; Path=/"), "sampel-palnet", ""},
      {login(204, "urbauth-~sampel-palnet=0v3.abc; Path=/"), "~zod",
       "This login code signs in to ~sampel-palnet, not ~zod."},
      {login(400, ""), std::nullopt, "Your ship rejected this login code."},
      {login(402, ""), std::nullopt, "Your ship answered the login with HTTP 402. Check the Ship URL."},
      {login(204, "session=1; Path=/"), std::nullopt,
       "This address did not sign in like an Urbit ship. Check the Ship URL."},
      {login(204, "urbauth-=0v3.abc; Path=/"), std::nullopt, "Your ship's session cookie did not name the ship."},
  };
  for (const auto& tc : cases) {
    next = tc.answer;
    OrderedJson config{{"url", base + "/"}};
    // The key is left out when the case has no ship, so those cases cover an absent setting rather
    // than an empty one.
    if (tc.ship) config["ship"] = *tc.ship;
    EXPECT_EQ(check(settings_of("tlon", config, {{"code", " lidlut-tabwed-pillex-ridrup "}})), tc.expected)
        << config.dump();
  }
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // The first request is the first case's login. Its body carries the code without the blanks it
  // was entered with, and its path has one slash although the URL ended in another.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/~/login");
  EXPECT_EQ(seen[0].body, "password=lidlut-tabwed-pillex-ridrup");
  EXPECT_EQ(check(settings_of("tlon", {{"url", base}}, {})), "Enter the Login code.");
  EXPECT_EQ(check(settings_of("tlon", OrderedJson::object(), {{"code", "x"}})), "Enter the Ship URL.");
}

TEST_F(OpenProbes, SynologyChatAsksForTheBotsUserListAndJudgesOnlyTheBody) {
  test::RawReply next = test::RawReply::text(200, "");
  test::RawHttpServer server([&](const test::RawRequest&) { return next; });
  // The %22 pairs must reach the server just as written, so decoding or re-encoding the query
  // would show in the target. The last parameter holds the text method=chatbot inside its value,
  // and the expected target has it replaced there too.
  const std::string incoming =
      server.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&version=2&token=%22a%22&again=method=chatbot");
  const auto json = [](int status, std::string body) {
    return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
  };
  const std::string rejected = "Synology Chat rejected the bot's incoming URL.";
  // Only a JSON object whose success is the boolean true passes: the string "true" and an object
  // wrapped in an array are both refused. A body that is not JSON gets another sentence, since it
  // suggests that something other than Synology Chat answered.
  const struct {
    test::RawReply answer;
    std::string expected;
  } cases[] = {
      {json(200, R"({"success":true,"data":{"users":[]}})"), ""},
      {json(500, R"({"success":true})"), ""},  // the status is not looked at
      {json(200, R"({"success":false,"error":{"code":404}})"), rejected},
      {json(200, R"({"success":"true"})"), rejected},
      {json(200, R"([{"success":true}])"), rejected},
      {test::RawReply::text(200, "<html>DSM</html>"), "The NAS did not answer like Synology Chat."},
  };
  for (const auto& tc : cases) {
    next = tc.answer;
    EXPECT_EQ(check(settings_of("synology-chat", OrderedJson::object(), {{"token", "out"}, {"incoming_url", " " + incoming + " "}})),
              tc.expected);
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "GET");
    // Every chatbot method becomes the user list, so nothing is posted to the chat.
    EXPECT_EQ(seen.back().target,
              "/webapi/entry.cgi?api=SYNO.Chat.External&method=user_list&version=2&token=%22a%22&again=method=user_list");
  }
  const int closed = test::free_loopback_port();
  EXPECT_EQ(check(settings_of("synology-chat", OrderedJson::object(),
                              {{"token", "out"},
                               {"incoming_url", "http://127.0.0.1:" + std::to_string(closed) +
                                                    "/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&token=a"}})),
            "Could not reach the Synology NAS. Check the incoming URL, and the certificate toggle for a self-signed NAS.");
}

TEST_F(OpenProbes, SynologyChatSettingsAreReadBeforeAnythingIsSent) {
  // This server would answer success to anything, so a faulty setting that slipped through would
  // pass its check and also leave a request behind for the last line to find.
  test::RawHttpServer server([](const test::RawRequest&) { return test::RawReply::text(200, R"({"success":true})"); });
  const std::string good = server.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&token=a");
  // One sentence covers four faults: no URL, a scheme other than http or https, no token= and no
  // SYNO.Chat.External.
  const std::string paste =
      "Paste the bot's incoming URL from Synology Chat. It starts with http(s):// and contains SYNO.Chat.External and "
      "token=.";
  const struct {
    std::map<std::string, std::string> secrets;
    OrderedJson config;
    std::string expected;
  } cases[] = {
      {{{"incoming_url", good}}, OrderedJson::object(), "Enter the Outgoing token."},
      {{{"token", "  "}, {"incoming_url", good}}, OrderedJson::object(), "Enter the Outgoing token."},
      {{{"token", "out"}}, OrderedJson::object(), paste},
      {{{"token", "out"}, {"incoming_url", "ftp://nas/webapi/entry.cgi?api=SYNO.Chat.External&token=a"}},
       OrderedJson::object(), paste},
      {{{"token", "out"}, {"incoming_url", server.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot")}},
       OrderedJson::object(), paste},
      {{{"token", "out"}, {"incoming_url", server.url("/webapi/entry.cgi?method=chatbot&token=a")}},
       OrderedJson::object(), paste},
      {{{"token", "out"}, {"incoming_url", good}}, OrderedJson{{"public_url", "nas.example.com"}},
       "Enter the Public URL starting with https://."},
      // Without the chatbot method there is nothing to turn into a harmless read.
      {{{"token", "out"}, {"incoming_url", server.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=incoming&token=a")}},
       OrderedJson{{"public_url", "https://tunnel.example.com"}}, ""},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(check(settings_of("synology-chat", tc.config, tc.secrets)), tc.expected) << OrderedJson(tc.secrets).dump();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenProbes, SimplexSendsOneContactsCommandAndReadsOnlyItsAnswer) {
  const std::string contacts = R"({"corrId":"verify-1","resp":{"type":"contactsList","user":{},"contacts":[]}})";
  const std::string binary = std::string(test::GatewayPeer::kBinary) + contacts;
  // In the second case the error frames carry the id "contacts-1" or the number 1 instead of the
  // string "verify-1". Taking either for the answer would give a rejection, so the expected ""
  // proves that they are passed over and the wait goes on to the real answer.
  const struct {
    std::string name;
    // Sent as soon as the socket opens, before any command, while the answers go out when a
    // command arrives.
    std::vector<std::string> on_connect;
    std::vector<std::string> answers;
    // The error text is the first message that is not blank, trimmed: errorType's before
    // chatError's own, and error's before the frame's. With none, the frame's type is shown, so
    // the last rejection reads "chatCmdError" and not the inner "errorStore".
    std::string expected;
  } cases[] = {
      {"the answer", {}, {contacts}, ""},
      {"the CLI's own traffic first",
       {R"({"resp":{"type":"newChatItems","chatItems":[]}})"},
       {binary, "not json", R"(["verify-1"])", R"({"corrId":"contacts-1","resp":{"type":"chatCmdError"}})",
        R"({"corrId":1,"resp":{"type":"chatCmdError"}})", contacts},
       ""},
      {"an error's own message",
       {},
       {R"({"corrId":"verify-1","resp":{"type":"chatCmdError","chatError":{"type":"error","errorType":{"type":"noActiveUser","message":"  no active user "}}}})"},
       "SimpleX rejected the command: no active user"},
      {"the next message when the first is blank",
       {},
       {R"({"corrId":"verify-1","resp":{"type":"chatCmdError","chatError":{"errorType":{"message":" "},"message":"store busy"}}})"},
       "SimpleX rejected the command: store busy"},
      {"an error without resp",
       {},
       {R"({"corrId":"verify-1","type":"chatCmdError","error":{"message":"bad command"},"message":"later"})"},
       "SimpleX rejected the command: bad command"},
      {"an error's type when it says nothing",
       {},
       {R"({"corrId":"verify-1","resp":{"type":"chatCmdError","chatError":{"type":"errorStore"}}})"},
       "SimpleX rejected the command: chatCmdError"},
      {"the CLI closing first", {}, {std::string(test::GatewayPeer::kClose)},
       "The SimpleX CLI closed the WebSocket before answering."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new peer for each case keeps received() to that case's frames. Comparing the whole list
    // then proves that one command was sent and no more.
    test::GatewayPeer cli(tc.on_connect, [&](const std::string&) { return tc.answers; });
    EXPECT_EQ(check(settings_of("simplex", {{"ws_url", " " + cli.url("") + " "}}, {})), tc.expected);
    EXPECT_EQ(cli.received(), std::vector<std::string>{R"({"corrId":"verify-1","cmd":"/contacts"})"});
    // The check ends its connection politely, unless the CLI ended it first.
    if (!tc.answers.empty() && tc.answers.back() != test::GatewayPeer::kClose) {
      EXPECT_TRUE(cli.wait_for_client_closes(1));
    }
  }
}

TEST_F(OpenProbes, SimplexThatCannotBeOpenedOrNeverAnswersGivesItsOwnSentence) {
  EXPECT_EQ(check(settings_of("simplex", OrderedJson::object(), {})), "Enter the SimpleX WebSocket URL.");
  const std::string closed = "ws://127.0.0.1:" + std::to_string(test::free_loopback_port());
  const std::string refused = check(settings_of("simplex", {{"ws_url", closed}}, {}));
  // Only the start is compared, because the rest is the reason the connection failed, and that
  // wording can differ between systems.
  EXPECT_TRUE(refused.starts_with("Could not open a WebSocket to " + closed + ": ")) << refused;
  const std::string secure = check(settings_of("simplex", {{"ws_url", "wss://127.0.0.1:5225"}}, {}));
  EXPECT_TRUE(secure.starts_with("Could not open a WebSocket to wss://127.0.0.1:5225: ")) << secure;
  // A CLI that takes the command and never answers: the wait ends at the limit.
  test::GatewayPeer silent({}, [](const std::string&) { return std::vector<std::string>{}; });
  EXPECT_EQ(check_simplex(silent.url(""), 300ms),
            "The SimpleX CLI did not answer within 10 seconds. Check that simplex-chat is running with -p 5225.");
  // The command did arrive, so the limit ran out while waiting for the answer and not while
  // connecting.
  EXPECT_TRUE(silent.wait_for_frames(1));
  // A socket that takes the connection and never answers the upgrade ends at the limit too.
  test::SilentPeer mute;
  EXPECT_EQ(check_simplex("ws://127.0.0.1:" + std::to_string(mute.port()), 300ms),
            "The SimpleX CLI did not answer within 10 seconds. Check that simplex-chat is running with -p 5225.");
  // One session means the check did not try again, and its first line shows that the upgrade
  // request was sent. The limit therefore covers the handshake as well as the answer.
  const auto sessions = mute.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_FALSE(sessions[0].empty());
  EXPECT_EQ(sessions[0][0], "GET / HTTP/1.1");
}

}  // namespace
}  // namespace qv::channels
