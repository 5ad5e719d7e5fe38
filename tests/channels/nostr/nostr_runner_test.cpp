// A running Nostr connection against small relays built on ws and nostr-tools: the direct
// messages the relays deliver are checked, decrypted, answered once through the gate with an
// encrypted reply that nostr-tools reads, and the state and outbox carry a restart without
// losing or repeating a message. Settings that only the person can fix stop the connection;
// every other failure is retried.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/nostr/relays.h"
#include "app/channels/nostr/runner.h"
#include "app/channels/outbox.h"
#include "app/channels/secrets.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace nostr;
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::kConn;
using test_support::run_on;

// Runs the Nostr runner inside the test process against relay peers and looks at each message from
// three sides: what the relay recorded, what the connection state holds in floor, cursor and seen,
// and how many companion turns began. Most tests allow a sender, store settings with open, call
// start_channel and then poll, because the runner works in tasks of its own. Replies pass through
// the channel_outbox table, so its row count shows whether one is still owed. Times come from the
// fixture's clock, which lets stored stamps be compared exactly. The last test calls the send and
// publish functions directly, without a runner.
constexpr std::string_view kBotHex = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kAnaHex = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kEveHex = "3333333333333333333333333333333333333333333333333333333333333333";

// The parse result is dereferenced unchecked, so pass only a valid private key.
std::string pub_of(std::string_view hex) { return nostr_private_key(hex)->public_hex; }

// The direct-message relay of tests/support/nostr.
class DmRelay : public test::NodePeer {
 public:
  DmRelay(const std::filesystem::path& dir, const json& config) : NodePeer(dir, "dm_relay.mjs", config) {}
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", port()); }
  // A kind-4 message from Ana to the bot, signed and encrypted by nostr-tools.
  json dm(std::string text, std::int64_t at, json extra = json::object()) {
    json body{{"key", kAnaHex}, {"to", pub_of(kBotHex)}, {"text", std::move(text)}, {"at", at}};
    // Fields in extra replace the ones above or are added to them: a "key" of kEveHex makes Eve
    // the sender, while "signWith" adds a field of its own.
    body.update(extra);
    return call("POST", "/dm", body.dump());
  }
  // The events the bot published, with nostr-tools' verdict and the text Ana reads in each.
  std::vector<json> bot_replies() {
    // Holds what the bot sent, whether or not the relay took it: a refused or put-off reply is in
    // the list, and a repeated one is there twice. Tests that count replies depend on this.
    std::vector<json> out;
    // The local variable hides the method of the same name, hence this->. One snapshot is taken,
    // and the decrypt calls below do not disturb the loop over it.
    const json record = this->record();
    for (const json& p : record["published"]) {
      if (p["event"]["pubkey"] != pub_of(kBotHex)) continue;
      json reply = p;
      // Ana's key is used whoever the reply is for, so "text" means something only for replies to
      // her. The test with two chats compares the recipient tags instead.
      reply["text"] = call("POST", "/decrypt",
                           json{{"key", kAnaHex}, {"from", pub_of(kBotHex)}, {"content", p["event"]["content"]}}.dump())["text"];
      out.push_back(reply);
    }
    return out;
  }
  // The count grows with each subscription the relay receives, so a higher number than before
  // means that the runner has joined again.
  std::size_t reqs() { return record()["reqs"].size(); }
  // Changes the relay's answer while it runs, so one runner can meet a refusal first and an
  // acceptance later.
  void answer(std::string how) { call("POST", "/answer", json{{"answer", how}}.dump()); }
};

