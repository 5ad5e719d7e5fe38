// A running Tlon connection against a scripted ship's Eyre channel: it signs in, subscribes,
// reads the event stream, answers DM posts as chat pokes and acknowledges each event once its
// post is handled; it recovers from a closed session, channel or subscription, stops only on
// errors the person must fix, and answers a DM invitation once in the process.
#include <gtest/gtest.h>

#include <thread>

#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/secrets.h"
#include "app/channels/tlon/tlon.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/tlon/eyre_ship.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace tlon;
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::kConn;
using test_support::run_on;

constexpr std::string_view kCode = "lidlut-tabwed-pillex-ridrup";

// Fixture for one stored connection, kConn, whose runner works against a ship child process that
// the test creates as a local. The test writes the row and secret with open(), launches the runner
// with start(), and the destructor shuts the runner down.
class TlonRunner : public test_support::ChannelFixture {
 protected:
  TlonRunner() {
    // A sleep through the scripted clock takes 50 ms of real time whatever length was asked for.
    // Waits between retries therefore fit the 20 s limits below, while a retry loop still gives up
    // the thread between rounds.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
    EXPECT_TRUE(add_tlon_channel(state).ok());
  }
  // The row is switched off before start_channel, so that call ends the runner instead of
  // launching another. Waiting for zero tasks here matters because state and runtime belong to the
  // base class and are destroyed only after this body. The test's EyreShip local is already gone
  // by now, so the runner has to finish without its ship.
  ~TlonRunner() override {
    auto db = state.store.open();
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    start_channel(state, kConn);
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  // Only stores the row and the login code; nothing connects until start() or start_channel. The
  // row must exist before either of them is called.
  void open(test::EyreShip& ship, std::string_view code = kCode) {
    connection("tlon", json{{"url", ship.url()}, {"ship", "~zod"}}.dump());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "code", std::string(code)).ok());
  }
  // The streams argument is a minimum, counted over every stream the ship has recorded, including
  // those it answered with an error. A failed ASSERT returns from this helper only, not from the
  // calling test.
  void start(test::EyreShip& ship, std::size_t streams = 1) {
    start_channel(state, kConn);
    ASSERT_TRUE(test::eventually([&] { return ship.record()["streams"].size() >= streams; }, 20s)) << log_text();
    ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
        << state.status.get(kConn).value_or("");
  }
  // The post ids stored for the connection. A failed load reads as an empty list, so a comparison
  // with expected ids fails instead of dereferencing an error.
  std::vector<std::string> seen() {
    auto loaded = tlon_load_state(state, kConn);
    return loaded ? *loaded : std::vector<std::string>{};
  }
  // Looks for an ack of exactly this event id; an ack of a later event does not count for an
  // earlier one.
  bool acked(std::uint64_t event, test::EyreShip& ship) {
    for (const auto& a : ship.actions())
      if (a["action"] == "ack" && a["event-id"] == event) return true;
    return false;
  }
  // Runs the runner to its end on the calling thread, without start_channel. It returns only when
  // the runner gives up by itself, so a configuration that is retried would block the test here.
  void run_until_stopped() {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "tlon",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, run_tlon(context));
  }

  // A fixture member, so the directory handed to the ship process outlives the EyreShip local in
  // each test body.
  test::TempDir dir;
};

