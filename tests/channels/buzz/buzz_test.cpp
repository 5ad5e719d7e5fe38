// Buzz room messages and the runner, checked against an independent Nostr implementation:
// nostr-tools verifies the ids and signatures the program makes and signs events the program
// must accept, and a small workspace relay built on nostr-tools and ws logs the bot in,
// serves the rooms and records every event the bot publishes. The mention rules and the
// message parse are tables over events signed here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/channels/buzz/buzz.h"
#include "app/channels/buzz/messages.h"
#include "app/channels/buzz/runner.h"
#include "app/channels/lifecycle.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/secrets.h"
#include "app/platform/process.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace buzz;
using namespace nostr;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;
using namespace std::chrono_literals;

// Tests the Buzz code from its pure functions outward: signing, mention rules, message parsing and
// saved progress first, then the runner and the dispatcher over a live relay. The tables feed on
// events that room_message signs with fixed keys at a fixed time. The runner tests share one
// fixture, which owns the relay and replaces the runner's sleeps; they call open() to store the
// connection and its key before anything logs in, then watch the relay's record, the status and
// the log.
constexpr std::string_view kBotHex = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kAnaHex = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kRelayHex = "3333333333333333333333333333333333333333333333333333333333333333";

// Changes only a to z, whatever the locale, so the digits of a hex key pass through as they are.
std::string to_upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The hex must be a valid private key, because the result is dereferenced without a check.
SecretKey key_of(std::string_view hex) { return *buzz_private_key(hex); }
std::string pub_of(std::string_view hex) { return *buzz_public_key_hex(key_of(hex)); }


// nostr-tools over one request.
json nostr_tools(const json& request) {
  // Each call starts a node process, hands it the request on standard input and reads one JSON
  // answer from its output, within 30 seconds.
  platform::SpawnOptions options;
  options.argv = {"node", test::nostr_peer_dir() + "/nostr_check.mjs"};
  auto out = platform::run_process(options, request.dump(), 30s);
  EXPECT_TRUE(out.ok() && out->status.success()) << (out ? out->err : out.error().message);
  // Parsing does not throw: a failed run gives null and malformed output a discarded value, and
  // the caller's is_object check stops the test on either.
  return out ? json::parse(out->out, nullptr, false) : json();
}

BuzzBot bot(std::string name = "Quon") {
  const std::string pub = pub_of(kBotHex);
  return BuzzBot{pub, buzz_npub(pub), std::move(name)};
}

// Builds a signed event that passes the parser's room, author and kind checks by default, so a
// case changes just the part it is about. The "h" tag naming the room comes first, and the extra
// tags follow in the order given.
OrderedJson room_message(std::string content, OrderedJson extra_tags = OrderedJson::array(), std::string room = "r1",
                         std::string_view author = kAnaHex, std::uint64_t kind = 9) {
  OrderedJson tags = OrderedJson::array();
  tags.push_back(OrderedJson::array({"h", room}));
  for (auto& t : extra_tags) tags.push_back(t);
  return *buzz_sign_event(key_of(author), kind, tags, content, 1800000000);
}

TEST(BuzzIndependentCheck, NostrToolsAcceptsOurEventsAndNpubsAndWeAcceptItsEvents) {
  const OrderedJson tags = OrderedJson::array({OrderedJson::array({"h", "r1"}),
                                               OrderedJson::array({"e", "ab", "", "root"})});
  // A Nostr id is a hash over the serialized event, so one character escaped differently gives
  // another id. The second event therefore mixes quotes, backslashes, control characters and text
  // outside ASCII; the third has no tags, no content and time zero.
  std::vector<OrderedJson> ours = {
      *buzz_sign_event(key_of(kBotHex), 9, tags, "plain", 1800000000),
      *buzz_sign_event(key_of(kBotHex), 9, tags, "quotes \" slash / back \\ tab\t line\n cr\r \x01 \x1f é 😀", 1),
      *buzz_sign_event(key_of(kAnaHex), 22242, OrderedJson::array(), "", 0),
  };
  const json checked = nostr_tools({{"verify", ours},
                                    {"npub", {pub_of(kBotHex), pub_of(kAnaHex)}},
                                    {"sign", {{{"key", kAnaHex}, {"kind", 9}, {"tags", tags}, {"content", "from them 😀\n"},
                                               {"created_at", 1800000001}}}}});
  ASSERT_TRUE(checked.is_object()) << checked.dump();
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_TRUE(checked["verify"][i]["valid"]) << ours[i].dump();
    EXPECT_EQ(checked["verify"][i]["id"], ours[i]["id"]) << ours[i].dump();
  }
  EXPECT_EQ(checked["npub"][0], buzz_npub(pub_of(kBotHex)));
  EXPECT_EQ(checked["npub"][1], buzz_npub(pub_of(kAnaHex)));
  EXPECT_EQ(buzz_npub("not hex"), "");
  const OrderedJson theirs = OrderedJson::parse(checked["sign"][0].dump());
  EXPECT_TRUE(buzz_verify_event(theirs));
  // The id and signature stay those of the longer text, so verification has to depend on the
  // content itself and not only on whether the signature fits the stored id.
  OrderedJson changed = theirs;
  changed["content"] = "from them";
  EXPECT_FALSE(buzz_verify_event(changed));
}

