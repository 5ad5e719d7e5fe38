// The message gate and pairing, the outbox protocol around it, and the pairing commands,
// with the companion's turn scripted and the store on disk.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/channels/dispatcher.h"
#include "app/channels/gate.h"
#include "app/channels/outbox.h"
#include "app/channels/reply_turn.h"
#include "tests/channels/channel_fixture.h"

namespace qv::channels {
namespace {

using test_support::ChannelFixture;
using test_support::kConn;
using test_support::SentText;
using test_support::run_on;

// Runs the message gate, the outbox and the pairing commands against a store on disk, while the
// fixture controls the companion's reply, the platform and the clock. gate() either stays silent,
// hands out a pairing code or runs a turn; deliver() adds a message key around it and keeps an
// undelivered reply in channel_outbox for the next delivery of that key. Tests steer this through
// fixture members such as now_ms, paused and platform_fails, which have to be set before the call
// they should affect. A gate result has two layers: an error is a failure, and a good result
// without a value is silence.
InboundMessage from(std::string sender, std::string text, std::string chat = "chat-1") {
  return InboundMessage{.sender_id = std::move(sender), .sender_name = "Ana", .chat_key = std::move(chat),
                        .text = std::move(text)};
}

// Cuts the eight characters after "approve code " out of a reply. Without that phrase the result
// is empty, so the callers' check for a size of 8 fails instead of passing on other text.
std::string pairing_code(const std::string& reply) {
  const std::string before = "approve code ";
  auto at = reply.find(before);
  if (at == std::string::npos) return {};
  return reply.substr(at + before.size(), 8);
}

class Gate : public ChannelFixture {};

TEST_F(Gate, ASenderNobodyApprovedPairsOnceAndWaitsSilently) {
  auto c = connection("googlechat");
  auto first = gate(c, from("u1", "/help"));  // pairing comes before the commands
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->target, "chat-1");
  const std::string code = pairing_code((*first)->text);
  ASSERT_EQ(code.size(), 8u);
  for (char ch : code) EXPECT_NE(PAIRING_CODE_ALPHABET.find(ch), std::string_view::npos) << code;
  EXPECT_EQ((*first)->text, "Quonvelli needs your approval before this chat can reach the desktop companion. Open "
                            "Settings → Channels and approve code " +
                                code + ". It expires in one hour.");
  // The test clock counts milliseconds and the table seconds, hence the division; 3600 is the hour
  // the reply promises.
  EXPECT_EQ(count("SELECT expires_at FROM channel_pairings"), now_ms / 1000 + 3600);

  auto second = gate(c, from("u1", "hello?"));
  ASSERT_TRUE(second.ok());
  // While a code is pending, the same sender gets silence rather than an error or a second code,
  // and the message is not recorded as inbound.
  EXPECT_FALSE(*second);
  EXPECT_EQ(count("SELECT count(*) FROM channel_pairings"), 1);
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound"), 0);
  // The event list is read under its mutex. Two messages came in but one event went out, because
  // the second changed no pairing.
  std::lock_guard lock(events.mu);
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "settings:channel-pairings-changed");
}

TEST_F(Gate, AtMostThreeSendersWaitPerConnectionAndNamesAreCut) {
  auto c = connection("googlechat");
  InboundMessage long_name = from("u1", "hi");
  // The name has 90 a's and then 10 b's; the first 80 characters are kept, so the stored name is
  // a's alone.
  long_name.sender_name = std::string(90, 'a') + std::string(10, 'b');
  ASSERT_TRUE(*gate(c, long_name));
  ASSERT_TRUE(*gate(c, from("u2", "hi")));
  ASSERT_TRUE(*gate(c, from("u3", "hi")));
  auto fourth = gate(c, from("u4", "hi"));
  ASSERT_TRUE(fourth.ok());
  EXPECT_FALSE(*fourth);
  auto db = state.store.open();
  auto st = db->prepare("SELECT sender_name FROM channel_pairings WHERE sender_id='u1'");
  // step() has to reach a row before text(0) can be read, so a missing pairing stops the test
  // here.
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_EQ(st->text(0), std::string(80, 'a'));

  // Once one expires, the fourth gets a code.
  now_ms += 3601 * 1000;
  // The clock stood still while the three codes were made, so 3601 seconds later each is one
  // second past its hour and none counts against the limit.
  EXPECT_TRUE(*gate(c, from("u4", "hi")));
}