// The steps build on each other: the repeated post reuses the id answered first, and the reopened
// stream resumes from the event acknowledged last before the drop.
TEST_F(TlonRunner, ADmPostIsAnsweredAsAChatPokeAndAcknowledgedAfterwards) {
  test::EyreShip ship(dir.path(), json{{"ship", "zod"}, {"code", kCode}});
  allow("~nec", "owner");
  open(ship);
  start(ship);
  // The subscription has to be the very first action on the channel. Its ship is written "zod",
  // although the connection is configured with "~zod".
  const json subscribe = ship.actions()[0];
  EXPECT_EQ(subscribe["action"], "subscribe");
  EXPECT_EQ(subscribe["ship"], "zod");
  EXPECT_EQ(subscribe["app"], "chat");
  EXPECT_EQ(subscribe["path"], "/v3");
  EXPECT_EQ(ship.record()["streams"][0]["lastEventId"], nullptr);
  // The line is written just after the status changes, in the runner's own step.
  EXPECT_TRUE(test::eventually([&] { return log_text().find("Tlon connected as ~zod") != std::string::npos; }, 20s))
      << log_text();

  const json said = ship.say("~nec", "is the build green?");
  // The ack is the last step in handling a post, so once it is seen the turn, the invitation
  // answer and the reply are already recorded and the checks below need no waiting.
  ASSERT_TRUE(test::eventually([&] { return acked(said["event"], ship); }, 20s)) << log_text();
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "is the build green?");
  const json rsvp = ship.pokes("chat-dm-rsvp");
  ASSERT_EQ(rsvp.size(), 1u);
  EXPECT_EQ(rsvp[0]["json"], json({{"ship", "~nec"}, {"ok", true}}));
  const json posts = ship.pokes("chat-dm-action");
  ASSERT_EQ(posts.size(), 1u);
  const json& post = posts[0]["json"];
  EXPECT_EQ(post["ship"], "~nec");
  EXPECT_TRUE(post["diff"]["id"].get<std::string>().starts_with("~zod/170.141.184.")) << post.dump();
  const json& memo = post["diff"]["delta"]["add"]["memo"];
  EXPECT_EQ(memo["content"], json::array({{{"inline", {"Hello from Quon."}}}}));
  EXPECT_EQ(memo["author"], "~zod");
  EXPECT_EQ(memo["sent"], now_ms.load());
  // The post id and the memo's sent time both come from the fixture's clock, which is why they can
  // be compared exactly.
  EXPECT_EQ(post["diff"]["id"], "~zod/" + tlon_post_time(static_cast<std::uint64_t>(now_ms.load())));
  // The ack follows the post; the action ids keep growing.
  const json all = ship.actions();
  // Starting from 0 requires the first id to be at least 1. Ids 1, 2, 3 pass; a repeated 2 fails.
  // Delete actions are left out of the comparison.
  std::int64_t last_id = 0;
  // Each index keeps the last match. If no ack were found, ack_at would stay 0 and the strict
  // comparison after the loop would fail.
  std::size_t post_at = 0, ack_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i]["action"] == "delete") continue;
    EXPECT_GT(all[i]["id"].get<std::int64_t>(), last_id);
    last_id = all[i]["id"];
    if (all[i].value("mark", "") == "chat-dm-action") post_at = i;
    if (all[i]["action"] == "ack") ack_at = i;
  }
  EXPECT_LT(post_at, ack_at);
  EXPECT_EQ(seen(), std::vector<std::string>{said["post"].get<std::string>()});

  // The same post delivered again, a post of our own ship and a group post: acknowledged, not answered.
  const std::string again = json{{"id", 0}, {"response", "diff"},
                                 {"json", {{"id", said["post"]}, {"whom", "~nec"},
                                           {"response", {{"add", {{"memo", {{"author", "~nec"},
                                                                            {"content", {{{"inline", {"x"}}}}}}}}}}}}}}.dump();
  const json repeated = ship.call("POST", "/event", json{{"data", again}}.dump());
  const json own = ship.call("POST", "/say", json{{"from", "~nec"}, {"author", "~zod"}, {"text", "mine"}}.dump());
  const json group = ship.call("POST", "/say", json{{"from", "~nec"}, {"whom", "chat/~nec/general"}, {"text", "all"}}.dump());
  const json refused = ship.call("POST", "/event", json{{"data", R"({"id":9,"response":"poke","err":"no"})"}}.dump());
  ship.call("POST", "/event", json{{"data", "not json"}}.dump());
  // The refused poke was queued after the repeated, own and group posts, so its ack means those
  // three have been dealt with and their acks can be checked at once.
  ASSERT_TRUE(test::eventually([&] { return acked(refused["event"], ship); }, 20s)) << log_text();
  for (const json* e : {&repeated, &own, &group}) EXPECT_TRUE(acked((*e)["event"], ship));
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(ship.pokes("chat-dm-action").size(), 1u);
  EXPECT_NE(log_text().find("Tlon refused a poke from this channel"), std::string::npos);

  // A stream that ends is opened again on the same channel from the last acknowledged event.
  ship.call("POST", "/drop");
  ASSERT_TRUE(test::eventually([&] { return ship.record()["streams"].size() == 2; }, 20s)) << log_text();
  const json stream = ship.record()["streams"][1];
  EXPECT_EQ(stream["channel"], ship.record()["streams"][0]["channel"]);
  // The unparsable event sent after the refused poke does not move the resume point: the expected
  // id is still that of the refused poke.
  EXPECT_EQ(stream["lastEventId"], refused["event"]);

  // Turning the connection off deletes its channel on the ship.
  {
    // The row must read as disabled before start_channel is called, since that call is what makes
    // the runner act on the change.
    auto db = state.store.open();
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return ship.actions().back()["action"] == "delete"; }, 20s));
  EXPECT_EQ(ship.record()["puts"].back()["channel"], stream["channel"]);
  // The final status is checked only after the runner's task has ended, because the delete reaches
  // the ship before the runner is done.
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  EXPECT_EQ(state.status.get(kConn), "Off");
}