class NostrRunner : public test_support::ChannelFixture {
 protected:
  NostrRunner() {
    // Every scripted sleep becomes a real one of 50 ms. Retry delays stay short, yet the coroutine
    // still gives way to other work between attempts.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
    EXPECT_TRUE(add_nostr_channel(state).ok());
  }
  // Ends the runner the way a person would, by switching the connection off and calling
  // start_channel again, then waits for its tasks to finish. They use state and runtime, so none
  // may be running when the fixture is taken apart. The relays are locals of the test body and are
  // gone by now, so the runner has to stop without them.
  ~NostrRunner() override {
    auto db = state.store.open();
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    start_channel(state, kConn);
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  // Nostr stamps are whole seconds while the fixture's clock counts milliseconds, so the remainder
  // is cut off.
  std::uint64_t now() const { return static_cast<std::uint64_t>(now_ms.load() / 1000); }
  // Stores the relay list and the private key but starts nothing, which lets a test prepare state
  // or outbox rows before start_channel. It can be called again to replace the settings.
  void open(std::string relays, std::string_view key = kBotHex) {
    connection("nostr", json{{"relays", std::move(relays)}}.dump());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "private_key", std::string(key)).ok());
  }
  // Null when nothing is stored or the load fails, so it can be polled from before the first
  // start.
  OrderedJson stored_state() { return load_connection_state(state.store, kConn).value_or(OrderedJson()); }
  bool seen(const json& event) {
    const OrderedJson s = stored_state();
    // Before the runner's first save there is no list, which counts as not seen rather than as an
    // error.
    if (!s.is_object() || !s.contains("seen")) return false;
    for (const auto& id : s["seen"])
      if (id == event["id"].get<std::string>()) return true;
    return false;
  }
  // The runner in this thread until it stops by itself.
  void run_until_stopped() {
    // Runs the framed runner directly instead of through start_channel, and returns only when the
    // runner does. Use it only with settings that end the run; with a working connection it would
    // block.
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "nostr",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(nostr_frame(), run_nostr)(context));
  }

  test::TempDir dir;
};