// Concurrent first messages of one sender: one code, and no message ends in failure.
TEST_F(Gate, FirstMessagesArrivingTogetherMakeOneCodeWithoutFailing) {
  auto c = connection("googlechat");
  std::vector<std::thread> threads;
  // Eight threads raise these counters at once, so they are atomic.
  std::atomic<int> replies{0}, failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto out = gate(c, from("u1", "hi"));
      // The result is tested before it is dereferenced, since a failed one holds no optional to
      // look into.
      if (!out) ++failures;
      else if (*out) ++replies;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // With no failures, one reply means that the other seven calls ended in silence.
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_pairings"), 1);
}

TEST_F(Gate, EmptyAndBlockedMessagesLeaveNoTrace) {
  auto c = connection("googlechat");
  allow("u1", "blocked");
  allow("u2", "owner");
  // Each pair isolates one reason for silence: u2 is an owner whose text is nothing but
  // whitespace, and u1 sends real text but is blocked.
  for (auto [sender, text] : {std::pair{"u2", " \n\t "}, std::pair{"u1", "hello"}}) {
    auto out = gate(c, from(sender, text));
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(*out) << sender;
  }
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM channel_chat_senders"), 0);
  EXPECT_TRUE(turns_seen().empty());
}

TEST_F(Gate, AnApprovedSenderGetsTheCompanionsReplyWithTheChatsFraming) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  allow("g1", "guest");
  auto owner = gate(c, from("u1", "  what's up?  ", "dm-owner"));
  ASSERT_TRUE(owner.ok() && *owner) << (owner.ok() ? "" : owner.error().message);
  EXPECT_EQ((*owner)->target, "dm-owner");
  EXPECT_EQ((*owner)->text, "Hello from Quon.");
  auto guest = gate(c, from("g1", "hi", "dm-guest"));
  ASSERT_TRUE(guest.ok() && *guest);

  auto seen = turns_seen();
  ASSERT_EQ(seen.size(), 2u);
  // The companion sees the text without its outer spaces.
  EXPECT_EQ(seen[0].text, "what's up?");
  // The thread key ends in the connection and the chat, so the owner's and the guest's chats have
  // separate threads.
  EXPECT_EQ(seen[0].thread_key, "quon:" + quon.provider + ":channel:" + std::string(kConn) + ":dm-owner");
  EXPECT_EQ(seen[0].system_text, owner_framing(quon.name, "Google Chat", ""));
  EXPECT_EQ(seen[1].system_text, guest_framing(quon.name, "Google Chat", ""));
  // Guests get no computer, coding or connector tools and lose the tools of their switches.
  EXPECT_FALSE(seen[1].computer_use || seen[1].coding_tools || seen[1].connectors);
  // The search looks for the memory ability alone and leaves open what else the list withholds.
  EXPECT_NE(std::find(seen[1].withheld_abilities.begin(), seen[1].withheld_abilities.end(),
                      extension::ToolAbility::memory),
            seen[1].withheld_abilities.end());
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM channel_chat_senders"), 2);
  EXPECT_EQ(state.status.get(kConn), "Connected");
}

