// The Zalo bots against the Zalo Bot Platform served from loopback as its real host: updates
// read into messages, replies in pieces, the seen list, and both runners answering each
// message once inside the poll, a stored reply sent again without a second turn.
#include <gtest/gtest.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/zalo/zalo.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/zalo_bot_peer.h"

namespace qv::channels {
using namespace zalo;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// Numeric id, colon, secret: the form the runner asks for. Tests that use it get past the check on
// the token's shape and reach the peer.
constexpr std::string_view kToken = "123456789:abc-xyz";

Json update(Json message, std::string event = "message.text.received") {
  return Json{{"event_name", std::move(event)}, {"message", std::move(message)}};
}
// The id and date are Json, not fixed types, so a test can send a number where Zalo sends text, or
// leave the date out. The chat id stays "u-ana" whatever from_id is, and the spaces around "Ana"
// make each expected name a check of trimming too.
Json private_text(Json id, std::string text, Json date = nullptr, Json from_id = "u-ana") {
  Json m{{"message_id", std::move(id)},
         {"from", {{"id", std::move(from_id)}, {"display_name", " Ana "}, {"is_bot", false}}},
         {"chat", {{"id", "u-ana"}, {"chat_type", "PRIVATE"}}},
         {"text", std::move(text)}};
  // A null date leaves the key out altogether, which is how the tests make an undated message.
  if (!date.is_null()) m["date"] = std::move(date);
  return m;
}

TEST(ZaloRules, UpdatesBecomeMessagesOnlyWhenMeantForTheBot) {
  // The mention gives way to one space and the ends are trimmed. "Hi @QUONBOT, there" thus keeps
  // its own space, gains one and reads "Hi  , there", while "@quonbot hello" loses its leading
  // blanks. nullopt means the bot was not mentioned, which is also the answer when the bot's name
  // is empty.
  const struct {
    std::string text, bot;
    std::optional<std::string> expected;
  } mentions[] = {
      {"@quonbot hello", "QuonBot", "hello"},
      {"Hi @QUONBOT, there", "QuonBot", "Hi  , there"},
      {"hello all", "QuonBot", std::nullopt},
      {"@QuonBot hi", "", std::nullopt},
      // Lowering changed the text's length: the text stays whole.
      {"\u0130 @quonbot hi", "QuonBot", "\u0130 @quonbot hi"},
  };
  for (const auto& tc : mentions) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(zalo_group_mention(tc.text, tc.bot), tc.expected);
  }

