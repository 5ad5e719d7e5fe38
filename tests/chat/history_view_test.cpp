// The history the chat surfaces draw, from stored messages; and the thread between two
// companions from cached peer threads and a companions.db written by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/history_view.h"
#include "app/chat/mcp_cards.h"
#include "app/chat/peer_thread.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/settings/settings.h"
#include "tests/chat/chat_store_fixture.h"

namespace qv::chat {
namespace {

// Takes the stored messages as raw JSON texts and parses each with J, so a case reads like rows of
// the store. The third argument of build_history_view is left empty, so names shown by these tests
// come from the messages themselves.
std::vector<OrderedJson> view(std::string_view conversation, std::vector<std::string> stored) {
  std::vector<StoredMessage> messages;
  for (const auto& s : stored) messages.push_back(J(s));
  return build_history_view(conversation, messages, {});
}

// Eight stored messages give four entries. The tool row, the message marked as goal internal, the
// user message holding just a tool result and the blank assistant reply are left out, yet they
// still take up positions in the stored list.
TEST(HistoryView, EntriesCarryTheirTurnsAndOnlyTheShownMessages) {
  const auto entries = view("c1", {
      R"({"role":"assistant","content":"welcome"})",
      R"({"role":"user","content":"hi"})",
      R"({"role":"assistant","content":"Done [[GOAL_COMPLETE]]","quonvelli_run_id":"r1","quonvelli_at":7})",
      R"({"role":"tool","content":"x"})",
      R"({"role":"user","content":"go on","quonvelli_goal_internal":true})",
      R"({"role":"user","content":[{"type":"tool_result","content":"x"}]})",
      R"({"role":"user","content":"second","quonvelli_message_id":"m9","quonvelli_private":true,"quonvelli_reaction":"👍"})",
      R"({"role":"assistant","content":"   "})",
  });
  ASSERT_EQ(entries.size(), 4u);
  // A message without an id of its own is named by its conversation and its position, here "c1"
  // and 0. No user message comes before this welcome, so it is its own request. Comparing the
  // dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(dump_json(entries[0]),
            R"({"privateResponse":false,"messageId":"c1:0","requestId":"c1:0","reaction":null,"replyTo":null,)"
            R"("role":"assistant","content":"welcome","attachmentName":null,"sources":[]})");
  EXPECT_EQ(entries[1]["requestId"], "c1:1");
  // The reply takes the id of the user message before it, "c1:1", as its request. The goal marker
  // is cut from the text along with the space before it, and runId and at follow at the end
  // because this message was stored with them.
  EXPECT_EQ(dump_json(entries[2]),
            R"({"privateResponse":false,"messageId":"c1:2","requestId":"c1:1","reaction":null,"replyTo":null,)"
            R"("role":"assistant","content":"Done","attachmentName":null,"sources":[],"runId":"r1","at":7})");
  // A stored message id wins over the positional one, which would have been "c1:6", and a user
  // message is its own request, so both fields read "m9".
  EXPECT_EQ(entries[3]["messageId"], "m9");
  EXPECT_EQ(entries[3]["requestId"], "m9");
  EXPECT_EQ(entries[3]["privateResponse"], true);
  EXPECT_EQ(entries[3]["reaction"], "👍");
}

TEST(HistoryView, AttachmentsExchangesAndCardsAreRead) {
  // This is the one card of the three that must come through whole. Its hash is built to be 64
  // characters long, and its connector has the "mcp:" form that the unchecked copy below loses.
  const OrderedJson card = J(R"({"id":"call1","companionId":"quon","connector":"mcp:s","serverName":"s","toolName":"t",)"
                             R"("resourceUri":"ui://x","documentSha256":")" + std::string(64, 'a') +
                             R"(","csp":{"connectDomains":[],)"
                             R"("resourceDomains":["a.example"],"frameDomains":[],"baseUriDomains":[]},)"
                             R"("permissions":{"camera":false,"microphone":false,"geolocation":true,"clipboardWrite":false},)"
                             R"("prefersBorder":true,"toolInput":{"q":1},"toolResult":null,"at":5})");
  StoredMessage with_cards = J(R"({"role":"assistant","content":"","quonvelli_mcp_apps":[{"id":"broken"}]})");
  with_cards["quonvelli_mcp_apps"].push_back(card);
  // One that fails a check: its connection id has neither form.
  OrderedJson unchecked = card;
  unchecked["connector"] = "c";
  with_cards["quonvelli_mcp_apps"].push_back(unchecked);
  // The first message carries its file name in a separate text part. The two exchange messages
  // differ in where the speaker comes from: the bold prefix of the text, or the stored speakerId.
  std::vector<StoredMessage> messages = {
      J(R"({"role":"user","content":[{"type":"text","text":"File: notes.txt"},{"type":"text","text":"what is this?"}]})"),
      J(R"({"role":"assistant","content":"**Nova:** hello there","quonvelli_exchange":{"id":"e1","step":2}})"),
      J(R"({"role":"assistant","content":"x","quonvelli_exchange":{"id":"e2","speakerId":"nova","step":-1}})"),
      with_cards,
  };
  const auto entries = build_history_view("c", messages, {});
  ASSERT_EQ(entries.size(), 4u);
  // The part "File: notes.txt" becomes the attachment name and is taken out of the shown text,
  // which leaves just the question.
  EXPECT_EQ(entries[0]["attachmentName"], "notes.txt");
  EXPECT_EQ(entries[0]["content"], "what is this?");
  EXPECT_EQ(entries[1]["content"], "hello there");
  // With no speakerId stored, the "**Nova:**" prefix gives both the id and the name, spelled as in
  // the text, and is removed from the content. Fields the exchange lacks are written with
  // defaults: status "done", kind "answer" and nulls.
  EXPECT_EQ(dump_json(entries[1]["exchange"]),
            R"({"id":"e1","step":2,"speakerId":"Nova","speakerName":"Nova","status":"done","replyTo":null,)"
            R"("kind":"answer","evidence":null,"unblock":null})");
  // A stored speakerId is used as it is and doubles as the name when no name is known. The
  // negative step is raised to 0.
  EXPECT_EQ(dump_json(entries[2]["exchange"]),
            R"({"id":"e2","step":0,"speakerId":"nova","speakerName":"nova","status":"done","replyTo":null,)"
            R"("kind":"answer","evidence":null,"unblock":null})");
  // A message with no text is shown for its card; the cards that do not read are dropped.
  ASSERT_EQ(entries[3]["mcpApps"].size(), 1u);
  EXPECT_EQ(dump_json(entries[3]["mcpApps"][0]), dump_json(card));
}

TEST(HistoryView, NotesOfOnePeerThreadInARowShowAsOne) {
  const auto entries = view("c", {
      R"({"role":"assistant","content":"asked nova","quonvelli_peer":{"peerId":"nova","kind":"thread","count":3},"quonvelli_at":1})",
      R"({"role":"assistant","content":"again","quonvelli_peer":{"peerId":"nova","kind":"thread"},"quonvelli_at":9})",
      R"({"role":"assistant","content":"iris","quonvelli_peer":{"peerId":"iris","kind":"thread"}})",
      R"({"role":"assistant","content":"iris once","quonvelli_peer":{"peerId":"iris","kind":"note"}})",
  });
  // The two nova notes fold into one entry, while the iris thread and the iris note stay apart
  // although they name the same peer, because their kinds differ. That makes three entries out of
  // four messages.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["role"], "peer");
  // A thread note without a count adds two, so 3 + 2 gives 5. The merged entry keeps the text of
  // the first note and takes the time of the last one, 9.
  EXPECT_EQ(entries[0]["peer"]["count"], 5);
  EXPECT_EQ(entries[0]["at"], 9);
  EXPECT_EQ(entries[0]["content"], "asked nova");
  EXPECT_FALSE(entries[0].contains("runId"));
  EXPECT_EQ(entries[2]["peer"]["kind"], "note");
}

class McpCards : public ChatStoreTest {
 protected:
  static constexpr std::string_view kThread = "quon:conversation";
  // Builds a card that differs from its siblings by id alone, so the tests can tell which ones
  // were kept. Its connector is "c", the value the history view drops in the test above; these
  // tests therefore look at the stored and cached rows and not at the view.
  OrderedJson card(int n) {
    auto c = J(R"({"id":"","companionId":"quon","connector":"c","serverName":"s","toolName":"t","resourceUri":"ui://x",)"
               R"("documentSha256":"ab","csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[],)"
               R"("baseUriDomains":[]},"permissions":{"camera":false,"microphone":false,"geolocation":false,)"
               R"("clipboardWrite":false},"prefersBorder":false,"toolInput":null,"toolResult":null,"at":1})");
    c["id"] = "card" + std::to_string(n);
    return c;
  }
  // Appends to the store first and then rebuilds the cached thread from it, so both hold the same
  // rows before a card is attached. The lock covers the erase and the reload together. A failed
  // append ends just this helper, and the calling test runs on.
  void store(std::string_view message) {
    ASSERT_TRUE(chat().store.append_live_message(kThread, J(message), std::nullopt));
    std::lock_guard lock(chat().histories_mutex);
    chat().histories.erase(std::string(kThread));
    thread_history_locked(chat(), kThread);  // read back from the store, as a turn's thread is
  }
};