TEST_F(NostrRunner, AFirstStartAnswersOnlyNewMessagesAndEachOnceWhateverTheRelaysRepeat) {
  // ignoreSince makes the relays deliver older events as well, so the runner's own check of the
  // time is what keeps them out, not the relay's filter.
  DmRelay a{dir.path(), json{{"ignoreSince", true}}};
  DmRelay b{dir.path(), json{{"ignoreSince", true}}};
  allow(pub_of(kAnaHex), "owner");
  a.dm("written before the connection existed", static_cast<std::int64_t>(now()) - 100);
  // The list mixes a space after the comma with a trailing slash; both forms must still give two
  // relays.
  open(a.url() + ", " + b.url() + "/");
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return a.reqs() == 1 && b.reqs() == 1; }, 20s)) << log_text();
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s));
  // A first start puts both floor and cursor at the current second. The message stamped 100
  // seconds earlier is below the floor, so it gets no turn and no place in seen.
  EXPECT_EQ(stored_state().dump(), fmt::format(R"({{"floor":{0},"cursor":{0},"seen":[]}})", now()));
  const json filter = a.record()["reqs"][0];
  EXPECT_EQ(filter, json::parse(fmt::format(R"(["quonvelli-dm",{{"kinds":[4],"#p":["{}"],"since":{}}}])",
                                             pub_of(kBotHex), now())));
  EXPECT_NE(log_text().find(fmt::format("Nostr listening as {} on 2 relays", nostr_npub(pub_of(kBotHex)))),
            std::string::npos);

  // With dm itself and the two injections below, the same event is handed over three times, twice
  // by a and once by b. One turn and one reply per relay must come of it.
  const json asked = a.dm("is the build green?", static_cast<std::int64_t>(now()));
  b.call("POST", "/inject", json{{"event", asked}}.dump());
  a.call("POST", "/inject", json{{"event", asked}}.dump());
  // The message is recorded as answered as its reply is handed on.
  ASSERT_TRUE(test::eventually([&] { return seen(asked) && !a.bot_replies().empty() && !b.bot_replies().empty(); }, 20s))
      << log_text();
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "is the build green?");
  for (DmRelay* relay : {&a, &b}) {
    const auto replies = relay->bot_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0]["valid"]);
    EXPECT_EQ(replies[0]["text"], "Hello from Quon.");
    EXPECT_EQ(replies[0]["event"]["kind"], 4);
    EXPECT_EQ(replies[0]["event"]["tags"], json::array({json::array({"p", pub_of(kAnaHex)})}));
  }
  // Equal ids show that the reply was signed once and that same event sent to both relays, not
  // encrypted anew for each.
  EXPECT_EQ(a.bot_replies()[0]["event"]["id"], b.bot_replies()[0]["event"]["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

TEST_F(NostrRunner, OnlyValidMessagesToTheBotWithinTheWindowAreAnswered) {
  DmRelay relay{dir.path(), json{{"ignoreSince", true}}};
  allow(pub_of(kAnaHex), "owner");
  // The clock stands still, so this is also the floor the first start will store: at - 1 falls
  // just below it, and at itself is accepted.
  const auto at = static_cast<std::int64_t>(now());
  const struct {
    const char* name;
    json extra;
    std::int64_t at;
    bool answered, marked;
  } cases[] = {
      {"before the floor", json::object(), at - 1, false, false},
      {"more than ten minutes ahead", json::object(), at + 601, false, false},
      {"ten minutes ahead", json::object(), at + 600, true, true},
      {"the bot's own", json{{"key", kBotHex}}, at, false, false},
      {"signed by another key", json{{"signWith", kEveHex}}, at, false, false},
      {"encrypted for another key", json{{"encryptFor", pub_of(kEveHex)}}, at, false, true},
      {"an ordinary one", json::object(), at, true, true},
  };
  std::vector<json> events;
  // The messages are sent before the connection exists, so the relay hands them over once the
  // runner subscribes.
  for (const auto& c : cases) events.push_back(relay.dm(c.name, c.at, c.extra));
  open(relay.url());
  start_channel(state, kConn);
  // The last case is an ordinary message and serves as the marker: once it is recorded, the
  // earlier ones have had their turn and the negative checks below mean something.
  ASSERT_TRUE(test::eventually([&] { return seen(events.back()); }, 20s)) << log_text();
  std::vector<std::string> answered;
  for (const auto& t : turns_seen()) answered.push_back(t.text);
  EXPECT_EQ(answered, (std::vector<std::string>{"ten minutes ahead", "an ordinary one"}));
  // Being recorded and being answered differ. A message encrypted for another key has a valid
  // signature, so it is recorded although nothing can be read from it; one with a bad signature
  // leaves no trace in seen.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(seen(events[i]), cases[i].marked) << cases[i].name;
  EXPECT_TRUE(test::eventually([&] { return relay.bot_replies().size() == 2u; }, 10s));
  const std::string log = log_text();
  EXPECT_NE(log.find("Nostr event with an invalid id or signature dropped"), std::string::npos);
  EXPECT_NE(log.find("Nostr message could not be decrypted; skipped"), std::string::npos);
}

TEST_F(NostrRunner, ARestartNeitherLosesNorRepeatsAMessage) {
  DmRelay relay{dir.path(), json::object()};
  allow(pub_of(kAnaHex), "owner");
  open(relay.url());
  // With a state already stored this is not a first start, so the runner takes up the given floor
  // and cursor instead of making new ones.
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"floor", now()}, {"cursor", now()}, {"seen", OrderedJson::array()}}).ok());

  // A reply stored before the restart, its message not yet answered: the relays deliver the
  // message again from the since that overlaps the cursor, and the stored reply goes without
  // a turn.
  const json first = relay.dm("first question", static_cast<std::int64_t>(now()));
  // The row is keyed by the event's id and holds the target and the text, as a run would leave it
  // if it ended between the turn and the sending.
  ASSERT_TRUE(outbox_put(state.store, kConn, first["id"].get<std::string>(), pub_of(kAnaHex), "Hello from Quon.").ok());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return seen(first) && !relay.bot_replies().empty(); }, 20s)) << log_text();
  // No turn at all: the stored row supplied the answer when the message was delivered.
  EXPECT_EQ(turns_seen().size(), 0u);
  auto replies = relay.bot_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["text"], "Hello from Quon.");
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));

  // A dropped connection delivers the answered message again; only the new one is answered.
  const std::size_t subscriptions = relay.reqs();
  relay.call("POST", "/drop");
  ASSERT_TRUE(test::eventually([&] { return relay.reqs() > subscriptions; }, 20s)) << log_text();
  // One second ahead of the clock, well inside the ten minutes allowed.
  const json second = relay.dm("second question", static_cast<std::int64_t>(now()) + 1);
  ASSERT_TRUE(test::eventually([&] { return seen(second); }, 20s)) << log_text();
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "second question");
  // The message is recorded as answered as its reply is handed on.
  EXPECT_TRUE(test::eventually([&] { return relay.bot_replies().size() == 2u; }, 10s));
  const OrderedJson saved = stored_state();
  // Both ids in the order they were answered, and the first only once although the relay delivered
  // it again.
  EXPECT_EQ(saved["seen"], OrderedJson::array({first["id"].get<std::string>(), second["id"].get<std::string>()}));
  EXPECT_EQ(saved["floor"], now());
  // The second message was stamped now() + 1, yet the cursor stays at now(): a stamp from the
  // future must not move it past the clock, or messages written in between could be missed later.
  EXPECT_EQ(saved["cursor"], now());
}