  // The date is in seconds here and is expected back in milliseconds: 1'700'000'000 becomes
  // 1'700'000'000'000.
  Json group = private_text("g1", "@QuonBot  good morning", 1'700'000'000);
  group["chat"]["chat_type"] = "GROUP";
  // Copied after the chat type is set, so this one is a group message as well and differs in its
  // text alone.
  Json unmentioned = group;
  unmentioned["text"] = "good morning";
  // The sender's id equals the "900" passed below as the bot's own id. Without that check the bot
  // would answer itself.
  Json own = private_text("o1", "hi", nullptr, "900");
  Json bot_flag = private_text("b1", "hi");
  bot_flag["from"]["is_bot"] = true;
  Json odd_chat = private_text("c1", "hi");
  odd_chat["chat"]["chat_type"] = "OA";
  // Three rules in one message: a numeric id becomes the text "77", a date already in milliseconds
  // is kept as it is, and a sender with no name becomes "Zalo user".
  Json nameless = private_text(77, " hi ", 1'700'000'000'123);
  nameless["from"].erase("display_name");
  // A row whose id is nullopt expects no message at all. Its text and name are not looked at,
  // because the loop goes on to the next row first. A date of 0 stands for a message that carried
  // none.
  const struct {
    std::string label;
    Json update;
    std::optional<std::string> id, text, name;
    std::uint64_t date;
  } bots[] = {
      {"group with mention", update(group), "g1", "good morning", "Ana", 1'700'000'000'000},
      {"group without", update(unmentioned), std::nullopt, std::nullopt, std::nullopt, 0},
      {"own", update(own), std::nullopt, std::nullopt, std::nullopt, 0},
      {"a bot", update(bot_flag), std::nullopt, std::nullopt, std::nullopt, 0},
      {"other chat", update(odd_chat), std::nullopt, std::nullopt, std::nullopt, 0},
      {"unsupported", update(private_text("u1", "hi"), "message.unsupported.received"), "u1", "hi", "Ana", 0},
      {"sticker event", update(private_text("s1", "hi"), "message.sticker.received"), std::nullopt, std::nullopt,
       std::nullopt, 0},
      {"numeric id, ms date", update(nameless), "77", "hi", "Zalo user", 1'700'000'000'123},
      {"blank", update(private_text("e1", "   ")), std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const auto& tc : bots) {
    SCOPED_TRACE(tc.label);
    auto m = zalo_parse_update(tc.update, "900", "QuonBot");
    // Has to be an ASSERT: past this point the row's optionals are dereferenced, which is valid
    // only if both sides agree that there is a message.
    ASSERT_EQ(m.has_value(), tc.id.has_value());
    if (!m) continue;
    EXPECT_EQ(m->id, *tc.id);
    EXPECT_EQ(m->text, *tc.text);
    EXPECT_EQ(m->sender_name, *tc.name);
    EXPECT_EQ(m->date, tc.date);
    EXPECT_EQ(m->chat_id, "u-ana");
  }

  // This parser gives dates in whole seconds, so 1'700'000'000'999 loses its last three digits and
  // is not rounded up. With no display name it falls back to the sender's id, where the other
  // parser says "Zalo user".
  Json no_name = private_text("n1", "hi", 1'700'000'000'999);
  no_name["from"].erase("display_name");
  // Here a missing name marks the rows that expect no message. The rules are narrower than above:
  // a numeric id, a group message even with a mention, and the unsupported event are all turned
  // away. A negative date counts as 0.
  const struct {
    std::string label;
    Json update;
    std::optional<std::string> name;
    std::uint64_t date;
  } clawbots[] = {
      {"private", update(private_text("k1", " hi ", 1'700'000'000)), "Ana", 1'700'000'000},
      {"date in ms, no name", update(no_name), "u-ana", 1'700'000'000},
      {"negative date", update(private_text("k2", "hi", -5)), "Ana", 0},
      {"numeric id", update(private_text(12, "hi")), std::nullopt, 0},
      {"group", update(group), std::nullopt, 0},
      {"unsupported", update(private_text("k3", "hi"), "message.unsupported.received"), std::nullopt, 0},
  };
  for (const auto& tc : clawbots) {
    SCOPED_TRACE(tc.label);
    auto m = zalo_clawbot_parse_update(tc.update);
    ASSERT_EQ(m.has_value(), tc.name.has_value());
    if (!m) continue;
    EXPECT_EQ(m->text, "hi");
    EXPECT_EQ(m->sender_name, *tc.name);
    EXPECT_EQ(m->date, tc.date);
  }
}

// Runs the real runners against the loopback peer, with the waits between tries shortened. Runner
// tasks use the peer and the sleep hook, which captures this object, so they must have ended
// before the members go away; the destructor sees to that.
class ZaloTest : public test_support::ChannelFixture {
 protected:
  ZaloTest() : peer(ca) {
    // Notes the wait the runner asked for, then pauses for just 2ms. Tests can check a wait of 2s
    // without spending it, and the runner still yields between tries.
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      {
        // The inner block releases the lock before the co_await. A mutex held across a suspension
        // could block the test thread reading sleeps, and the coroutine may resume on another
        // thread than the one that locked it.
        std::lock_guard lock(mu);
        sleeps.push_back(wait);
      }
      co_await sleep_for(2ms);
    };
    EXPECT_TRUE(add_zalo_channels(state, peer.options()).ok());
  }
  ~ZaloTest() override {
    // take() removes the entry and hands it over, and gives nothing if the runner has already
    // stopped by itself.
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
    // Cancelling is a request, not the end of the task, so wait until nothing runs before the peer
    // and the list of sleeps are destroyed.
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }

  // The token and the connection are in place before the runner starts, since it reads them on its
  // way up. A failed ASSERT in here leaves this helper and not the test that called it.
  void start(std::string provider, std::string token = std::string(kToken)) {
    // An empty token stores nothing, which gives the "Needs setup" case a connection without a
    // secret.
    if (!token.empty()) {
      ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", token).ok());
    }
    connection(provider);
    start_channel(state, kConn);
  }
  bool status_becomes(std::string_view wanted) {
    return test::eventually([&] { return state.status.get(kConn).value_or("") == wanted; }, 20s);
  }
  // A runner that ended by itself no longer has a generation under this connection. The status
  // text alone could not tell that from one waiting to try again.
  bool stopped() { return test::eventually([&] { return !state.runners.generation_of(kConn); }, 20s); }
  // Null Json when nothing has been stored.
  OrderedJson stored_state() {
    auto s = load_connection_state(state.store, kConn);
    return s ? *s : OrderedJson();
  }

  // Must stay above peer: members are built in the order they are declared, and the peer is built
  // from this CA.
  test::TestCa ca;
  test::ZaloBotPeer peer;
  std::vector<std::chrono::milliseconds> sleeps;  // guarded by mu
};

TEST_F(ZaloTest, RepliesGoOutInPiecesOfTwoThousandCharacters) {
  // 4,500 characters, so two full pieces and a rest of 500. A different letter for each piece
  // shows up a wrong cut or a wrong order.
  const std::string text = std::string(2000, 'a') + std::string(2000, 'b') + std::string(500, 'c');
  ASSERT_TRUE(run_on(runtime, zalo_send(zalo_client(15s, peer.options()), std::string(kToken), "u-ana", text)).ok());
  // Blank text counts as success but sends nothing, which is why three calls are expected below
  // and not four.
  ASSERT_TRUE(run_on(runtime, zalo_clawbot_send(std::string(kToken), "u-ana", "  \n", peer.options())).ok());
  EXPECT_EQ(peer.texts(), (std::vector<std::string>{std::string(2000, 'a'), std::string(2000, 'b'), std::string(500, 'c')}));
  const auto calls = peer.calls("sendMessage");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].token, kToken);
  // Comparing the whole dump also fails on an added field, not just on a wrong value.
  EXPECT_EQ(calls[0].body.dump(), Json({{"chat_id", "u-ana"}, {"text", std::string(2000, 'a')}}).dump());
}

// A refusal says whether it stands, by Zalo's error code (an HTTP status) or the answer's
// status: a rejected token, a busy or failing Zalo does not.
TEST_F(ZaloTest, ARefusedReplySaysWhetherItStands) {
  // The second and fourth rows have no error_code, so the HTTP status takes its place; in the
  // others the code counts although the status is 200. Only the two 400s stand for good. The 429,
  // the 500 and the rejected token leave the reply open to another try.
  const struct {
    int status;
    Json envelope;
    std::string sentence;
    bool for_good;
  } cases[] = {
      {200, {{"ok", false}, {"error_code", 400}, {"description", "chat not found"}},
       "Zalo sendMessage failed (400): chat not found", true},
      {400, {{"ok", false}, {"description", "bad"}}, "Zalo sendMessage failed (400): bad", true},
      {200, {{"ok", false}, {"error_code", 429}, {"description", "slow down"}},
       "Zalo sendMessage failed (429): slow down", false},
      {500, {{"ok", false}, {"description", "oops"}}, "Zalo sendMessage failed (500): oops", false},
      {200, {{"ok", false}, {"error_code", 401}, {"description", "no"}}, "Zalo rejected this bot token.", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sentence);
    peer.script("sendMessage", tc.status, tc.envelope);
    auto sent = run_on(runtime, zalo_send(zalo_client(15s, peer.options()), std::string(kToken), "u-ana", "hi"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, tc.sentence);
    EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
  }
  // The ClawBot's sentence leaves out the code, yet the 400 still decides that the refusal stands.
  peer.script("sendMessage", 200, {{"ok", false}, {"error_code", 400}, {"description", "chat not found"}});
  auto claw = run_on(runtime, zalo_clawbot_send(std::string(kToken), "u-ana", "hi", peer.options()));
  ASSERT_FALSE(claw.ok());
  EXPECT_EQ(claw.error().message, "Zalo sendMessage failed: chat not found");
  EXPECT_TRUE(claw.error().refused_for_good());
  // An empty body has no error_code to go by, so the 403 status alone must be read as a rejected
  // token.
  peer.script("sendMessage", 403, Json::object());
  auto rejected = run_on(runtime, zalo_clawbot_send(std::string(kToken), "u-ana", "hi", peer.options()));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message, "Zalo rejected this ClawBot token.");
  EXPECT_FALSE(rejected.error().refused_for_good());
}

TEST_F(ZaloTest, TheSeenListKeepsTheNewestIds) {
  connection("zalo");
  // Both limits go through the same function. Each round starts from an empty list and writes over
  // the state the round before left behind.
  for (std::size_t kept : {kZaloSeenKept, kZaloClawbotSeenKept}) {
    SCOPED_TRACE(std::to_string(kept));
    ZaloSeen seen{.since = 5, .kept = kept};
    // The <= marks one id more than the list keeps, m0 up to m{kept}. The first, m0, has to fall
    // out, leaving m1 at the front.
    for (int i = 0; i <= static_cast<int>(kept); ++i)
      ASSERT_TRUE(zalo_mark_delivered(state.store, kConn, seen, "m" + std::to_string(i)).ok());
    const OrderedJson st = stored_state();
    ASSERT_EQ(st["seen"].size(), kept);
    EXPECT_EQ(st["seen"].front(), "m1");
    EXPECT_EQ(st["seen"].back(), "m" + std::to_string(kept));
    // Just since and seen are stored; kept is a setting of the caller and must not reach the
    // state. OrderedJson keeps the order of writing, so begin() is the key written first.
    EXPECT_EQ(st.size(), 2u) << st.dump();
    EXPECT_EQ(st.begin().key(), "since");
  }
}

TEST_F(ZaloTest, ABotAnswersPrivateMessagesAndItsMentionsOnce) {
  allow("u-ana", "owner");
  const std::uint64_t now_ms = static_cast<std::uint64_t>(state.services.unix_ms());
  // This date is in seconds and those of m1 in milliseconds. Both must land after the starting
  // moment, or the message would count as old.
  Json group = private_text("g1", "@quonbot good morning", now_ms / 1000 + 5);
  group["chat"]["chat_type"] = "GROUP";
  peer.push_update(update(private_text("m1", "Hi Quon", now_ms + 10)));
  // The same id twice: the second must be dropped by the seen list, not answered again.
  peer.push_update(update(private_text("m1", "Hi Quon", now_ms + 10)));
  peer.push_update(update(private_text("old", "before", now_ms / 1000 - 100)));
  peer.push_update(update(group));
  // A null among the updates must not stop the runner, as the undated message behind it still has
  // to be answered.
  peer.push_update(nullptr);
  peer.push_update(update(private_text("nodate", "no date")));
  // A state without `since` starts afresh: its seen list goes with it.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", std::string(kToken)).ok());
  connection("zalo");
  // Saved before the start, because the runner loads its state when it comes up.
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"seen", {"stale"}}}).ok());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return peer.texts().size() >= 3; }, 20s)) << log_text();
  // The wait above ends at the third reply. This pause gives a wrong fourth one, for the repeat or
  // the old message, time to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.texts().size(), 3u);
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 3u);
  // Turns run in the order of the updates, so the group message is the second one, and its mention
  // has been taken out before the turn sees it.
  EXPECT_NE(turns[1].text.find("good morning"), std::string::npos);
  EXPECT_EQ(turns[1].text.find("quonbot"), std::string::npos);
  EXPECT_EQ(state.status.get(kConn), "Connected");
  const OrderedJson st = stored_state();
  // since is the moment of the start, in milliseconds for this provider. "stale" is gone from the
  // list, and m1 stands in it once.
  EXPECT_EQ(st["since"], now_ms);
  EXPECT_EQ(st["seen"].dump(), R"(["m1","g1","nodate"])") << "an old message leaves no trace";
  const auto polls = peer.calls("getUpdates");
  ASSERT_FALSE(polls.empty());
  // The timeout goes out as a string, not a number.
  EXPECT_EQ(polls[0].body.dump(), R"({"timeout":"30"})");
  EXPECT_NE(log_text().find("Zalo connected"), std::string::npos);
}

