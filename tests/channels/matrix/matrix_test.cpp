// Matrix against a scripted homeserver on loopback, with the channel core's real store, gate
// and outbox: how each error answer reads, replies cut at 8000 characters with their own
// transaction ids, which timeline events are messages, the direct-room cache, and the sync
// session: history before the first start skipped, only direct rooms answered, a room the
// account was kicked from skipped, a batch fetched again after a failed reply answering only
// what it had not answered, and a refused token stopping the runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/channels/matrix/channel.h"
#include "app/channels/reply_turn.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/fake_time.h"
#include "tests/support/matrix_peer.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace matrix;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

// Room ids start with "!" and hold a ":", so request paths carry them percent-encoded: this one
// shows up as "%21direct%3Aexample.org" in the path checks further down.
constexpr std::string_view kDirect = "!direct:example.org";
constexpr std::string_view kGroup = "!group:example.org";
constexpr std::string_view kOwnerId = "@ana:example.org";

// Feeds one prepared answer at a time to matrix_request and compares the sentence, plus whether
// the refusal is about the room. Both matter to callers: a refused room can be skipped, a refused
// token ends the session.
TEST(MatrixRequest, EachFailingAnswerReadsAsOneSentence) {
  // Declared before the server because the handler holds a reference to it. Each case overwrites
  // it between requests, and run_on waits for the request to finish before the next case changes
  // it.
  test::RawReply next = test::RawReply::text(200, "{}");
  test::RawHttpServer server{[&next](const test::RawRequest&) { return next; }};
  AsyncRuntime runtime{1, 1};
  const MatrixClient client{server.url(""), "syt_abc"};
  auto json_reply = [](int status, std::string body) {
    return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
  };
  // Longer than the message limit on purpose: of these 500 characters, the last case expects the
  // first 160 after the status text.
  const std::string long_error(500, 'e');
  // The rows pin which sign wins. Status 401 means a bad token even with the errcode
  // M_LIMIT_EXCEEDED, and a token errcode means the same under status 400, in lower case too.
  // M_FORBIDDEN marks the room as refused under 400 as well as 403. Without a usable error text
  // the sentence ends in "request failed".
  const struct {
    test::RawReply answer;
    std::string expected;
    bool room_refused;
  } cases[] = {
      {json_reply(401, R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow"})"), "Matrix rejected this access token.", false},
      {json_reply(400, R"({"errcode":"M_MISSING_TOKEN","error":"Missing"})"), "Matrix rejected this access token.", false},
      {json_reply(400, R"({"errcode":"m_unknown_token"})"), "Matrix rejected this access token.", false},
      // A kicked account's room call: the room's refusal, not the token's.
      {json_reply(403, R"({"errcode":"M_FORBIDDEN","error":"You are not in this room."})"),
       "Matrix 403 Forbidden: You are not in this room.", true},
      {json_reply(400, R"({"errcode":"M_FORBIDDEN"})"), "Matrix 400 Bad Request: request failed", true},
      {json_reply(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests"})"),
       "Matrix 429 Too Many Requests: Too many requests", false},
      {test::RawReply::text(502, "<html>bad gateway</html>"), "Matrix 502 Bad Gateway: request failed", false},
      {json_reply(567, R"({"error":"odd"})"), "Matrix 567 <unknown status code>: odd", false},
      {json_reply(500, R"({"error":")" + long_error + R"("})"), "Matrix 500 Internal Server Error: " + long_error.substr(0, 160),
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    next = tc.answer;
    auto r = run_on(runtime, matrix_request(client, "GET", server.url("/_matrix/client/v3/account/whoami")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, tc.expected);
    EXPECT_EQ(r.error().room_refused, tc.room_refused);
  }
  // A port nobody listens on, so the connection itself fails. The message names the base address
  // alone, without the whoami path.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto unreachable = run_on(runtime, matrix_whoami(MatrixClient{closed, "t"}));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message, "Could not reach " + closed + ".");
  // A 200 answer is not enough for whoami: this body has a device but no user id, and without one
  // the session could not tell its own messages from other people's.
  next = json_reply(200, R"({"device_id":"X"})");
  auto anonymous = run_on(runtime, matrix_whoami(client));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().message, "Matrix did not identify the account behind this access token.");
  // The unreachable call used another token but never got to this server, so every recorded
  // request must carry the client's own token.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer syt_abc");
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(MatrixSend, RepliesGoInPiecesOf8000EachWithItsOwnTransaction) {
  test::MatrixPeer peer;
  AsyncRuntime runtime{1, 1};
  const MatrixClient client{peer.base_url(), peer.token()};
  const std::string room = "!abc:example.org";
  // The two bytes C3 A9 are one character, number 8000. Cutting by characters gives a first piece
  // of 8001 bytes and leaves "z" for the second; cutting by bytes would split the character and
  // send invalid UTF-8.
  const std::string long_text = std::string(7999, 'a') + "\xC3\xA9" + "z";  // 8001 characters
  ASSERT_TRUE(run_on(runtime, matrix_send(client, room, long_text, 1'700'000'000'000)).ok());
  // Blank text is still sent as it stands, while the empty text on the next call sends nothing.
  // That makes 2 + 1 + 0 = 3 sends.
  ASSERT_TRUE(run_on(runtime, matrix_send(client, room, "   ", 1'700'000'000'000)).ok());
  ASSERT_TRUE(run_on(runtime, matrix_send(client, room, "", 1'700'000'000'000)).ok());
  const auto sent = peer.sends();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body["body"], std::string(7999, 'a') + "\xC3\xA9");
  EXPECT_EQ(sent[1].body["body"], "z");
  EXPECT_EQ(sent[2].body["body"], "   ");
  // Looks at the raw body, since the order of the members can't be checked once the JSON is
  // parsed.
  for (const auto& r : peer.requests()) {
    if (r.method != "PUT") continue;
    EXPECT_TRUE(r.body.starts_with(R"({"msgtype":"m.text","body":)")) << r.body.substr(0, 40);
  }
  // Both pieces were given the same time, so the part of the id after the timestamp has to tell
  // them apart.
  EXPECT_NE(sent[0].txn, sent[1].txn);
  EXPECT_TRUE(sent[0].txn.starts_with("quonvelli_1700000000000_")) << sent[0].txn;
  bool encoded = false;
  for (const auto& r : peer.requests())
    if (r.method == "PUT") encoded = r.path().starts_with("/_matrix/client/v3/rooms/%21abc%3Aexample.org/send/m.room.message/");
  EXPECT_TRUE(encoded);

  // The first failing piece ends the send.
  peer.fail_send(1, 403, {{"errcode", "M_FORBIDDEN"}, {"error", "You are not in this room."}});
  // The text needs two pieces, but the count only goes from 3 to 4: the refused first piece is
  // recorded and the second is never tried.
  auto refused = run_on(runtime, matrix_send(client, room, long_text, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Matrix 403 Forbidden: You are not in this room.");
  EXPECT_EQ(peer.sends().size(), 4u);
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(MatrixSend, TheAdaptersRepliesShareOneTransactionCount) {
  test::MatrixPeer peer;
  AsyncRuntime runtime{1, 1};
  // The state keeps a plain pointer to this clock, so the clock is declared first and outlives it.
  // It stands still, which gives both replies the same timestamp.
  test::ScriptedTime time;
  time.on_unix_ms = [] { return std::int64_t{1'700'000'000'000}; };
  ChannelsState state(&runtime);
  state.services.time = &time;
  ASSERT_TRUE(add_matrix_channel(state).ok());
  const auto sender = state.senders.find("matrix");
  ASSERT_TRUE(sender);
  const ChannelSettings settings{"matrix", json{{"homeserver", peer.base_url()}}, {{"access_token", peer.token()}}};
  // Two separate calls on one sender, so the count that keeps ids apart has to live longer than a
  // single reply.
  for (const char* text : {"one", "two"})
    ASSERT_TRUE(run_on(runtime, sender->send("", settings, "!abc:example.org", text)).ok());
  const auto sent = peer.sends();
  ASSERT_EQ(sent.size(), 2u);
  // The same millisecond: a repeated id would be taken by the homeserver as a retry of the first.
  EXPECT_NE(sent[0].txn, sent[1].txn);
  runtime.shutdown(std::chrono::seconds(5));
}

// A piece the homeserver stored whose answer was lost keeps its transaction id for the retry
// of the rest, wherever in the reply it fell, so the homeserver takes the retry as a repeat
// and the room holds each piece once.
TEST(MatrixSend, APieceStoredWithItsAnswerLostKeepsItsTransactionForTheRetry) {
  const std::string first(8000, 'a'), second(10, 'b');
  // Lost send 1: the retry carries the whole text, so the sends are first, first again, second.
  // Lost send 2: 8000 bytes are confirmed, so the retry carries only the last 10 and the sends are
  // first, second, second again. Either way there are 3 sends, and index `lost` is the repeat of
  // index `lost` - 1.
  const struct {
    const char* name;
    int lost;                   // the send whose answer is lost
    std::size_t delivered;      // the bytes that went before it
  } cases[] = {{"the first piece", 1, 0}, {"the second piece", 2, 8000}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh peer and client for each case, so send numbers start at 1 and no remembered
    // transaction carries over.
    test::MatrixPeer peer;
    AsyncRuntime runtime{1, 1};
    const MatrixClient client{peer.base_url(), peer.token()};
    const std::string room = "!abc:example.org";
    peer.lose_send_answer(tc.lost, 502);
    auto failed = run_on(runtime, matrix_send(client, room, first + second, 1'700'000'000'000));
    ASSERT_FALSE(failed.ok());
    // Counts only bytes whose pieces were confirmed. The lost piece is left out although the
    // homeserver stored it, so the caller cuts its text here and sends that piece again.
    EXPECT_EQ(failed.error().delivered_bytes, tc.delivered);
    // The retry passes a later time than the first try. An id built afresh from that time would
    // differ, and the room would show the piece twice.
    ASSERT_TRUE(run_on(runtime, matrix_send(client, room, (first + second).substr(tc.delivered), 1'700'000'000'001)).ok());
    EXPECT_EQ(peer.texts_to(room), (std::vector<std::string>{first, second}));
    const auto sent = peer.sends();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[static_cast<std::size_t>(tc.lost)].txn, sent[static_cast<std::size_t>(tc.lost) - 1].txn);
    EXPECT_TRUE(sent[static_cast<std::size_t>(tc.lost)].repeat);
    // A new reply of the same text is a message of its own.
    ASSERT_TRUE(run_on(runtime, matrix_send(client, room, second, 1'700'000'000'002)).ok());
    // Once the retry is confirmed its id is spent: the same ten characters sent again add a third
    // message to the two already in the room.
    EXPECT_EQ(peer.texts_to(room).size(), 3u);
    runtime.shutdown(std::chrono::seconds(5));
  }
}

// The sender tells the outbox which refusals stand, by the adapter's own rule: a room that
// refuses the account; a busy homeserver or a refused event may still take the reply later.
TEST(MatrixSend, OnlyARoomThatRefusesTheAccountRefusesForGood) {
  test::MatrixPeer peer;
  AsyncRuntime runtime{1, 1};
  ChannelsState state(&runtime);
  ASSERT_TRUE(add_matrix_channel(state).ok());
  const auto sender = state.senders.find("matrix");
  ASSERT_TRUE(sender);
  const ChannelSettings settings{"matrix", json{{"homeserver", peer.base_url()}}, {{"access_token", peer.token()}}};
  const struct {
    int status;
    json body;
    bool for_good;
  } cases[] = {
      {403, {{"errcode", "M_FORBIDDEN"}, {"error", "You are not in this room."}}, true},
      {429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "Too many requests"}}, false},
      {400, {{"errcode", "M_BAD_JSON"}, {"error", "Bad event."}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    // The number counts from this call, so 1 fails the very next send, whatever was sent in
    // earlier cases.
    peer.fail_send(1, tc.status, tc.body);
    auto sent = run_on(runtime, sender->send("", settings, "!abc:example.org", "hello"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().status, tc.status);
    EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(MatrixTimeline, OnlyOtherPeoplesTextMessagesAreTaken) {
  const struct {
    const char* name;
    json event;
    std::optional<std::string> text;
  } cases[] = {
      {"a text", {{"type", "m.room.message"}, {"event_id", "$1"}, {"sender", "@ana:example.org"},
                  {"content", {{"msgtype", "m.text"}, {"body", "  Hi there \n"}}}}, "Hi there"},
      {"own, other case", {{"type", "m.room.message"}, {"sender", "@Quon:Example.org"},
                           {"content", {{"msgtype", "m.text"}, {"body", "echo"}}}}, std::nullopt},
      {"a notice", {{"type", "m.room.message"}, {"sender", "@ana:example.org"},
                    {"content", {{"msgtype", "m.notice"}, {"body", "bot says"}}}}, std::nullopt},
      {"an image", {{"type", "m.room.message"}, {"sender", "@ana:example.org"},
                    {"content", {{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", "mxc://x/y"}}}}, std::nullopt},
      {"blank body", {{"type", "m.room.message"}, {"sender", "@ana:example.org"},
                      {"content", {{"msgtype", "m.text"}, {"body", " \t "}}}}, std::nullopt},
      {"a membership", {{"type", "m.room.member"}, {"sender", "@ana:example.org"},
                        {"content", {{"membership", "join"}}}}, std::nullopt},
      {"no sender", {{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "x"}}}}, std::nullopt},
      {"not an object", "m.room.message", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each event goes in alone, so the result holds one entry or none. The own-account case
    // differs from this id only in letter case and must still be dropped, or the companion would
    // answer itself.
    const auto taken = matrix_room_events(json::array({tc.event}), "@quon:example.org");
    ASSERT_EQ(taken.size(), tc.text ? 1u : 0u);
    if (tc.text) {
      EXPECT_EQ(taken[0].text, *tc.text);
      EXPECT_EQ(taken[0].sender, "@ana:example.org");
      EXPECT_EQ(taken[0].event_id, "$1");
    }
  }
  // A timeline that is not an array gives no messages instead of an error.
  EXPECT_TRUE(matrix_room_events(json::object(), "@quon:example.org").empty());
}

// The lookup has three answers: true and false are remembered results, nullopt means the room must
// be asked about again. Stored at 1,000,000 ms, the entry holds at an age of 59 s and is gone at
// exactly 60 s.
TEST(MatrixDirectRoomCache, AnAnswerIsGoodForSixtySeconds) {
  test::FakeTime time(1'000'000);
  MatrixDirectRooms rooms(time);
  EXPECT_EQ(rooms.cached("!a:x"), std::nullopt);
  rooms.remember("!a:x", true);
  time.set_unix_ms(1'059'000);
  EXPECT_EQ(rooms.cached("!a:x"), true);
  time.set_unix_ms(1'060'000);
  EXPECT_EQ(rooms.cached("!a:x"), std::nullopt);
  // A store drops what is old; a time before the stored one counts as age 0.
  rooms.remember("!b:x", false);
  // The clock is now 160 s before the moment "!b:x" was stored. The remembered false must survive
  // that.
  time.set_unix_ms(900'000);
  EXPECT_EQ(rooms.cached("!b:x"), false);
}

// Runs real sessions against the scripted homeserver. Tests start one, push events, wait for
// further syncs to know a batch is done, and end it by revoking the token.
class MatrixSessionTest : public test_support::ChannelFixture {
 protected:
  MatrixSessionTest() {
    // The extra slashes must be trimmed by the code under test: the request counts compare whole
    // paths, so a doubled slash would leave them at 0.
    conn = connection("matrix", json{{"homeserver", peer.base_url() + "//"}}.dump());
    allow(kOwnerId, "owner");
    // The test that goes through framed_runner hands over no settings, so the token has to be in
    // the credential store.
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "access_token", peer.token()).ok());
  }

  std::string status_of(std::string_view id) { return state.status.get(id).value_or(""); }

  ChannelSettings settings(std::optional<std::string> token = std::nullopt) {
    return ChannelSettings{"matrix", json{{"homeserver", peer.base_url() + "//"}}, {{"access_token", token.value_or(peer.token())}}};
  }

  // A session running until the test ends it (a revoked token does).
  std::future<Result<void>> start() {
    // The running session holds a reference to this pass, so it is a member and not a local. A
    // second start replaces it, so the earlier session must have ended first.
    pass = std::make_unique<TransportPass>(TransportPass{.state = state, .context = context, .connection = conn,
                                                         .settings = settings()});
    return asio::co_spawn(runtime.executor(), run_matrix_session(rooms, *pass), asio::use_future);
  }
  // The refused token makes the session return an error, which is why callers expect the result
  // not to be ok.
  Result<void> stop(std::future<Result<void>>& running) {
    peer.revoke_token();
    return running.get();
  }
  OrderedJson stored_state() { return *load_connection_state(state.store, kConn); }
  // The very first sync has no "since". Counting those that do shows how often the session has
  // come back for more after a batch.
  std::size_t syncs_with_since() {
    std::size_t n = 0;
    for (const auto& r : peer.requests())
      if (r.path() == "/_matrix/client/v3/sync" && r.target.find("since=") != std::string::npos) ++n;
    return n;
  }
  bool synced_past(std::size_t n) {
    return test::eventually([&] { return syncs_with_since() > n; });
  }

  test::MatrixPeer peer;
  // Shared by all sessions of one test, so a room looked up in the first session may still be
  // cached in the second.
  MatrixDirectRooms rooms;
  ChannelConnection conn;
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "matrix",
                        .connection_id = std::string(kConn), .generation = 1};
  std::unique_ptr<TransportPass> pass;
};

TEST_F(MatrixSessionTest, HistoryIsSkippedAndOnlyDirectRoomsAreAnswered) {
  peer.push_text(std::string(kDirect), std::string(kOwnerId), "before the start");
  auto running = start();
  ASSERT_TRUE(synced_past(0));
  EXPECT_TRUE(stored_state()["since"].is_string()) << stored_state().dump();
  // Three members make this room a group; its message must reach neither the gate nor the outbox.
  peer.set_members(std::string(kGroup), 3);
  peer.push_text(std::string(kGroup), std::string(kOwnerId), "hello group");
  peer.push_text(std::string(kDirect), std::string(kOwnerId), "Hello Quon");
  peer.push_text(std::string(kDirect), std::string(kOwnerId), "and again");
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() >= 2 && dispatched_texts().size() >= 2; }));
  // Waits for one more sync after the two replies, so a wrong third turn would have time to show
  // before the counts are checked.
  ASSERT_TRUE(synced_past(syncs_with_since()));
  EXPECT_FALSE(stop(running).ok());
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0].text.find("Hello Quon"), std::string::npos);
  for (const auto& sent : dispatched_texts()) EXPECT_EQ(sent.target, kDirect);
  // One members request per room, the cache answering the second message.
  EXPECT_EQ(peer.count("/_matrix/client/v3/rooms/%21direct%3Aexample.org/joined_members"), 1u);
  EXPECT_EQ(peer.count("/_matrix/client/v3/rooms/%21group%3Aexample.org/joined_members"), 1u);
}

TEST_F(MatrixSessionTest, AFailedReplyHalfWayAnswersOnlyTheRestWhenTheBatchComesAgain) {
  paused = true;  // the gate answers each message itself
  auto first = start();
  ASSERT_TRUE(synced_past(0));
  // The replies to "one" and "two" go through and the third fails, which ends the session with
  // that error.
  peer.fail_send(3, 502, {{"error", "upstream"}});
  for (const char* text : {"one", "two", "three"}) peer.push_text(std::string(kDirect), std::string(kOwnerId), text);
  const auto failed = first.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Matrix 502 Bad Gateway: upstream");
  EXPECT_EQ(peer.sends().size(), 3u);

  // The failed session has returned by now, so its pass can be replaced. The fetched messages come
  // again, but only the third reply is still owed: 3 sends become 4.
  auto second = start();
  ASSERT_TRUE(test::eventually([&] { return peer.sends().size() >= 4; }));
  ASSERT_TRUE(synced_past(syncs_with_since()));
  EXPECT_FALSE(stop(second).ok());
  const auto sent = peer.sends();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].body["body"], sent[2].body["body"]);
  EXPECT_EQ(sent[3].status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  // The stored position has moved past the three messages only now that each is answered, and the
  // outbox keeps no row for the delivered replies.
  EXPECT_EQ(stored_state()["since"], "s3");
}

TEST_F(MatrixSessionTest, ARoomThatRefusesTheAccountIsSkippedAndTheSessionGoesOn) {
  const std::string kicked = "!kicked:example.org";
  auto running = start();
  ASSERT_TRUE(synced_past(0));
  // The member lookup is what fails here, before any reply. The message in the direct room after
  // it shows the session carried on.
  peer.refuse_members(kicked, 403, {{"errcode", "M_FORBIDDEN"}, {"error", "You are not invited to this room."}});
  peer.push_text(kicked, std::string(kOwnerId), "are you there?");
  peer.push_text(std::string(kDirect), std::string(kOwnerId), "Hello Quon");
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() >= 1; }));
  ASSERT_TRUE(synced_past(syncs_with_since()));
  // Read before stop, because revoking the token ends the session with an error.
  EXPECT_EQ(status_of(kConn), "Connected");
  EXPECT_FALSE(stop(running).ok());
  EXPECT_NE(log_text().find("Matrix room " + kicked + " skipped: Matrix 403 Forbidden: You are not invited to this room."),
            std::string::npos);
}

TEST_F(MatrixSessionTest, ARefusedTokenStopsTheRunnerAndAMissingOneNeedsSetup) {
  // Revoked before the start, so the first whoami is refused. The runner must return by itself, or
  // run_on would not come back; one whoami in all shows it made no second attempt.
  peer.revoke_token();
  ChannelRunner runner = framed_runner(matrix_frame(), [this](TransportPass& p) { return run_matrix_session(rooms, p); });
  run_on(runtime, runner(context));
  EXPECT_EQ(status_of(kConn), "Matrix rejected this access token.");
  EXPECT_EQ(peer.count("/_matrix/client/v3/account/whoami"), 1u);

  // No access token among the secrets. The session returns ok, not an error, and sets `finished`,
  // so a missing token is told apart from a failed pass.
  TransportPass bare{.state = state, .context = context, .connection = conn,
                     .settings = ChannelSettings{"matrix", json{{"homeserver", peer.base_url()}}, {}}};
  EXPECT_TRUE(run_on(runtime, run_matrix_session(rooms, bare)).ok());
  EXPECT_TRUE(bare.finished);
  EXPECT_EQ(status_of(kConn), "Needs setup");
}

}  // namespace
}  // namespace qv::channels