TEST_F(NostrRunner, AFailedTurnAnswersWithTheApologyAndTheSeenListKeepsFiveHundred) {
  DmRelay relay{dir.path(), json::object()};
  allow(pub_of(kAnaHex), "owner");
  OrderedJson old = OrderedJson::array();
  // Fills the list to its limit, so that the next recorded id has to push one out.
  for (int i = 0; i < 500; ++i) old.push_back(fmt::format("old-{}", i));
  open(relay.url());
  ASSERT_TRUE(save_connection_state(state.store, kConn,
                                    OrderedJson{{"floor", now() - 10}, {"cursor", now() - 10}, {"seen", old}}).ok());
  // Makes the turn itself fail, while the relay and the settings are in order.
  turn_starts_fail = true;
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return relay.reqs() == 1; }, 20s)) << log_text();
  // Floor and cursor are both now() - 10, and so is since: the overlap before the cursor does not
  // reach below the floor.
  EXPECT_EQ(relay.record()["reqs"][0][1]["since"], now() - 10);
  const json asked = relay.dm("will this work?", static_cast<std::int64_t>(now()) - 5);
  // A failed turn still counts as answered. Without the record, a redelivered message would bring
  // the apology again.
  ASSERT_TRUE(test::eventually([&] { return seen(asked) && !relay.bot_replies().empty(); }, 20s)) << log_text();
  const auto replies = relay.bot_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["text"], "The companion could not complete that request. Please try again.");
  EXPECT_EQ(state.status.get(kConn), "A message failed; see log");
  EXPECT_NE(log_text().find("Nostr channel turn failed: "), std::string::npos);
  const OrderedJson saved = stored_state();
  ASSERT_EQ(saved["seen"].size(), 500u);
  // 500 old ids and one new make 501, so the oldest, old-0, is dropped: old-1 moves to index 0 and
  // the new id takes index 499.
  EXPECT_EQ(saved["seen"][0], "old-1");
  EXPECT_EQ(saved["seen"][499], asked["id"]);
  // The message was stamped now() - 5, so the cursor moves from now() - 10 to exactly that second
  // and not on to the present.
  EXPECT_EQ(saved["cursor"], now() - 5);
}

TEST_F(NostrRunner, WrongSettingsStopTheConnectionAndNeedsSetupContactsNoRelay) {
  DmRelay relay{dir.path(), json::object()};
  std::string thirteen;
  // Thirteen addresses, one more than the limit named in the expected status.
  for (int i = 0; i < 13; ++i) thirteen += fmt::format("wss://r{}.example.com,", i);
  const struct {
    std::string key, relays, status;
  } cases[] = {
      {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", relay.url(),
       "That is a public key (npub). Paste the private key (nsec1…)."},
      {std::string(kBotHex), "https://relay.example.com", "https://relay.example.com is not a relay address. Relays start with wss://."},
      {std::string(kBotHex), thirteen, "Use at most 12 relays."},
      {std::string(kBotHex), ", ,,", "Enter at least one relay, or leave Relays empty for the defaults."},
      {std::string(64, '0'), relay.url(), "This private key is out of range for secp256k1."},
  };
  for (const auto& c : cases) {
    open(c.relays, c.key);
    // Returns only because each of these settings ends the run. If one of them were retried
    // instead, the loop would hang here.
    run_until_stopped();
    EXPECT_EQ(state.status.get(kConn), c.status);
    EXPECT_NE(log_text().find("Nostr channel unavailable: " + c.status), std::string::npos);
  }
  // The last case left the good relay's address in place, so the missing key alone leads to the
  // status below.
  ASSERT_TRUE(delete_channel_secret(state.credentials(), kConn, "private_key").ok());
  run_until_stopped();
  EXPECT_EQ(state.status.get(kConn), "Needs setup");
  // Counted over every run above, including those given this relay's own address: key and list are
  // checked before a connection is opened.
  EXPECT_EQ(relay.record()["connections"], 0);
}