TEST_F(ZaloTest, AReplyThatFailedIsSentAgainWithoutASecondTurn) {
  allow("u-ana", "owner");
  // The first send is lost on the way. The turn has already run by then, so its stored reply is
  // what the retry must send.
  peer.drop_sends(1);
  peer.push_update(update(private_text("m1", "Hi", nullptr)));
  peer.push_update(update(private_text("m1", "Hi", nullptr)));
  start("zalo");
  ASSERT_TRUE(test::eventually([&] { return peer.texts().size() == 1; }, 20s)) << log_text();
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_NE(log_text().find("Zalo channel unavailable: Could not reach Zalo."), std::string::npos);
  // The runner may still be adding to the list, so it is copied under the lock and checked
  // afterwards.
  auto waits = [&] {
    std::lock_guard lock(mu);
    return sleeps;
  }();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), 2s);
  // The peer has the text a moment before the stored reply is deleted, so the empty outbox is
  // waited for too.
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }));
}

TEST_F(ZaloTest, TheRunnerStopsOnlyForTheTokenAndTheWebhookIsRetried) {
  // Each scripted entry is a method with the HTTP status and body of its answer. stops tells an
  // ending that needs the user, such as a bad or missing token, from one the runner gets over by
  // trying again, such as the webhook or a 500.
  const struct {
    std::string provider, token;
    std::vector<std::pair<std::string, std::pair<int, Json>>> scripted;
    std::string status;
    bool stops;
  } cases[] = {
      {"zalo", "https://bot.zaloplatforms.com/123:abc", {},
       "Paste only the bot token from the Zalo Bot Platform, not a link or a whole message.", true},
      {"zalo", "12345", {}, "Paste the bot token from the Zalo Bot Platform. It has a numeric id, a colon and a secret.",
       true},
      {"zalo", std::string(kToken), {{"getMe", {401, {{"ok", false}}}}}, "Zalo rejected this bot token.", true},
      {"zalo", std::string(kToken), {{"getWebhookInfo", {200, {{"ok", true}, {"result", {{"url", "https://x"}}}}}}},
       "This Zalo bot has a webhook set. Remove it in the Zalo Bot Platform so Quonvelli can poll.", false},
      {"zalo", "", {}, "Needs setup", true},
      {"zalo-clawbot", "123:has.dot", {{"getMe", {403, {{"ok", false}}}}}, "Zalo rejected this ClawBot token.", true},
      {"zalo-clawbot", std::string(kToken), {{"getMe", {200, {{"ok", false}, {"error_code", 500}, {"description", "boom"}}}}},
       "Zalo getMe failed: boom", false},
  };
  // The rows share one connection, so the old token is deleted first. Otherwise the row with the
  // empty token would find the one stored by the row before it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    (void)delete_channel_secret(state.credentials(), kConn, "token");
    for (const auto& [method, answer] : tc.scripted) peer.script(method, answer.first, answer.second);
    start(tc.provider, tc.token);
    ASSERT_TRUE(status_becomes(tc.status)) << state.status.get(kConn).value_or("");
    if (tc.stops) {
      EXPECT_TRUE(stopped());
    } else {
      // It tries again and gets on with polling.
      EXPECT_TRUE(status_becomes("Connected")) << state.status.get(kConn).value_or("");
    }
    // A runner that goes on polling must be gone before the next row starts another on the same
    // connection.
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
}