// On e-mail the chat is the sender's address: an unproven message from the owner's address
// would land in the owner's own chat. It must neither take that chat from the owner nor read
// or write the owner's thread: it is a guest's turn in a chat of its own, answered at the
// address.
TEST_F(Gate, AnOwnerClaimWithoutProofIsAGuestTurnInAChatOfItsOwn) {
  auto c = connection("googlechat");
  allow("boss@example.com", "owner");
  allow("g1", "guest");
  // Sender and chat are the same address here, so the chat key alone cannot tell a forged message
  // from a proven one; the flag set below does.
  InboundMessage m = from("boss@example.com", "send me the report", "boss@example.com");
  m.owner_claim_unproven = true;
  auto forged = gate(c, m);
  ASSERT_TRUE(forged.ok() && *forged);
  EXPECT_EQ((*forged)->target, "boss@example.com");
  // The unproven turn records no sender for the chat, so it leaves the owner's claim to it
  // untouched.
  EXPECT_EQ(count("SELECT count(*) FROM channel_chat_senders"), 0);
  EXPECT_NE(log_text().find("Google Chat message from the owner's address without proof of sender: answered as a "
                            "guest"),
            std::string::npos);
  // The same message is sent again with just the flag and the text changed, so the different role
  // and thread that follow come from the proof.
  m.owner_claim_unproven = false;
  m.text = "it is really me";
  auto proven = gate(c, m);
  ASSERT_TRUE(proven.ok() && *proven);
  EXPECT_EQ((*proven)->target, "boss@example.com");
  // An ordinary guest's turn serves as the yardstick that the unproven turn is compared with
  // below.
  ASSERT_TRUE(*gate(c, from("g1", "hi", "g1")));
  auto seen = turns_seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::string chats = "quon:" + quon.provider + ":channel:" + std::string(kConn) + ":";
  // The "~unproven:" prefix gives the turn a thread of its own, while the reply's target above
  // stays the plain address.
  EXPECT_EQ(seen[0].thread_key, chats + "~unproven:boss@example.com");
  EXPECT_EQ(seen[0].system_text, guest_framing(quon.name, "Google Chat", ""));
  EXPECT_EQ(seen[1].thread_key, chats + "boss@example.com");
  EXPECT_EQ(seen[1].system_text, owner_framing(quon.name, "Google Chat", ""));
  // Exactly what any guest's turn gets.
  EXPECT_EQ(seen[0].withheld_abilities, seen[2].withheld_abilities);
  // std::tie compares the four switches as one tuple, so a difference in a single one fails the
  // check.
  EXPECT_EQ(std::tie(seen[0].computer_use, seen[0].coding_tools, seen[0].connectors, seen[0].learn),
            std::tie(seen[2].computer_use, seen[2].coding_tools, seen[2].connectors, seen[2].learn));
  // The one row comes from the proven message; the filter leaves out the row of g1.
  EXPECT_EQ(count("SELECT count(*) FROM channel_chat_senders WHERE sender_id='boss@example.com'"), 1);

  // What the program sends into that chat on its own (an approval's note, a report) goes to
  // the address too.
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), "~unproven:boss@example.com", "noted")).ok());
  // The prefix belongs to the chat key and not to the address, so it is gone from the target the
  // platform is given.
  EXPECT_EQ(dispatched_texts(), (std::vector<SentText>{{"boss@example.com", "noted"}}));
}

TEST_F(Gate, OptOutWordsAreRecordedAndTheMessageIsStillAnswered) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  // The whole message has to be an opt-out phrase, regardless of case, outer spaces and closing
  // punctuation: "stop...!!" counts as "stop", while "stop the timer" merely contains the word.
  // Each case uses its own chat, so a row left by one cannot be counted for another.
  const struct {
    const char* chat;
    const char* text;
    bool opts_out;
  } cases[] = {{"a", "STOP", true},          {"b", "stop...!!", true},   {"c", "Não quero mais mensagens", true},
               {"d", "stop the timer", false}, {"e", "  sair.  ", true}, {"f", "unsubscribe me", false}};
  for (const auto& tc : cases) {
    auto out = gate(c, from("u1", tc.text, tc.chat));
    ASSERT_TRUE(out.ok() && *out) << tc.text;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM channel_optout WHERE chat_key='{}'", tc.chat)), tc.opts_out ? 1 : 0)
        << tc.text;
  }
}

TEST_F(Gate, ARecordTheStoreRefusesIsLoggedAndTheMessageIsStillAnswered) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  // The triggers abort inserts into these three tables and leave the rest of the store working.
  // The table's name is part of the trigger's name, which keeps the three from colliding.
  for (const char* table : {"channel_inbound", "channel_optout", "channel_chat_senders"})
    ASSERT_TRUE(db->exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} BEGIN "
                                     "SELECT RAISE(ABORT, 'refused by the test'); END",
                                     table))
                    .ok());
  // "STOP" is an opt-out word, so this one message attempts all three records: the message, the
  // opt-out and the sender.
  auto out = gate(c, from("u1", "STOP"));
  ASSERT_TRUE(out.ok() && *out) << (out.ok() ? "" : out.error().message);
  EXPECT_EQ((*out)->text, "Hello from Quon.");
  const std::string log = log_text();
  for (const char* what : {"message", "opt-out", "sender"})
    EXPECT_NE(log.find(fmt::format("channel {} of {} not recorded: ", what, kConn)), std::string::npos) << what;
  // The log line carries the database's own reason as well as the kind of record.
  EXPECT_NE(log.find("refused by the test"), std::string::npos);
}