TEST_F(NostrRunner, ARecipientKeyThatIsNoPointDropsItsReplyAndTheConnectionRuns) {
  DmRelay relay{dir.path(), json::object()};
  allow(pub_of(kAnaHex), "owner");
  open(relay.url());
  // A stored reply whose target is no key of the curve: sending it fails with a sentence that
  // starts like a settings error, yet the connection must keep running.
  const json asked = relay.dm("hello", static_cast<std::int64_t>(now()));
  // The message comes from Ana, but the stored row names its own target, and that is where the
  // reply is sent. 64 f digits exceed the field prime of secp256k1, so they cannot be a point's x
  // coordinate.
  ASSERT_TRUE(outbox_put(state.store, kConn, asked["id"].get<std::string>(), std::string(64, 'f'), "stored").ok());
  start_channel(state, kConn);
  // The message is recorded although its reply can go nowhere; left open, it would meet the same
  // failure on every delivery.
  ASSERT_TRUE(test::eventually([&] { return seen(asked); }, 20s)) << log_text();
  EXPECT_TRUE(test::eventually([&] {
    return log_text().find("Nostr reply not delivered: This Nostr recipient key is not valid.") != std::string::npos;
  }, 10s)) << log_text();
  EXPECT_EQ(log_text().find("Nostr channel unavailable"), std::string::npos) << log_text();
  // A single subscription shows that the failure stayed with the one reply and did not end the
  // run.
  EXPECT_EQ(relay.reqs(), 1u);
  EXPECT_TRUE(relay.bot_replies().empty());
  EXPECT_EQ(turns_seen().size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

// A reply every relay refuses for good is dropped with one log line and its sentence as the
// status; the message counts as answered and the next one, from another chat, is answered by
// the same run.
TEST_F(NostrRunner, AReplyTheRelaysRefuseForGoodIsDroppedAndTheNextMessageIsAnswered) {
  DmRelay relay{dir.path(), json{{"answer", "refuse"}}};
  allow(pub_of(kAnaHex), "owner");
  // The second message is Eve's, so she has to be allowed too. Her chat must not be held up by the
  // refusal in Ana's.
  allow(pub_of(kEveHex), "owner");
  open(relay.url());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s)) << log_text();
  const json asked = relay.dm("one", static_cast<std::int64_t>(now()));
  ASSERT_TRUE(test::eventually([&] { return seen(asked); }, 20s)) << log_text();
  // "blocked:" is a final refusal, unlike the "rate-limited:" of the next test, so the reply is
  // dropped instead of waiting.
  const std::string sentence = relay.url() + " refused the reply: blocked: not today";
  EXPECT_TRUE(test::eventually(
      [&] { return log_text().find("Nostr reply not delivered: " + sentence) != std::string::npos; }, 20s))
      << log_text();
  EXPECT_EQ(state.status.get(kConn), sentence);
  relay.answer("accept");
  const json other = relay.dm("two", static_cast<std::int64_t>(now()), json{{"key", kEveHex}});
  // The refused reply is already on record, so the one to Eve is the second. A third would mean
  // that the refused one was sent again.
  ASSERT_TRUE(test::eventually([&] { return seen(other) && relay.bot_replies().size() >= 2; }, 20s)) << log_text();
  const auto replies = relay.bot_replies();
  ASSERT_EQ(replies.size(), 2u) << "the refused reply went once";
  EXPECT_EQ(replies[0]["event"]["tags"], json::array({json::array({"p", pub_of(kAnaHex)})}));
  EXPECT_EQ(replies[1]["event"]["tags"], json::array({json::array({"p", pub_of(kEveHex)})}));
  EXPECT_EQ(relay.reqs(), 1u) << "the run went on";
  EXPECT_EQ(turns_seen().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

// "rate-limited:" passes: the reply waits, is tried again until a relay takes it, and the
// companion is asked once.
TEST_F(NostrRunner, AReplyARelayPutsOffWaitsAndGoesWithoutASecondTurn) {
  DmRelay relay{dir.path(), json{{"answer", "limit"}}};
  allow(pub_of(kAnaHex), "owner");
  open(relay.url());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s)) << log_text();
  const json asked = relay.dm("one", static_cast<std::int64_t>(now()));
  // Two attempts on record prove a retry while the relay is still putting the reply off; only then
  // is it told to accept.
  ASSERT_TRUE(test::eventually([&] { return relay.bot_replies().size() >= 2; }, 20s)) << log_text();
  relay.answer("accept");
  // The row leaves the outbox only once the relay has taken the reply, so an empty table marks the
  // end of the retries.
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 20s)) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("Nostr reply still waiting to be sent: " + relay.url() + " refused the reply: rate-limited: slow down"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
  EXPECT_EQ(log.find("was dropped"), std::string::npos) << log;
  EXPECT_TRUE(seen(asked));
  // The retries reuse the stored text. A second turn would ask the companion again and might
  // answer differently.
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(relay.reqs(), 1u);
  const auto replies = relay.bot_replies();
  EXPECT_EQ(replies.back()["text"], "Hello from Quon.");
  EXPECT_EQ(replies.front()["text"], replies.back()["text"]) << "the same reply went again";
}