// The invitation of a DM is answered once in this process, also when the ship refused that
// answer: the stored reply goes after the restart without a second one.
TEST_F(TlonRunner, AnInvitationIsAnsweredOnceAlsoWhenTheShipRefusedTheAnswer) {
  // With failRsvp at 1 the ship refuses the first invitation answer and accepts later requests.
  test::EyreShip ship(dir.path(), json{{"ship", "zod"}, {"code", kCode}, {"failRsvp", 1}});
  allow("~bus", "owner");
  open(ship);
  start(ship);
  const json said = ship.say("~bus", "hello?");
  // The ack comes only after the whole detour: the turn runs, the invitation answer fails with
  // HTTP 500, the runner reconnects, and the stored reply is posted.
  ASSERT_TRUE(test::eventually([&] { return acked(said["event"], ship); }, 20s)) << log_text();
  EXPECT_NE(log_text().find("Tlon channel unavailable: Your ship refused a channel request (HTTP 500)."),
            std::string::npos);
  // One answer to the invitation (refused), then the stored reply's post, one turn.
  const json all = ship.actions();
  std::vector<std::string> marks;
  for (const auto& a : all)
    if (a.contains("mark")) marks.push_back(a["mark"]);
  // The ship records the refused poke too, so a second attempt at the invitation would show up as
  // a third mark.
  EXPECT_EQ(marks, (std::vector<std::string>{"chat-dm-rsvp", "chat-dm-action"}));
  EXPECT_EQ(turns_seen().size(), 1u);
  // An empty outbox shows that the reply was removed once it was delivered, so it will not be
  // posted again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  const json next = ship.say("~bus", "and now?");
  ASSERT_TRUE(test::eventually([&] { return acked(next["event"], ship); }, 20s)) << log_text();
  EXPECT_EQ(ship.pokes("chat-dm-rsvp").size(), 1u);
  EXPECT_EQ(ship.pokes("chat-dm-action").size(), 2u);
}