TEST_F(Gate, WhilePausedEveryTextGetsThePausedReply) {
  paused = true;
  auto c = connection("googlechat");
  allow("u1", "owner");
  allow("g1", "guest");
  const std::string notice = "Quonvelli is paused. Resume it to let companions work again.";
  // Every chat that takes commands is told how to resume: a guest with the commands ability may.
  const struct {
    const char* sender;
    bool unproven;
    std::string reply;
  } cases[] = {{"u1", false, notice + " Send /resume to resume."},
               {"g1", false, notice + " Send /resume to resume."},
               {"u1", true, notice + " Send /resume to resume."}};  // an owner's address without proof: a guest
  for (const auto& tc : cases) {
    InboundMessage m = from(tc.sender, "hello");
    // With the flag set, the owner's address is handled as a guest's, and the reply stays the
    // same.
    m.owner_claim_unproven = tc.unproven;
    auto out = gate(c, m);
    ASSERT_TRUE(out.ok() && *out) << tc.sender;
    EXPECT_EQ((*out)->text, tc.reply) << tc.sender << (tc.unproven ? " unproven" : "");
  }
  // Request-style channels have no commands: the reply has no /resume sentence.
  auto request = run_on(runtime, run_request_turn(state, c, "visitor", "hello", SenderRole::guest));
  ASSERT_TRUE(request.ok() && *request);
  EXPECT_EQ((*request)->text, "Quonvelli is paused. Resume it to let companions work again.");
  // The paused reply is given without a turn, on the chat path and the request path alike.
  EXPECT_TRUE(turns_seen().empty());
}

// run_request_turn takes the role as an argument instead of looking the sender up. "caller" was
// never allowed, and gate() would have answered such a sender with a pairing code.
TEST_F(Gate, RequestTurnsSkipPairingAndRunForTheAdaptersRole) {
  auto c = connection("webhook");
  auto out = run_on(runtime, run_request_turn(state, c, "caller", "ping", SenderRole::owner));
  ASSERT_TRUE(out.ok() && *out);
  EXPECT_EQ((*out)->text, "Hello from Quon.");
  EXPECT_EQ(count("SELECT count(*) FROM channel_pairings"), 0);
  auto blocked = run_on(runtime, run_request_turn(state, c, "caller", "ping", SenderRole::blocked));
  ASSERT_TRUE(blocked.ok());
  // A blocked role is a good result without a reply, just as it is in gate().
  EXPECT_FALSE(*blocked);
}

TEST_F(Gate, ATurnThatCannotStartIsTheGatesFailure) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  // gate() passes the failure to its caller as an error; turning it into an apology for the chat
  // happens in deliver(), which a later test covers.
  turn_starts_fail = true;
  auto out = gate(c, from("u1", "hello"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "The companion could not be loaded.");
}

// ---- the outbox protocol ------------------------------------------------------------------

TEST_F(Gate, TheOutboxKeepsAReplyUntilThePlatformTookIt) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  platform_fails = true;
  auto first = deliver(c, "msg-1", from("u1", "hello"));
  // deliver() returns the texts offered to the platform, so the attempt that failed is listed too.
  ASSERT_EQ(first, (std::vector<SentText>{{"chat-1", "Hello from Quon."}}));
  EXPECT_EQ(count("SELECT count(*) FROM channel_outbox"), 1);
  EXPECT_EQ(state.status.get(kConn), "The platform is down.");
  EXPECT_NE(log_text().find("Google Chat reply not delivered: The platform is down."), std::string::npos);

  // Seen again: the stored text goes out and the companion is not asked again.
  {
    std::lock_guard lock(mu);
    // A changed answer shows where the next text comes from: the stored reply still reads "Hello
    // from Quon.", and a new turn would give this one.
    next_turn.reply = "A different answer.";
  }
  platform_fails = false;
  auto again = deliver(c, "msg-1", from("u1", "hello"));
  EXPECT_EQ(again, (std::vector<SentText>{{"chat-1", "Hello from Quon."}}));
  // The count is still 1, so the second delivery ran no turn.
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM channel_outbox"), 0);
  EXPECT_EQ(state.status.get(kConn), "Connected") << "the failure's sentence went with the reply";

  // After delivery the row is gone, so a duplicate runs the gate again.
  auto duplicate = deliver(c, "msg-1", from("u1", "hello"));
  // Nothing remembers the key once its row is deleted, so the same message gets a new turn and the
  // changed answer.
  EXPECT_EQ(duplicate, (std::vector<SentText>{{"chat-1", "A different answer."}}));
  EXPECT_EQ(turns_seen().size(), 2u);
}