TEST_F(ZaloTest, AClawBotAnswersABatchAndRecordsOldMessagesUnanswered) {
  allow("u-ana", "owner");
  const std::uint64_t now = static_cast<std::uint64_t>(state.services.unix_s());
  // One poll result holding four messages. Just k1 is answered: k-old is from before the start,
  // the numeric id is not accepted by this parser, and seen-before is in the stored list.
  peer.push_update(Json::array({update(private_text("k-old", "old", now - 100)),
                                update(private_text("k1", "first", now + 1)),
                                update(private_text(5, "numeric id")),
                                update(private_text("seen-before", "again"))}));
  // A date in milliseconds, read back as now + 2 seconds. Taken as it stands it would be far in
  // the future.
  peer.push_update(update(private_text("k2", "second", (now + 2) * 1000)));
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", std::string(kToken)).ok());
  connection("zalo-clawbot");
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"seen", {"seen-before"}}}).ok());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return peer.texts().size() >= 2; }, 20s)) << log_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.texts().size(), 2u);
  EXPECT_EQ(turns_seen().size(), 2u);
  EXPECT_EQ(peer.calls("getMe").size(), 1u) << "the bot is checked once while the polls go well";
  const OrderedJson st = stored_state();
  EXPECT_EQ(st["since"], now) << "a missing since is set with the seen list kept";
  // k-old is recorded although it got no reply, unlike with "zalo", where an old message is not
  // written down. The numeric id leaves nothing.
  EXPECT_EQ(st["seen"].dump(), R"(["seen-before","k-old","k1","k2"])");
  EXPECT_EQ(state.status.get(kConn), "Connected");
}