// Two sends to a new ship at once answer its invitation once: the DM is entered in the same
// step that finds it new, before the answer goes.
TEST_F(TlonRunner, TwoSendsAtOnceAnswerTheInvitationOnce) {
  // holdRsvp keeps the invitation answer pending until /release, which holds open the window in
  // which the second send could answer it as well.
  test::EyreShip ship(dir.path(), json{{"ship", "zod"}, {"code", kCode}, {"holdRsvp", true}});
  auto sender = state.senders.find("tlon");
  ASSERT_TRUE(sender);
  ChannelSettings settings{"tlon", json{{"url", ship.url()}}, {{"code", std::string(kCode)}}};
  auto send = [&] {
    auto sent = run_on(runtime, sender->send("", settings, "~lur", "hi"));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
  };
  std::thread first(send), second(send);
  // Held: the first send's answer to the invitation; the other send either posts meanwhile or
  // answers the invitation too.
  const bool both_went = test::eventually(
      [&] { return ship.pokes("chat-dm-rsvp").size() + ship.pokes("chat-dm-action").size() >= 2; }, 20s);
  // The release and both joins come before the assertion on both_went. Without the release a held
  // send could not finish, and returning early with joinable threads would terminate the process.
  ship.call("POST", "/release", "{}");
  first.join();
  second.join();
  ASSERT_TRUE(both_went);
  // Both outcomes satisfy the wait above: one answer plus one post makes 2, and so do two answers.
  // Only this count tells them apart.
  EXPECT_EQ(ship.pokes("chat-dm-rsvp").size(), 1u);
  EXPECT_EQ(ship.pokes("chat-dm-action").size(), 2u);
}

TEST_F(TlonRunner, TheSessionTheChannelAndTheSubscriptionAreRenewedAsTheShipAsks) {
  test::EyreShip ship(dir.path(), json{{"ship", "zod"}, {"code", kCode}, {"streamStatus", {403, 404, 500}}});
  open(ship);
  // The first three streams get 403, 404 and 500 in turn, so the fourth is the first that can lead
  // to "Connected".
  start(ship, 4);
  const json record = ship.record();
  // 403: a second login with its own channel; 404: a new channel; 500: the same channel again.
  EXPECT_EQ(record["logins"], 2);
  const json streams = record["streams"];
  EXPECT_NE(streams[0]["channel"], streams[1]["channel"]);
  EXPECT_NE(streams[1]["channel"], streams[2]["channel"]);
  EXPECT_EQ(streams[2]["channel"], streams[3]["channel"]);
  std::size_t subscribes = 0;
  for (const auto& a : ship.actions()) subscribes += a["action"] == "subscribe";
  // Four streams but three subscriptions: one for the first channel, one after the 403 and one
  // after the 404. The retry after the 500 keeps its channel and does not subscribe again.
  EXPECT_EQ(subscribes, 3u);
  const std::string log = log_text();
  for (const char* line : {"Tlon channel unavailable: Your ship ended the session. Signing in again.",
                           "Tlon channel unavailable: Your ship closed the channel. Reopening it.",
                           "Tlon channel unavailable: Your ship refused the event stream (HTTP 500)."})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // "quit" ends the subscription: a new channel, subscribed, streamed without Last-Event-ID.
  const json said = ship.say("~wes", "ping");
  // No allow() call covers ~wes, yet the event is acknowledged. Having an acknowledged event also
  // gives the null Last-Event-ID check below its meaning: the new channel must not inherit the old
  // position.
  ASSERT_TRUE(test::eventually([&] { return acked(said["event"], ship); }, 20s));
  ship.call("POST", "/event", json{{"data", R"({"response":"quit"})"}}.dump());
  ASSERT_TRUE(test::eventually([&] { return ship.record()["streams"].size() == 5; }, 20s)) << log_text();
  const json last = ship.record()["streams"][4];
  EXPECT_NE(last["channel"], streams[3]["channel"]);
  EXPECT_EQ(last["lastEventId"], nullptr);
  EXPECT_NE(log_text().find("Your ship ended the chat subscription. Subscribing again."), std::string::npos);
}