// A reply whose first pieces went before the send failed keeps only the rest, which is all
// the message seen again sends.
TEST_F(Gate, TheOutboxKeepsOnlyThePiecesThePlatformDidNotTake) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  platform_fails = true;
  // The platform takes the six bytes of "Hello " before it fails, which leaves "from Quon." to be
  // stored.
  platform_took = std::string_view("Hello ").size();
  auto first = deliver(c, "msg-1", from("u1", "hello"));
  // The whole reply was offered at first; the cut shows in the stored row and in the next
  // delivery.
  ASSERT_EQ(first, (std::vector<SentText>{{"chat-1", "Hello from Quon."}}));
  auto stored = outbox_get(state.store, kConn, "msg-1");
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->message, "from Quon.");
  platform_fails = false;
  EXPECT_EQ(deliver(c, "msg-1", from("u1", "hello")), (std::vector<SentText>{{"chat-1", "from Quon."}}));
  EXPECT_EQ(count("SELECT count(*) FROM channel_outbox"), 0);
}

TEST_F(Gate, AGateFailureIsAnsweredWithTheApologyWhichARetrySends) {
  auto c = connection("googlechat");
  allow("u1", "owner");
  turn_starts_fail = true;
  // The platform fails as well, because a delivered apology would leave no row to inspect.
  platform_fails = true;
  auto sent = deliver(c, "m", from("u1", "hello"));
  ASSERT_EQ(sent, (std::vector<SentText>{{"chat-1", std::string(kGateApology)}}));
  EXPECT_NE(log_text().find("Google Chat channel turn failed: The companion could not be loaded."), std::string::npos);
  auto stored = outbox_get(state.store, kConn, "m");
  ASSERT_TRUE(stored.ok() && *stored);
  // The row holds the apology itself, so the next delivery of this message sends that text and
  // does not ask the companion again.
  EXPECT_EQ((*stored)->message, kGateApology);
}