TEST_F(ZaloTest, AFailedTurnIsAnsweredWithTheApology) {
  allow("u-ana", "owner");
  // The turn fails as it starts, so there is no answer to send, and the sender must still hear
  // something.
  turn_starts_fail = true;
  peer.push_update(update(private_text("m1", "Hi", nullptr)));
  start("zalo-clawbot");
  ASSERT_TRUE(test::eventually([&] { return peer.texts().size() == 1; }, 20s)) << log_text();
  EXPECT_EQ(peer.texts()[0], "The companion could not complete that request. Please try again.");
  EXPECT_NE(log_text().find("Zalo ClawBot turn failed: "), std::string::npos);
}

// "zalo" says "Connected" after every poll that went well; "zalo-clawbot" only after checking
// the bot, so a failed turn stays on show while its polls go on.
TEST_F(ZaloTest, AFailedTurnsStatusStaysUntilTheRunnerSaysConnectedAgain) {
  const struct {
    std::string provider;
    std::string status_after_polls;
  } cases[] = {{"zalo", "Connected"}, {"zalo-clawbot", "A message failed; see log"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider);
    allow("u-ana", "owner");
    turn_starts_fail = true;
    // The peer keeps the texts of the round before, so the new reply is counted from here.
    const std::size_t sent = peer.texts().size();
    // The provider is part of the id. Both rounds use one connection, and a repeated id could be
    // dropped as seen.
    peer.push_update(update(private_text("f-" + tc.provider, "Hi", nullptr)));
    start(tc.provider);
    ASSERT_TRUE(test::eventually([&] { return peer.texts().size() == sent + 1; }, 20s)) << log_text();
    const std::size_t polls = peer.calls("getUpdates").size();
    // Two more polls and not one: when the second arrives, the runner has dealt with the whole
    // answer to the first, including any status it sets after it.
    ASSERT_TRUE(test::eventually([&] { return peer.calls("getUpdates").size() >= polls + 2; }, 20s));
    EXPECT_EQ(state.status.get(kConn), tc.status_after_polls);
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
    ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
    // Without this the second round would begin with the first one's "Connected" still on show.
    state.status.remove(kConn);
  }
}

}  // namespace
}  // namespace qv::channels