TEST_F(McpCards, ACardJoinsTheNewestReplyOfItsRunInStoreAndCache) {
  // The conversation must exist before the turn is registered, because its id is what ties the
  // turn to the conversation open now. The last part of the test depends on that tie.
  auto conversation = chat().store.ensure_conversation(kThread);
  ASSERT_TRUE(conversation.ok());
  // As the running turn holds it: the conversation it writes into.
  auto turn = register_turn_session(chat(), std::string(kThread), *conversation);
  // Nothing has been written to the thread yet, so there is no reply a card could join.
  EXPECT_EQ(attach_mcp_app_card(chat(), kThread, "r1", card(0)).error().message,
            "This conversation is no longer available.");
  // The older reply of the run holds a value that is no list of cards. It is there to show that
  // attaching leaves it alone, since the newer reply of the same run comes after it.
  store(R"({"role":"assistant","content":"first","quonvelli_run_id":"r1","quonvelli_mcp_apps":"junk"})");
  store(R"({"role":"assistant","content":"second","quonvelli_run_id":"r1"})");
  // The thread has replies by now, but none of them belongs to run "r2", so the error is a
  // different one from that of the empty thread.
  EXPECT_EQ(attach_mcp_app_card(chat(), kThread, "r2", card(0)).error().message,
            "The conversation changed before the interface could be shown.");
  // Nine cards go to one reply that holds eight at most. Each one past the limit pushes out the
  // oldest: card0 goes, and card1 to card8 remain in the order they came.
  for (int n = 0; n < 9; ++n) ASSERT_TRUE(attach_mcp_app_card(chat(), kThread, "r1", card(n)).ok());
  auto stored = chat().store.live_messages(kThread);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[0]["quonvelli_mcp_apps"], "junk");
  const auto& cards = (*stored)[1]["quonvelli_mcp_apps"];
  ASSERT_EQ(cards.size(), 8u);
  EXPECT_EQ(cards[0]["id"], "card1");
  EXPECT_EQ(cards[7]["id"], "card8");
  // The cached row must equal the stored one after the update, as later turns read the thread from
  // the cache.
  EXPECT_EQ(cached_thread_messages(chat(), kThread)[1], (*stored)[1]);

  // After the person switched conversations the update is refused and nothing changes.
  ASSERT_TRUE(chat().store.start_new_conversation(kThread).ok());
  // The turn is still registered with the conversation that was open when it began, so after the
  // switch its card no longer matches the open conversation.
  EXPECT_EQ(attach_mcp_app_card(chat(), kThread, "r1", card(9)).error().message,
            "The conversation changed. Choose the message again.");
  EXPECT_EQ(cached_thread_messages(chat(), kThread)[1]["quonvelli_mcp_apps"].size(), 8u);
}