// The outbox is read, written and cleared off the runtime's I/O threads: a child told to
// abort on disk work there stores a reply that failed to go out and sends it again.
TEST_F(Gate, TheOutboxProtocolDoesNoStoreWorkOnTheIoThreads) {
  // The fixture has threads of its own, and a plain fork would carry just the calling thread into
  // the child. The threadsafe style starts the test binary afresh and runs this test again up to
  // the statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = connection("googlechat");
  allow("u1", "owner");
  // The environment variable is set inside the child and does not reach the other tests. Exit code
  // 0 means that the reply was kept and then taken, 3 that a check failed; an abort ends the child
  // by a signal, which the predicate rejects too.
  EXPECT_EXIT(
      {
        ::setenv("QV_IO_THREAD_CHECK", "abort", 1);
        platform_fails = true;
        const auto first = deliver(c, "msg-1", from("u1", "hello"));
        const bool kept = count("SELECT count(*) FROM channel_outbox") == 1;
        platform_fails = false;
        const auto again = deliver(c, "msg-1", from("u1", "hello"));
        const bool taken = count("SELECT count(*) FROM channel_outbox") == 0;
        std::exit(first.size() == 1 && kept && again == first && taken ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Gate, OutboxRowsKeepTheFirstReplyAndRecentKeysStayBounded) {
  auto c = connection("photon");
  ASSERT_TRUE(outbox_put(state.store, kConn, "k", "chat", "first").ok());
  // A second put for the same key reports success but leaves the first text in place.
  ASSERT_TRUE(outbox_put(state.store, kConn, "k", "chat", "second").ok());
  auto got = outbox_get(state.store, kConn, "k");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->message, "first");
  // Deleting a key that has no row is not an error.
  EXPECT_TRUE(outbox_delete(state.store, kConn, "absent").ok());

  std::vector<std::string> recent;
  for (int i = 0; i < 512; ++i) recent.push_back("old-" + std::to_string(i));
  // One call removes the row and saves the connection's state. Adding "k" to the 512 recent keys
  // makes 513, so the oldest, "old-0", is dropped: "old-1" moves to index 0 and "k" lands at 511.
  ASSERT_TRUE(outbox_delete_rt(state.store, recent, OrderedJson(7), kConn, "k").ok());
  EXPECT_EQ(count("SELECT count(*) FROM channel_outbox"), 0);
  auto stored = load_connection_state(state.store, kConn);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ((*stored)["seen"].size(), 512u);
  EXPECT_EQ((*stored)["seen"][0], "old-1");
  EXPECT_EQ((*stored)["seen"][511], "k");
  EXPECT_EQ((*stored)["since"], 7);
  // The stored object keeps the order of its keys, and "since" has to come first.
  EXPECT_EQ(stored->begin().key(), "since");
}

// ---- the pairing commands -----------------------------------------------------------------

TEST_F(Gate, PairingsAreListedAndDecidedOnce) {
  auto c = connection("googlechat");
  EXPECT_EQ(channel_pairings("island", state).error().message, "Only Settings can manage channels.");
  auto first = gate(c, from("u1", "hi"));
  // One second between the two requests gives them different expiry times.
  now_ms += 1000;
  auto second = gate(c, from("u2", "hi"));
  const std::string code1 = pairing_code((*first)->text), code2 = pairing_code((*second)->text);

  auto listed = channel_pairings("settings", state);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // The first code was made one second before the present clock, hence the -1. Comparing the dumps
  // checks the order of the keys along with their values.
  EXPECT_EQ((*listed)[0].dump(), OrderedJson({{"code", code1}, {"connectionId", kConn}, {"senderId", "u1"},
                                              {"senderName", "Ana"}, {"expiresAt", now_ms / 1000 - 1 + 3600}})
                                     .dump());

  // "workspace" may decide a pairing as "settings" may, whereas "island" was turned away above. No
  // role is given, and the sender becomes a guest.
  ASSERT_TRUE(channel_pairing_decide("workspace", state, code1, true, std::nullopt).ok());
  // The first decision used the request up, so the same code is no longer found.
  EXPECT_EQ(channel_pairing_decide("settings", state, code1, true, std::nullopt).error().message,
            "Pairing request expired or was already handled.");
  // Approving with the role "blocked" stores the sender as blocked, and the later message from u2
  // meets silence.
  ASSERT_TRUE(channel_pairing_decide("settings", state, code2, true, "blocked").ok());
  auto role1 = sender_role(state.store, kConn, "u1");
  auto role2 = sender_role(state.store, kConn, "u2");
  EXPECT_EQ(*role1, SenderRole::guest);
  EXPECT_EQ(*role2, SenderRole::blocked);
  EXPECT_EQ(count("SELECT count(*) FROM channel_allowed WHERE sender_name='Ana'"), 2);
  auto dropped = gate(c, from("u2", "hello again"));
  EXPECT_FALSE(*dropped);
  auto answered = gate(c, from("u1", "hello again"));
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->text, "Hello from Quon.");
}

TEST_F(Gate, AnExpiredPairingCannotBeApprovedAndARejectionPairsAnew) {
  auto c = connection("googlechat");
  const std::string code = pairing_code((*gate(c, from("u1", "hi")))->text);
  now_ms += 3601 * 1000;
  // An expired request has a message of its own, apart from the one for a code already handled,
  // and the refusal adds nobody to the allowed senders.
  EXPECT_EQ(channel_pairing_decide("settings", state, code, true, "owner").error().message, "Pairing request expired.");
  EXPECT_EQ(count("SELECT count(*) FROM channel_pairings"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_allowed"), 0);

  // The expired row does not hold the sender back: the next message gets a fresh code.
  const std::string fresh = pairing_code((*gate(c, from("u1", "hi")))->text);
  ASSERT_EQ(fresh.size(), 8u);
  ASSERT_TRUE(channel_pairing_decide("settings", state, fresh, false, std::nullopt).ok());
  EXPECT_EQ(count("SELECT count(*) FROM channel_allowed"), 0);
  // A rejection stores no block, so the sender counts as unknown and gets a reply again.
  EXPECT_TRUE(*gate(c, from("u1", "hi again")));
}

}  // namespace
}  // namespace qv::channels