// The store will not take a waiting reply and the relay puts the one plain send off: the
// event stays unrecorded with its row, the run starts again, and once the relay takes the
// reply it goes from that row without a second turn.
TEST_F(NostrRunner, AReplyNeitherSentNorKeptIsAnsweredByALaterRun) {
  DmRelay relay{dir.path(), json{{"answer", "limit"}}};
  allow(pub_of(kAnaHex), "owner");
  {
    auto db = state.store.open();
    // The trigger fails only inserts whose key begins with the seven characters "~reply:". The row
    // stored under the plain event id still goes in, and that is the row the later run sends from.
    ASSERT_TRUE(db && db->run("CREATE TRIGGER refuse_waiting BEFORE INSERT ON channel_outbox "
                              "WHEN substr(NEW.message_key,1,7)='~reply:' BEGIN SELECT RAISE(ABORT,'disk is full'); END")
                          .ok());
  }
  open(relay.url());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s)) << log_text();
  const json asked = relay.dm("one", static_cast<std::int64_t>(now()));
  // A second subscription is the sign of a new run here, since the relay neither closes nor drops
  // the first.
  ASSERT_TRUE(test::eventually([&] { return relay.reqs() >= 2; }, 20s)) << "the run ended and began again\n"
                                                                        << log_text();
  EXPECT_FALSE(seen(asked));
  // Not recorded but still stored: the pair that lets a later run send the reply without asking
  // the companion. If the event were recorded now, its redelivery would be passed over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='" + asked["id"].get<std::string>() + "'"), 1);
  relay.answer("accept");
  // The event is recorded and then its row removed, one after the other.
  ASSERT_TRUE(test::eventually([&] { return seen(asked) && count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 20s))
      << log_text();
  const std::string log = log_text();
  const auto unavailable = log.find("Nostr outbox unavailable: ");
  ASSERT_NE(unavailable, std::string::npos) << log;
  // Searched from the position of the first sentence onwards, so the store's reason has to follow
  // it in the log.
  EXPECT_NE(log.find("disk is full", unavailable), std::string::npos) << log;
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
  EXPECT_EQ(turns_seen().size(), 1u);
  const auto replies = relay.bot_replies();
  // At least two, not exactly two: how often the relay puts the reply off before it is told to
  // accept depends on timing.
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies.back()["text"], "Hello from Quon.");
  EXPECT_EQ(replies.front()["text"], replies.back()["text"]) << "the same reply went again";
}

TEST_F(NostrRunner, ARelayThatClosesTheSubscriptionIsLoggedAndJoinedAgain) {
  // 300 characters, of which the log keeps 120. The letter changes exactly at the cut, so one x in
  // the line would show it in the wrong place.
  const std::string why = std::string(120, 'w') + std::string(180, 'x');
  DmRelay closing{dir.path(), json{{"closeWith", why}}};
  open(closing.url());
  start_channel(state, kConn);
  // The relay closes each subscription again, so a third one shows that the runner keeps coming
  // back and does not give up after one retry.
  ASSERT_TRUE(test::eventually([&] { return closing.reqs() >= 3; }, 20s)) << log_text();
  const std::string log = log_text();
  // The line break right after the 120th w is part of the match; without it a longer reason would
  // pass as well.
  const std::string line =
      fmt::format("Nostr relay unavailable: {} closed the subscription: {}\n", closing.url(), std::string(120, 'w'));
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("Nostr relay connected: " + closing.url()), std::string::npos);
  EXPECT_EQ(log.find("Nostr channel unavailable"), std::string::npos);
}