TEST_F(TlonRunner, ErrorsThePersonMustFixStopTheConnectionAndOthersAreRetried) {
  test::EyreShip ship(dir.path(), json{{"ship", "zod"}, {"code", kCode}});
  // "wrong-code" has an acceptable form and is turned down by the ship, while "Code 1" already
  // fails the check on form, hence the two different messages.
  const struct {
    json config;
    std::string code, status;
  } stops[] = {
      {{{"url", ship.url()}}, "wrong-code", "Your ship rejected this login code."},
      {{{"url", ship.url()}, {"ship", "~nec"}}, std::string(kCode), "This login code signs in to ~zod, not ~nec."},
      {{{"url", "ship.example"}}, std::string(kCode), "Enter the Ship URL starting with http:// or https://."},
      {{{"url", ship.url()}}, "Code 1", "Paste the login code exactly as +code prints it, like dozmar-binwes-namlur-fodtic."},
  };
  // Each round replaces the row and the secret of the same connection. Reaching the status check
  // is itself part of the test, as the runner must have returned.
  for (const auto& s : stops) {
    connection("tlon", s.config.dump());
    ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "code", s.code).ok());
    run_until_stopped();
    EXPECT_EQ(state.status.get(kConn), s.status);
  }
  ASSERT_TRUE(delete_channel_secret(state.credentials(), kConn, "code").ok());
  const auto logins = ship.record()["logins"].get<int>();
  run_until_stopped();
  EXPECT_EQ(state.status.get(kConn), "Needs setup");
  // An unchanged login count shows that without a stored code the runner stops before it tries to
  // sign in.
  EXPECT_EQ(ship.record()["logins"], logins);

  // An unreachable ship is tried again and again.
  connection("tlon", json{{"url", fmt::format("http://127.0.0.1:{}", test::free_loopback_port())}}.dump());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "code", std::string(kCode)).ok());
  // Started in the background because this runner keeps retrying and does not return; the
  // fixture's destructor ends it.
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find("Tlon channel unavailable: Could not reach your ship."); at != std::string::npos;
         at = log.find("Tlon channel unavailable: Could not reach your ship.", at + 1))
      ++n;
    // Three log lines mean that the attempt after a retry failed and was retried as well, not just
    // the first one.
    return n >= 3;
  }, 20s));
}

TEST_F(TlonRunner, TheDispatcherSignsInPostsAndDeletesItsChannel) {
  test::EyreShip ship(dir.path(), json{{"ship", "zod"}, {"code", kCode}});
  auto sender = state.senders.find("tlon");
  ASSERT_TRUE(sender);
  ChannelSettings settings{"tlon", json{{"url", ship.url()}}, {{"code", std::string(kCode)}}};
  // 9000 characters, with the letter changing at each expected cut: 4000 of 'a', 4000 of 'b' and
  // 1000 of 'c'. A cut in the wrong place would mix letters in a part.
  const std::string text = std::string(4000, 'a') + std::string(4000, 'b') + std::string(1000, 'c');
  auto sent = run_on(runtime, sender->send("", settings, "~lur", text));
  ASSERT_TRUE(sent) << sent.error().message;
  const json posts = ship.pokes("chat-dm-action");
  ASSERT_EQ(posts.size(), 3u);
  // Post ids are derived from the clock, so parts sent in quick succession must still end up with
  // different ids.
  EXPECT_NE(posts[0]["json"]["diff"]["id"], posts[1]["json"]["diff"]["id"]);
  EXPECT_EQ(posts[0]["json"]["diff"]["delta"]["add"]["memo"]["content"], json::array({{{"inline", {std::string(4000, 'a')}}}}));
  EXPECT_EQ(posts[2]["json"]["diff"]["delta"]["add"]["memo"]["content"], json::array({{{"inline", {std::string(1000, 'c')}}}}));
  const json all = ship.actions();
  // A send through the dispatcher has no runner to keep a channel for, so it closes its own after
  // the last part.
  EXPECT_EQ(all.back()["action"], "delete");
  // The three parts go to one new recipient, so the invitation is answered once, not once per
  // part.
  EXPECT_EQ(ship.pokes("chat-dm-rsvp").size(), 1u);
  auto refused = run_on(runtime, sender->send("", settings, "chat/~lur/general", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This Tlon recipient is not a ship name.");
  EXPECT_TRUE(refused.error().refused_for_good()) << "a recipient that is no ship stays so";
}

}  // namespace
}  // namespace qv::channels