class PeerThread : public ChatStoreTest {
 protected:
  // Puts messages straight into the cached histories and leaves the store out, so the key has to
  // be spelled exactly as companion_peer_thread looks it up: the thread of the companion, then
  // "#peer:" and the peer's id.
  void cache(const std::string& key, std::vector<std::string> messages) {
    std::lock_guard lock(chat().histories_mutex);
    for (const auto& m : messages) chat().histories[key].push_back(J(m));
  }
};

TEST_F(PeerThread, CachedLinesAndExchangeTurnsMergeInTimeOrder) {
  const companions::CompanionsStore store;
  auto companions = store.lend();
  ASSERT_TRUE(companions.ok()) << companions.error().message;
  // Exchange e1 joins nova and quon; e0 has quon talking to somebody else and must not show up. Of
  // the turns of e1, the blank one, the one marked as system and the one spoken by neither
  // companion are dropped, which leaves steps 0 and 4.
  ASSERT_TRUE(companions
                  ->exec("INSERT INTO exchanges(id,origin_id,target_id,origin_provider,prompt,status,created_at) VALUES "
                         "('e1','nova','quon','p','x','done',100),('e0','quon','other','p','x','done',1);"
                         "INSERT INTO exchange_turns(exchange_id,step,speaker_id,text,meta) VALUES "
                         "('e1',0,'nova',' asked ',NULL),('e1',1,'quon','  ',NULL),"
                         "('e1',2,'quon','sys','{\"kind\":\"system\"}'),('e1',3,'quonvelli','stopped',NULL),"
                         "('e1',4,'quon','answered',NULL),('e0',0,'quon','elsewhere',NULL);")
                  .ok());
  // The name of quon is read from the store and put into the expected text below, so the test
  // doesn't depend on what that companion is called.
  auto quon = companions::load_companion(store, "quon", companions::companion_settings(settings::default_settings()));
  ASSERT_TRUE(quon.ok()) << quon.error().message;
  const std::string quon_name = quon->name;
  // In this cached thread the user lines are the peer's and the assistant lines are quon's. The
  // empty tool call, the acknowledgement and the message carrying an image are not shown.
  cache("quon:conversation#peer:nova",
        {R"({"role":"user","content":"from nova","quonvelli_at":50})",
         R"({"role":"assistant","content":"","tool_calls":[{"id":"t"}],"quonvelli_at":51})",
         R"({"role":"assistant","content":"ok","quonvelli_ack":true,"quonvelli_at":52})",
         R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{}}],"quonvelli_at":53})",
         R"({"role":"assistant","content":[{"type":"text","text":" one"},{"type":"text","text":"two "}],"quonvelli_at":103})",
         R"({"role":"user","content":"untimed"})"});
  const auto lines = companion_peer_thread(store, chat(), settings::default_settings(), "quon", "nova");
  // A peer that is no companion keeps its id as name.
  const std::string q = R"("speakerId":"quon","speakerName":")" + quon_name + R"(",)";
  // A turn of an exchange is timed by the exchange's creation plus its step, so steps 0 and 4 of
  // e1 land at 100 and 104, and the cached reply at 103 falls between them. The line without a
  // time sorts first. Text parts are joined by a line break and trimmed at the ends, while the
  // exchange text " asked " keeps its spaces.
  EXPECT_EQ(dump_json(lines),
            R"([{"speakerId":"nova","speakerName":"nova","content":"untimed","at":null},)"
            R"({"speakerId":"nova","speakerName":"nova","content":"from nova","at":50},)"
            R"({"speakerId":"nova","speakerName":"nova","content":" asked ","at":100},)"
            "{" + q + R"("content":"one\ntwo","at":103},)"
            "{" + q + R"("content":"answered","at":104}])");
  // A pair with neither a cached thread nor an exchange gives an empty list and no error.
  EXPECT_EQ(dump_json(companion_peer_thread(store, chat(), settings::default_settings(), "a", "b")), "[]");
}

}  // namespace
}  // namespace qv::chat