TEST_F(NostrRunner, TheStatusSaysReconnectingOnlyOnceTheLastRelayIsGone) {
  // Held in optionals so that each relay can be shut down in the middle of the test with reset.
  std::optional<DmRelay> a(std::in_place, dir.path(), json::object());
  std::optional<DmRelay> b(std::in_place, dir.path(), json::object());
  // Copied now, because the addresses are still needed after the relays that supply them are gone.
  const std::string a_url = a->url(), b_url = b->url();
  open(a_url + "," + b_url);
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return a->reqs() == 1 && b->reqs() == 1; }, 20s)) << log_text();
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s));
  a.reset();
  // Waits until the loss of a has been noticed; otherwise the status check below could pass before
  // the runner had reacted.
  ASSERT_TRUE(test::eventually([&] {
    return log_text().find("Nostr relay unavailable: " + a_url) != std::string::npos;
  }, 20s));
  EXPECT_EQ(state.status.get(kConn), "Connected");
  b.reset();
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Reconnecting to the Nostr relays"; }, 20s))
      << state.status.get(kConn).value_or("");
}

TEST_F(NostrRunner, AConnectionTurnedOffShowsOffOnceItsRelaysAreLetGo) {
  DmRelay relay{dir.path(), json::object()};
  open(relay.url());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s)) << log_text();
  {
    auto db = state.store.open();
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }
  // Changing the row alone does not tell the runner; this second call makes it take up the new
  // value.
  start_channel(state, kConn);
  // The status is read only after the last task has ended, so "Off" is what remains and not a
  // passing value.
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  EXPECT_EQ(state.status.get(kConn), "Off");
}