TEST(BuzzMentions, TheBotIsMentionedByKeyNpubOrNameOnlyWhereTheRulesAllow) {
  const BuzzBot b = bot("Quon");
  const std::string hex = b.pubkey_hex, npub = b.npub;
  // A key or npub counts only as a whole word: a full stop may follow it, a letter or digit may
  // not touch it. A name needs an "@" in front that does not itself follow a letter, digit,
  // underscore or another "@", and it matches in any case.
  const struct {
    std::string text;
    bool mentioned;
  } cases[] = {
      {"hi " + hex, true},
      {"hi " + npub + ".", true},
      {"hi " + npub + "x", false},
      {"hi a" + hex, false},
      {"hi " + hex + "0", false},
      {"x" + hex + " and " + hex, true},  // the second occurrence counts
      {"@quon.", true},
      {"hey @Quon, look", true},
      {"(@quon)", true},
      {"@quon]", true},
      {"@quonbot", false},
      {"a@quon", false},
      {"_@quon", false},
      {"@@quon", false},
      {"1@quon", false},
      {"@QUON", true},
      {"quon", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(buzz_mentions_bot(b, tc.text), tc.mentioned) << tc.text;
  // With an empty name the pattern would shrink to a bare "@", which any text may hold, so a bot
  // without a name can be mentioned only by key or npub.
  EXPECT_FALSE(buzz_mentions_bot(bot(""), "@ hello"));
  EXPECT_FALSE(buzz_mentions_bot(bot(""), "@quon"));
}

TEST(BuzzMentions, OnlyALeadingMentionIsRemoved) {
  const BuzzBot b = bot("Quon");
  // The mention goes together with an "@" or "nostr:" before it and the punctuation and white
  // space after it. One in mid-sentence stays, as it is part of what was said, and so does an npub
  // that runs on into another letter. A text that is nothing but the mention becomes empty.
  const struct {
    std::string text, stripped;
  } cases[] = {
      {"  @" + b.npub + ": deploy it ", "deploy it"},
      {b.npub + ", ; status?", "status?"},
      {"nostr:" + b.npub + " ping", "ping"},
      {"@" + b.pubkey_hex + " ping", "ping"},
      {b.pubkey_hex + "\tping", "ping"},
      {"@Quon: and the build?", "and the build?"},
      {b.npub + "x hello", b.npub + "x hello"},
      {"please @quon look", "please @quon look"},
      {"@" + b.npub, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(buzz_strip_mention(b, tc.text), tc.stripped) << tc.text;
}

TEST(BuzzMessages, OnlyVerifiedMessagesInWatchedRoomsMeantForTheBotPass) {
  const BuzzBot b = bot("Quon");
  const std::vector<std::string> rooms = {"r1"};
  const OrderedJson p_tag = OrderedJson::array({OrderedJson::array({"p", b.pubkey_hex})});
  // Changed after signing, the event still names the bot and a watched room, so the signature
  // check alone can turn it away.
  OrderedJson broken = room_message("@quon hi");
  broken["content"] = "@quon changed";
  OrderedJson upper_p = room_message("hello", OrderedJson::array({OrderedJson::array({"p", to_upper_ascii(b.pubkey_hex)})}));
  // An expected text of nullopt means the event is dropped. The flag stands for answering every
  // message: it lifts the need for a mention, but the bot's own messages are still dropped, or it
  // would answer itself without end.
  const struct {
    std::string name;
    OrderedJson event;
    bool every;
    std::optional<std::string> text;
  } cases[] = {
      {"a p tag", room_message("hello", p_tag), false, "hello"},
      {"a p tag in upper-case hex", upper_p, false, "hello"},
      {"a name mention", room_message("@Quon: status?"), false, "status?"},
      {"no mention", room_message("hello all"), false, std::nullopt},
      {"every message", room_message("hello all"), true, "hello all"},
      {"kind 40002", room_message("@quon hi", OrderedJson::array(), "r1", kAnaHex, 40002), false, "hi"},
      {"kind 1", room_message("@quon hi", OrderedJson::array(), "r1", kAnaHex, 1), false, std::nullopt},
      {"another room", room_message("@quon hi", OrderedJson::array(), "r2"), false, std::nullopt},
      {"a room in capitals", room_message("@quon hi", OrderedJson::array(), " R1 "), false, "hi"},
      {"a broken signature", broken, false, std::nullopt},
      {"the bot itself", room_message("@quon hi", OrderedJson::array(), "r1", kBotHex), true, std::nullopt},
      {"only a mention", room_message("@quon"), false, std::nullopt},
      {"white space only", room_message("   ", p_tag), false, std::nullopt},
      {"over the size limit", room_message("@quon" + std::string(kBuzzContentBytes, ' ')), false, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto parsed = buzz_parse_message(tc.event, b, rooms, tc.every);
    EXPECT_EQ(parsed ? std::optional<std::string>(parsed->text) : std::nullopt, tc.text) << tc.name;
  }
  auto parsed = buzz_parse_message(room_message("hello", p_tag), b, rooms, false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sender, pub_of(kAnaHex));
  EXPECT_EQ(parsed->sender_label.size(), 12u + 3u + 6u);  // "…" is three bytes
  // An npub has 63 characters, so the part from 57 on is its last six: the label is the first
  // twelve, the ellipsis and those six, 21 bytes in all.
  EXPECT_EQ(parsed->sender_label, buzz_npub(pub_of(kAnaHex)).substr(0, 12) + "…" + buzz_npub(pub_of(kAnaHex)).substr(57));
}

TEST(BuzzMessages, TheThreadIsTheRootElseTheRepliedMessage) {
  const BuzzBot b = bot();
  const std::vector<std::string> rooms = {"r1"};
  // The added "p" tag addresses the bot, so "hi" passes without a mention. "unparsed" keeps a
  // dropped message apart from one that parsed but belongs to no thread, which gives nullopt.
  auto root_of = [&](OrderedJson tags) {
    tags.push_back(OrderedJson::array({"p", b.pubkey_hex}));
    auto parsed = buzz_parse_message(room_message("hi", tags), b, rooms, false);
    return parsed ? parsed->thread_root : std::optional<std::string>("unparsed");
  };
  using O = OrderedJson;
  // The root wins although the reply tag comes first, so the marker decides and not the position.
  EXPECT_EQ(root_of(O::array({O::array({"e", "re", "", "reply"}), O::array({"e", "ro", "", "root"})})), "ro");
  EXPECT_EQ(root_of(O::array({O::array({"e", "re", "", "reply"})})), "re");
  // An "e" tag without a marker starts no thread, and a blank root id is passed over in favour of
  // the reply.
  EXPECT_EQ(root_of(O::array({O::array({"e", "plain"})})), std::nullopt);
  EXPECT_EQ(root_of(O::array({O::array({"e", " ", "", "root"}), O::array({"e", "re", "", "reply"})})), "re");

  // When the thread's root is also the message answered, one "reply" tag does for both. With no
  // message to answer the root stands alone, and with two different ids the root comes before the
  // reply.
  EXPECT_EQ(buzz_message_tags("r1", "x", "x"), O::array({O::array({"h", "r1"}), O::array({"e", "x", "", "reply"})}));
  EXPECT_EQ(buzz_message_tags("r1", "x", std::nullopt),
            O::array({O::array({"h", "r1"}), O::array({"e", "x", "", "root"})}));
  EXPECT_EQ(buzz_message_tags("r1", "x", "y"),
            O::array({O::array({"h", "r1"}), O::array({"e", "x", "", "root"}), O::array({"e", "y", "", "reply"})}));
}

TEST(BuzzState, SeenIdsAreBoundedAndSinceNeverGoesBackOrFarAhead) {
  BuzzProgress p{.seen = {}, .since = 100};
  // An event from time 50 is remembered, but the time to subscribe from stays at 100: a late,
  // older event must not move it back.
  buzz_remember_seen(p, "a", 50, 1000);
  EXPECT_EQ(p.since, 100u);
  // A sender's clock may be wrong, so an event from 5000 moves the time only to 60 seconds past
  // the present, 1000 + 60 = 1060. Taken as it is, it would make the next subscription skip
  // everything sent before 5000.
  buzz_remember_seen(p, "b", 5000, 1000);
  EXPECT_EQ(p.since, 1060u);
  // A repeated id is not added again and keeps its old place, and 1050 does not lower the 1060
  // already reached.
  buzz_remember_seen(p, "a", 1050, 1000);
  EXPECT_EQ(p.seen, (std::vector<std::string>{"a", "b"}));
  // With "a" and "b" this makes 602 ids. The oldest go first: the two letters and "0" to "99" drop
  // out, which leaves the 500 from "100" to "599".
  for (int i = 0; i < 600; ++i) buzz_remember_seen(p, std::to_string(i), 0, 1000);
  EXPECT_EQ(p.seen.size(), kBuzzSeenKept);
  EXPECT_EQ(p.seen.front(), "100");

  const OrderedJson saved = buzz_state_json(p, "me@wss://relay");
  EXPECT_TRUE(saved.dump().starts_with(R"({"identity":"me@wss://relay","since":1060,"seen":["100","101",)"))
      << saved.dump();
  EXPECT_EQ(buzz_stored_progress(saved, "me@wss://relay", 7).seen, p.seen);
  // Progress belongs to one key on one relay. Under another identity the saved ids and time are
  // ignored, and the fallback time given, 7, is used.
  const BuzzProgress other = buzz_stored_progress(saved, "me@wss://other", 7);
  EXPECT_TRUE(other.seen.empty());
  EXPECT_EQ(other.since, 7u);
  EXPECT_EQ(buzz_room_subscription(1, "r2", 0).dump(),
            R"(["REQ","room-1",{"kinds":[9,40002],"#h":["r2"],"since":0}])");
}

class BuzzRunner : public test_support::ChannelFixture {
 protected:
  BuzzRunner() {
    // Whatever length the runner asks for, a pause lasts 50 real milliseconds: waits pass quickly,
    // yet the runner still yields to other work.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
    EXPECT_TRUE(add_buzz_channel(state).ok());
    relay.author = std::string(kAnaHex);
  }
  // The connection is disabled before the sockets are dropped, so a runner that loses its socket
  // finds nothing to reconnect for. The wait for the last task matters because the relay and its
  // directory are destroyed right after this body, before the base fixture and its runtime.
  ~BuzzRunner() override {
    auto db = state.store.open();
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    relay.call("POST", "/drop");
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  // The relay's address is written over any "url" in the given config. The key goes to the
  // credential store and not into the connection's row.
  void open(json config = json::object()) {
    config["url"] = relay.url();
    connection("buzz", config.dump());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "key", std::string(kBotHex)).ok());
  }
  // The number counts every login since the relay started, so a restart asks for 2: the status
  // alone could still read "Connected" from the session before. A failed ASSERT leaves only this
  // helper, which is why tests check HasFatalFailure after it.
  void start(std::size_t logins) {
    start_channel(state, kConn);
    ASSERT_TRUE(test::eventually([&] { return relay.record()["logins"].size() >= logins; }, 20s)) << log_text();
    ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
        << state.status.get(kConn).value_or("");
  }
  std::vector<json> replies() {
    std::vector<json> out;
    const json record = relay.record();
    for (auto& p : record["published"])
      if (p["event"]["kind"] == 9) out.push_back(p);
    return out;
  }

  // Must stay declared before the relay, whose initializer takes its path; members are built in
  // this order and destroyed in reverse.
  test::TempDir dir;
  // Only the bot's key is a member, so a login with Ana's key is refused. The bot's two roles
  // differ so that room discovery has one room to take and one to leave.
  test::NodeRelay relay{dir.path(), json{{"relayKey", kRelayHex}, {"members", {pub_of(kBotHex)}},
                                   {"botRoles", {{"r1", "bot"}, {"r2", "member"}}},
                                   {"profile", {{"key", kBotHex}, {"name", "Quon"}}},
                                   {"refuse", "a text the room will not take"}}};
};

TEST_F(BuzzRunner, AMessageForTheBotIsAnsweredInItsThreadAndARestartAnswersNothingTwice) {
  allow(pub_of(kAnaHex), "owner");
  // The fixture's clock runs in milliseconds, Nostr times in seconds.
  relay.at = now_ms.load() / 1000;
  open();
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  // Rooms discovered from the relay's member lists: the bot is a "bot" only in r1.
  const json reqs = relay.record()["reqs"];
  json room_reqs = json::array();
  for (const auto& r : reqs)
    if (r[0].get<std::string>().starts_with("room-")) room_reqs.push_back(r);
  ASSERT_EQ(room_reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(room_reqs[0][1]["#h"], json({"r1"}));
  const std::int64_t since = room_reqs[0][1]["since"];
  // With no saved progress the subscription reaches back one second before the present and no
  // further.
  EXPECT_EQ(since, now_ms.load() / 1000 - 1);

  const json asked = relay.say("@Quon: is the build green?");
  ASSERT_TRUE(test::eventually([&] { return replies().size() == 1; }, 20s)) << log_text();
  const json reply = replies()[0];
  EXPECT_TRUE(reply["valid"]) << reply.dump();
  EXPECT_EQ(reply["event"]["pubkey"], pub_of(kBotHex));
  EXPECT_EQ(reply["event"]["content"], "Hello from Quon.");
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "is the build green?");
  EXPECT_EQ(reply["event"]["tags"], json({{"h", "r1"}, {"e", asked["id"], "", "reply"}}));
  // Neither message may be answered: this one does not mention the bot, and the next is in a room
  // it does not watch. The counts of two replies and two turns at the end cover both.
  relay.say("just chatting, no mention");
  relay.say("in r2 @Quon", json::array(), "r2");

  // A restart subscribes from the saved time; the stored messages come again and none is answered twice.
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  EXPECT_EQ(saved["identity"], pub_of(kBotHex) + "@" + relay.url());
  relay.call("POST", "/drop");
  start(2);
  // This question already belongs to a thread, so its reply carries two tags: the old root, and
  // the new message as the one answered.
  const json asked_again = relay.say("@quon and the deploy?", json{{"e", asked["id"], "", "root"}});
  ASSERT_TRUE(test::eventually([&] { return replies().size() == 2; }, 20s)) << log_text();
  EXPECT_EQ(replies()[1]["event"]["tags"],
            json({{"h", "r1"}, {"e", asked["id"], "", "root"}, {"e", asked_again["id"], "", "reply"}}));
  EXPECT_EQ(replies().size(), 2u);
  EXPECT_EQ(turns_seen().size(), 2u);
  // Each session asks for "room-0" again and the loop keeps the last one seen, so this is the time
  // used after the restart. It may not lie before the first session's.
  std::int64_t last_since = 0;
  const json record = relay.record();
  for (const auto& r : record["reqs"])
    if (r[0] == "room-0") last_since = r[1]["since"];
  EXPECT_GE(last_since, since);
}

// A state the store will not take ends nothing: the message is still answered, and the log
// says why its place was not kept.
TEST_F(BuzzRunner, AStateTheStoreRefusesIsLogged) {
  allow(pub_of(kAnaHex), "owner");
  relay.at = now_ms.load() / 1000;
  open();
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    // The trigger fires only for updates that name the state column, so the fixture's destructor
    // can still set enabled to 0 on the same row.
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE OF state ON channel_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  relay.say("@Quon: is the build green?");
  ASSERT_TRUE(test::eventually([&] { return replies().size() == 1; }, 20s)) << log_text();
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = log_text();
    // Looking for "refused" from the sentence onward makes sure the store's own reason follows it
    // in the log.
    const auto at = log.find("Buzz channel state could not be saved: ");
    return at != std::string::npos && log.find("refused", at) != std::string::npos;
  }, 10s)) << log_text();
}

TEST_F(BuzzRunner, TheDispatcherPublishesInPiecesAndWaitsForTheLastOnesAnswer) {
  open();
  ChannelSettings settings{"buzz", json{{"url", relay.url()}}, {{"key", std::string(kBotHex)}}};
  // The emoji is one character but four bytes. The first piece takes 7999 letters and the emoji,
  // 8000 characters in 8003 bytes, so the limit counts characters and leaves the emoji whole; "b"
  // goes alone into the second.
  const std::string text = std::string(7999, 'a') + "😀" + "b";
  auto sent = run_on(runtime, buzz_deliver(settings, "r1", text));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  const auto published = replies();
  ASSERT_EQ(published.size(), 2u) << relay.record().dump().substr(0, 2000);
  EXPECT_EQ(published[0]["event"]["content"], std::string(7999, 'a') + "😀");
  EXPECT_EQ(published[1]["event"]["content"], "b");
  for (const auto& p : published) {
    EXPECT_TRUE(p["valid"]);
    // A delivery from the dispatcher answers no particular message, so its events name the room
    // and no thread.
    EXPECT_EQ(p["event"]["tags"], json::array({json::array({"h", "r1"})}));
  }

  ChannelSettings stranger{"buzz", json{{"url", relay.url()}}, {{"key", std::string(kAnaHex)}}};
  auto refused = run_on(runtime, buzz_deliver(stranger, "r1", "hello"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "The Buzz relay refused this bot key (restricted: not a member). Ask the workspace owner to add public key " +
                pub_of(kAnaHex) + " as a member.");
  EXPECT_FALSE(refused.error().refused_for_good()) << "a key the workspace may still add";

  // The relay's refusal of the message itself stands.
  auto blocked = run_on(runtime, buzz_deliver(settings, "r1", "a text the room will not take"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "Buzz refused the message: blocked: not in this room");
  EXPECT_TRUE(blocked.error().refused_for_good());
}

// On a clock the test moves: a quiet room sends nothing, but the relay answers each ping with
// a pong, and that keeps the socket alive past the silence limit.
TEST_F(BuzzRunner, ARelayThatAnswersThePingsStaysConnectedThroughAQuietRoom) {
  // Shared with the clock: the runner reads it until the fixture stops it, after this body.
  auto steady_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  scripted_time.on_steady = [steady_ms] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms->load()));
  };
  // Each pause moves the clock by the full time asked for but takes 100 real milliseconds, which
  // gives the relay's pong time to arrive before the silence is measured again.
  scripted_time.on_sleep = [steady_ms](std::chrono::milliseconds d) -> Task<void> {
    *steady_ms += d.count();
    co_await sleep_for(100ms);
  };
  open();
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::int64_t connected_at = steady_ms->load();
  // Five minutes pass on the moved clock after the connection is up.
  ASSERT_TRUE(test::eventually([&] { return steady_ms->load() > connected_at + 300'000; }, 30s));
  EXPECT_EQ(log_text().find("The Buzz relay stopped answering."), std::string::npos) << log_text();
  // A second login would mean that the socket was lost and opened again, which the status alone
  // would not show.
  EXPECT_EQ(relay.record()["logins"].size(), 1u);
  EXPECT_EQ(state.status.get(kConn), "Connected");
}

TEST_F(BuzzRunner, AnUnusableKeyStopsTheRunnerAndLeavesItsSentence) {
  open();
  // Replaces the key that open() stored, so the connection itself is in order and only the key is
  // at fault.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "key", std::string(64, '0')).ok());
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "buzz",
                        .connection_id = std::string(kConn), .generation = 1};
  // The runner is called directly and waited for, so reaching the next line already shows that it
  // stopped instead of trying again.
  run_on(runtime, framed_runner(buzz_frame(), run_buzz)(context));
  EXPECT_EQ(state.status.get(kConn), "Buzz cannot use this private key. The key is outside the secp256k1 range.");
  EXPECT_NE(log_text().find("Buzz channel unavailable: Buzz cannot use this private key."), std::string::npos);
}

}  // namespace
}  // namespace qv::channels