TEST_F(NostrRunner, ASendNeedsOneRelayToTakeEachPiece) {
  DmRelay taking{dir.path(), json::object()};
  DmRelay refusing{dir.path(), json{{"answer", "refuse"}}};
  DmRelay also_refusing{dir.path(), json{{"answer", "refuse"}}};
  // A free port with no listener, so that opening the connection fails at once.
  const std::string closed = fmt::format("ws://127.0.0.1:{}", test::free_loopback_port());
  const NostrKeys bot = *nostr_private_key(kBotHex);
  std::uint64_t clock = 1800000000;
  // Each call gives a later second, 1800000000, then 1800000001 and so on, so that two pieces of
  // one text can carry different times.
  std::function<std::uint64_t()> tick = [&clock] { return clock++; };
  // Returns the failure's message, or an empty string when the send worked, so success and failure
  // fit in one table.
  const auto send = [&](std::vector<std::string> relays, std::string recipient, std::string text) {
    auto sent = run_on(runtime, nostr_send(bot, std::move(relays), std::move(recipient), std::move(text), tick));
    return sent ? std::string() : sent.error().message;
  };
  const std::string ana = pub_of(kAnaHex);
  // One acceptance is enough, even after a refusal. When both relays refuse, the first one's
  // sentence is reported; an empty relay list and an invalid recipient each have a sentence of
  // their own.
  const struct {
    std::vector<std::string> relays;
    std::string recipient, expected;
  } cases[] = {
      {{refusing.url(), taking.url()}, ana, ""},
      {{refusing.url(), also_refusing.url()}, ana, refusing.url() + " refused the reply: blocked: not today"},
      {{}, ana, "No Nostr relay accepted the reply."},
      {{taking.url()}, std::string(64, 'f'), "This Nostr recipient key is not valid."},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.relays, c.recipient, "hi"), c.expected);
  // Only the beginning is compared, because what follows the address is left open here.
  EXPECT_TRUE(send({closed}, ana, "hi").starts_with("Could not open a WebSocket to " + closed));
  EXPECT_EQ(send({taking.url()}, ana, ""), "");

  // One relay's answers settle a publication; a relay that never answers runs out of time.
  DmRelay silent{dir.path(), json{{"answer", "silent"}}};
  // The content only has the form of an encrypted message. Publishing deals with the signed event
  // and the relay's answer, so nothing has to be readable.
  const OrderedJson event = *nostr_sign_event(bot, 4, OrderedJson::array({OrderedJson::array({"p", ana})}), "x?iv=y", 1);
  const auto publish = [&](const std::string& relay) {
    // 300 ms is plenty for a relay on loopback and keeps the wait for the silent one short.
    auto published = run_on(runtime, nostr_publish(relay, event, 300ms));
    return published ? std::string() : published.error().message;
  };
  EXPECT_EQ(publish(taking.url()), "");
  EXPECT_EQ(publish(refusing.url()), refusing.url() + " refused the reply: blocked: not today");
  EXPECT_EQ(publish(silent.url()), silent.url() + " did not confirm the reply in time.");

  // 4001 characters are two events, each with its own time, id and IV.
  const std::size_t before = taking.bot_replies().size();
  // 4000 letters fill the first piece, and the single b becomes the second.
  ASSERT_EQ(send({taking.url()}, ana, std::string(4000, 'a') + "b"), "");
  const auto replies = taking.bot_replies();
  ASSERT_EQ(replies.size(), before + 2);
  const json& one = replies[before]["event"];
  const json& two = replies[before + 1]["event"];
  EXPECT_EQ(replies[before]["text"], std::string(4000, 'a'));
  EXPECT_EQ(replies[before + 1]["text"], "b");
  EXPECT_NE(one["created_at"], two["created_at"]);
  EXPECT_NE(one["id"], two["id"]);
  const auto iv = [](const json& e) { const std::string c = e["content"]; return c.substr(c.find("?iv=")); };
  // The IV is the part of the content from "?iv=" on. Using one twice under the same key would
  // show where two messages begin alike.
  EXPECT_NE(iv(one), iv(two));

  // A relay that puts the second event off once: the failure says the first piece went, so
  // the retry of the rest sends only "b".
  DmRelay putting_off{dir.path(), json{{"limitOnce", 2}}};
  // Calls nostr_send directly, because the send helper above keeps only the message and would lose
  // delivered_bytes.
  auto split = run_on(runtime, nostr_send(bot, {putting_off.url()}, ana, std::string(4000, 'a') + "b", tick));
  ASSERT_FALSE(split.ok());
  EXPECT_FALSE(split.error().refused_for_good()) << split.error().message;
  // The first 4000 bytes were accepted, so the rest of the 4001-byte text starts at offset 4000
  // and is just "b".
  EXPECT_EQ(split.error().delivered_bytes, 4000u);
  EXPECT_EQ(send({putting_off.url()}, ana, "b"), "");
  std::vector<std::string> published;
  for (const json& reply : putting_off.bot_replies()) published.push_back(reply["text"]);
  // Three events: the long piece once, the b that was put off and the b sent again. Comparing
  // inside EXPECT_TRUE makes a failure print the count instead of thousands of letters.
  EXPECT_TRUE(published == (std::vector<std::string>{std::string(4000, 'a'), "b", "b"})) << published.size();

  // The dispatcher's send reads the connection's key and relays and takes an npub as the chat.
  auto sender = state.senders.find("nostr");
  ASSERT_TRUE(sender);
  // The settings are built by hand: this send takes key and relays from its argument, and no saved
  // connection is involved.
  ChannelSettings settings{"nostr", json{{"relays", taking.url()}}, {{"private_key", std::string(kBotHex)}}};
  auto dispatched = run_on(runtime, sender->send("", settings, nostr_npub(ana), "from the dispatcher"));
  ASSERT_TRUE(dispatched) << dispatched.error().message;
  EXPECT_EQ(taking.bot_replies().back()["text"], "from the dispatcher");
  auto refused = run_on(runtime, sender->send("", settings, "npub1nope", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This npub is not valid.");
  // Marked as final because another attempt with the same text could not turn it into a key; a
  // retry would only repeat the failure.
  EXPECT_TRUE(refused.error().refused_for_good()) << "a chat whose key is none stays so";
}

}  // namespace
}  // namespace qv::channels
