/*
 * Checks how a thread's messages are read, annotated, rolled back and pruned, mostly against a
 * real chat database. The tests write rows straight into the tables, call the store or the thread
 * functions, then read the rows back with SQL, and several compare the cached list as well, since
 * a change has to reach both. The active conversation keeps its messages as rows of `messages`,
 * while a saved one holds them as an array in its own `conversations` row. Which conversation is
 * active decides what may be changed, so tests that edit messages set it first. The last two tests
 * need no database.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/context.h"
#include "app/chat/conversations.h"
#include "app/chat/thread_store.h"
#include "app/core/json.h"
#include "app/memory/memory.h"
#include "tests/chat/chat_store_fixture.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

// The part before the colon is the companion id, which the announcement test at the end expects to
// get back.
constexpr std::string_view kKey = "nova:conversation";

// The helpers write with plain SQL, so a fault in the store code cannot hide in the setup. A
// failed ASSERT inside a helper leaves only that helper, and the test body carries on.
class ThreadStore : public ChatStoreTest {
 protected:
  // `messages` is the saved array. It stays "[]" for a conversation that is to be active, whose
  // messages come from add_live.
  void add_conversation(std::string_view id, std::string_view key, std::string_view messages = "[]") {
    ASSERT_TRUE(db().run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
                         "(?1,?2,'T',1,1,0,?3)",
                         id, key, messages)
                    .ok());
  }
  // Replaces the thread's entry, so a second call switches conversation. The live rows are left as
  // they are.
  void set_active(std::string_view id, std::string_view key = kKey) {
    ASSERT_TRUE(db().run("INSERT OR REPLACE INTO conversation_active(provider,session_id) VALUES (?1,?2)", key, id).ok());
  }
  // Live rows with gaps in `seq`, so a position is never mistaken for a `seq`.
  void add_live(const std::vector<std::string>& messages, std::string_view key = kKey) {
    // Three messages get seq 10, 20 and 30, so position 1 is seq 20. Numbering restarts on each
    // call, so give a key all its rows in one call.
    std::int64_t seq = 10;
    for (const auto& m : messages) {
      ASSERT_TRUE(db().run("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)", key, seq, m).ok());
      seq += 10;
    }
  }
  // Returns the stored text unparsed, so comparing two results also catches a row that was
  // rewritten with the same meaning but other bytes.
  std::vector<std::string> live_rows(std::string_view key = kKey) {
    std::vector<std::string> out;
    auto st = db().prepare("SELECT message FROM messages WHERE provider=?1 ORDER BY seq");
    st->bind(1, key);
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  // Conversation "a" active with three live messages; "b" saved with its own array.
  void two_conversations() {
    // The saved array of "a" is empty while it has three live rows, so a read that returns three
    // messages must have come from the rows.
    add_conversation("a", kKey);
    add_conversation("b", kKey, R"([{"role":"user","content":"saved"}])");
    set_active("a");
    add_live({R"({"role":"user","content":"one","quonvelli_message_id":"m1"})",
              R"({"role":"assistant","content":"two"})", R"({"role":"user","content":"three"})"});
  }
};

TEST_F(ThreadStore, ReadsTheLiveRowsOrASavedConversationOfTheSameThreadOnly) {
  two_conversations();
  add_conversation("c", "other:conversation", R"([{"role":"user","content":"theirs"}])");
  auto live = chat().store.read_thread_messages(kKey, "a");
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_EQ(live->size(), 3u);
  EXPECT_EQ((*live)[2]["content"], "three");
  auto saved = chat().store.read_thread_messages(kKey, "b");
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0]["content"], "saved");

  // Taken before the two refused reads to show that they leave the live rows alone. "c" exists
  // under another key and "nope" does not exist, and each gets its own message.
  const auto before = live_rows();
  EXPECT_EQ(chat().store.read_thread_messages(kKey, "c").error().message,
            "Conversation belongs to another companion or provider.");
  EXPECT_EQ(chat().store.read_thread_messages(kKey, "nope").error().message, "Conversation not found.");
  EXPECT_EQ(live_rows(), before);
}

TEST_F(ThreadStore, RewritesTheRowAtAPositionOfTheActiveConversationOnly) {
  two_conversations();
  const OrderedJson changed{{"role", "assistant"}, {"content", "TWO"}};
  // Positions count from zero, so this reaches the second row, and the check on row 0 shows that
  // its neighbour is untouched.
  ASSERT_TRUE(chat().store.update_message_at(kKey, "a", 1, changed).ok());
  EXPECT_EQ(live_rows()[1], dump_json(changed));
  EXPECT_EQ(live_rows()[0], R"({"role":"user","content":"one","quonvelli_message_id":"m1"})");

  // Three rows have positions 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(chat().store.update_message_at(kKey, "a", 3, changed).error().message, "Message not found.");
  // "b" does have a message at position 0 in its saved array, but it is not the active
  // conversation and is refused before positions matter. A thread without any active conversation
  // gets the same answer.
  EXPECT_EQ(chat().store.update_message_at(kKey, "b", 0, changed).error().message,
            "The conversation changed. Choose the message again.");
  EXPECT_EQ(chat().store.update_message_at("empty:conversation", "a", 0, changed).error().message,
            "The conversation changed. Choose the message again.");
}

TEST_F(ThreadStore, AReactionIsStoredAsTextAndRemovedAsNull) {
  two_conversations();
  ASSERT_TRUE(set_message_metadata(chat(), kKey, "a", "m1", "quonvelli_reaction", "👍").ok());
  EXPECT_EQ(OrderedJson::parse(live_rows()[0])["quonvelli_reaction"], "👍");
  EXPECT_EQ(cached_thread_messages(chat(), kKey)[0]["quonvelli_reaction"], "👍");

  // Removing keeps the key and sets it to null, so the test asks for both: the key is present and
  // its value is null.
  ASSERT_TRUE(set_message_metadata(chat(), kKey, "a", "m1", "quonvelli_reaction", std::nullopt).ok());
  const auto stored = OrderedJson::parse(live_rows()[0]);
  ASSERT_TRUE(stored.contains("quonvelli_reaction"));
  EXPECT_TRUE(stored["quonvelli_reaction"].is_null());
  EXPECT_TRUE(cached_thread_messages(chat(), kKey)[0]["quonvelli_reaction"].is_null());
}

TEST_F(ThreadStore, AMessageWithoutItsOwnIdIsFoundByConversationAndPosition) {
  add_conversation("a", kKey);
  set_active("a");
  add_live({R"({"role":"user","content":"0"})", R"({"role":"assistant","content":"1"})",
            R"({"role":"user","content":"2"})", R"({"role":"assistant","content":"3"})"});
  auto ids = thread_message_ids(chat(), kKey);
  ASSERT_TRUE(ids) << ids.error().message;
  // The id is made of the conversation id and the zero-based position. The fourth row is "a:3"
  // although its seq is 40.
  EXPECT_EQ(ids->at(3), "a:3");
  ASSERT_TRUE(set_message_metadata(chat(), kKey, "a", "a:3", "quonvelli_agent_reaction", "🎉").ok());
  EXPECT_EQ(OrderedJson::parse(live_rows()[3])["quonvelli_agent_reaction"], "🎉");
  // The row before stays clean, which rules out a position that is off by one.
  EXPECT_FALSE(OrderedJson::parse(live_rows()[2]).contains("quonvelli_agent_reaction"));
}

TEST_F(ThreadStore, RefusesReactionsThatAreNoEmojiAndMessagesNoLongerShown) {
  two_conversations();
  std::string long_run;
  // Each emoji in the run is valid by itself, so only the length can be the reason for the
  // refusal.
  for (int i = 0; i < 17; ++i) long_run += "😀";  // 68 bytes
  struct Case {
    std::optional<std::string> value;
    std::string message_id;
    std::string error;
  };
  // Empty text is refused, unlike std::nullopt, which removes a reaction. "\xF0\x9F" is the first
  // half of a four-byte UTF-8 sequence. The last two cases use a valid emoji, so there it is the
  // message id that fails: one is unknown, the other names conversation "b" while "a" is on view.
  const std::vector<Case> cases = {
      {"a", "m1", "Choose a valid emoji reaction."},
      {"👍a", "m1", "Choose a valid emoji reaction."},
      {" 👍", "m1", "Choose a valid emoji reaction."},
      {"", "m1", "Choose a valid emoji reaction."},
      {long_run, "m1", "Choose a valid emoji reaction."},
      {"\xF0\x9F", "m1", "Choose a valid emoji reaction."},
      {"👍", "unknown", "This message is no longer available."},
      {"👍", "b:0", "This message is no longer available."},
  };
  const auto before = live_rows();
  for (const auto& c : cases) {
    auto r = set_message_metadata(chat(), kKey, "a", c.message_id, "quonvelli_reaction", c.value);
    ASSERT_FALSE(r.ok()) << c.message_id;
    EXPECT_EQ(r.error().message, c.error) << c.value.value_or("<none>");
  }
  EXPECT_EQ(live_rows(), before);
  // A thumb with a skin tone is two code points but one emoji, so counting code points would
  // wrongly refuse it.
  EXPECT_TRUE(is_emoji_reaction("👍🏽"));
}

TEST_F(ThreadStore, AReactionOnTheOldViewFailsAfterASwitchAndChangesNothing) {
  two_conversations();
  // Read before the switch, so it holds the view of "a" that the refused reaction must leave
  // unchanged.
  const auto cached = cached_thread_messages(chat(), kKey);
  // Another window switched the thread to "b"; this view still shows "a".
  set_active("b");
  auto r = set_message_metadata(chat(), kKey, "a", "m1", "quonvelli_reaction", "👍");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The conversation changed. Choose the message again.");
  EXPECT_EQ(cached_thread_messages(chat(), kKey), cached);
  // The switch moved only the active entry, so the rows are still those of "a" and would show a
  // reaction written by mistake.
  EXPECT_FALSE(OrderedJson::parse(live_rows()[0]).contains("quonvelli_reaction"));
}

TEST_F(ThreadStore, ReactionsNeedAnOpenStore) {
  // A Chat built from std::nullopt has no database behind it.
  Chat closed(std::nullopt);
  EXPECT_EQ(set_message_metadata(closed, kKey, "a", "m1", "quonvelli_reaction", "👍").error().message,
            "Chat storage is unavailable.");
}

TEST_F(ThreadStore, RollingBackDeletesTheNewestRowAndTheCompactionMarkersBeforeIt) {
  const std::string user = R"({"role":"user","content":"u"})";
  const std::string assistant = R"({"role":"assistant","content":"a"})";
  const std::string compaction = R"({"role":"custom","quonvelli_compaction":{"at":1}})";
  const std::string council = R"({"role":"assistant","quonvelli_moa":true})";
  struct Case {
    std::vector<std::string> rows;  // oldest first
    std::vector<std::string> left;
  };
  // Markers at the end go together with the newest row that is no marker: assistant, user, marker,
  // marker loses three rows and keeps the assistant. A marker older than the removed row stays, as
  // in the fifth case, where only the council row goes. An empty thread stays empty.
  const std::vector<Case> cases = {
      {{user, compaction, compaction}, {}},
      {{assistant, user, compaction, compaction}, {assistant}},
      {{user, assistant}, {user}},
      {{user, council}, {user}},
      {{compaction, council}, {compaction}},
      {{}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own key, so rows left by one cannot be counted in the next. Rolling back
    // goes by the key alone and needs no conversation row.
    const std::string key = "case" + std::to_string(n++) + ":conversation";
    add_live(c.rows, key);
    chat().store.roll_back_stored_rows(key);
    EXPECT_EQ(live_rows(key), c.left) << key;
  }
}

TEST_F(ThreadStore, APrunedTurnTakesItsAcknowledgmentsAndItsMessageOffTheStoreAndTheHistory) {
  add_conversation("a", kKey);
  set_active("a");
  const std::vector<std::string> rows = {R"({"role":"user","content":"keep"})",
                                         R"({"role":"assistant","content":"kept reply"})",
                                         R"({"role":"user","content":"failed turn"})",
                                         R"({"role":"assistant","content":"On it.","quonvelli_ack":true})",
                                         R"({"role":"assistant","content":"Still on it.","quonvelli_ack":true})"};
  add_live(rows);
  prune_thread_history(chat(), kKey);
  // Going back from the end, both acknowledgments and then the user message of the failed turn are
  // gone. The kept reply carries no acknowledgment flag and ends the removal, so two of five rows
  // remain.
  EXPECT_EQ(live_rows(), (std::vector<std::string>{rows[0], rows[1]}));
  EXPECT_EQ(cached_thread_messages(chat(), kKey).size(), 2u);
}

TEST_F(ThreadStore, APrunedTurnLeavesABackgroundResultThatArrivedWhileItRan) {
  add_conversation("a", kKey);
  set_active("a");
  const std::vector<std::string> rows = {
      R"({"role":"user","content":"keep"})", R"({"role":"user","content":"stopped turn"})",
      R"({"role":"assistant","content":"On it.","quonvelli_ack":true})",
      R"({"role":"assistant","content":"The report is ready.","quonvelli_background_task":{"id":"t1","result":true}})"};
  add_live(rows);
  prune_thread_history(chat(), kKey);
  // The newest row is a background result and not an acknowledgment, so nothing is removed, not
  // even the stopped turn's own message. Deleting past it would lose the report.
  EXPECT_EQ(live_rows(), rows);
  const auto cached = cached_thread_messages(chat(), kKey);
  ASSERT_EQ(cached.size(), rows.size());
  EXPECT_EQ(cached.back()["content"], "The report is ready.");
}

TEST_F(ThreadStore, TheApiSessionIdIsKeptPerThreadAndAcrossRestarts) {
  const std::string first = conversation_api_session_id(chat(), kKey);
  // The id is 32 lowercase hex digits, and the next check finds any other character.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(conversation_api_session_id(chat(), kKey), first);
  EXPECT_NE(conversation_api_session_id(chat(), "other:conversation"), first);

  // A new start over the same file finds it with the conversation.
  chat_.reset();
  // The old chat is gone by now, so an equal id can come only from the file and not from memory.
  auto reopened = memory::open_chat_store();
  ASSERT_TRUE(reopened) << reopened.error().message;
  chat_.emplace(std::move(*reopened));
  EXPECT_EQ(conversation_api_session_id(chat(), kKey), first);

  // Without a store every start draws its own.
  Chat closed_a(std::nullopt), closed_b(std::nullopt);
  // Here the id lives in the Chat object: the same object repeats it, another one has a different
  // id.
  const std::string a = conversation_api_session_id(closed_a, kKey);
  EXPECT_EQ(conversation_api_session_id(closed_a, kKey), a);
  EXPECT_NE(conversation_api_session_id(closed_b, kKey), a);
}

TEST_F(ThreadStore, AConversationWithASessionIdAlreadyKeepsIt) {
  // The id is written before the first call, so the function must find the row and not draw a new
  // id over it.
  ASSERT_TRUE(db().run("INSERT INTO chat_sessions(provider,session_id) VALUES (?1,'0123456789abcdef0123456789abcdef')", kKey).ok());
  EXPECT_EQ(conversation_api_session_id(chat(), kKey), "0123456789abcdef0123456789abcdef");
}

TEST_F(ThreadStore, TheActiveSessionIsTheRunningTurnsConversationElseTheStoredOne) {
  // The thread has no conversation yet, so this call creates one and makes it the active one in
  // the store, as the next check confirms.
  auto created = cached_active_session(chat(), kKey);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(chat().store.active_conversation(kKey)->value_or(""), *created);
  {
    // The mutex guards the map of running turns. The block ends the lock before the next call,
    // which consults the same map. "running" has no conversation row, so the map alone can supply
    // it, ahead of the stored entry.
    std::lock_guard lock(chat().turn_sessions_mutex);
    chat().turn_sessions[std::string(kKey)] = "running";
  }
  EXPECT_EQ(cached_active_session(chat(), kKey).value_or(""), "running");
}

TEST(ThreadStoreTexts, TheNewestRequestIdIsTheLastOneWrittenAsText) {
  struct Case {
    const char* messages;
    std::optional<std::string> id;
  };
  // The search runs from the end and passes over messages without a text id. In the second case
  // null, the plain string and the number 7 are skipped, which leaves "r1".
  const Case cases[] = {
      {R"([{"quonvelli_request_id":"r1"},{"quonvelli_request_id":"r2"},{"role":"assistant"}])", "r2"},
      {R"([{"quonvelli_request_id":"r1"},{"quonvelli_request_id":7},"text",null])", "r1"},
      {R"([{"role":"user"}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<StoredMessage> list;
    for (auto& m : OrderedJson::parse(c.messages)) list.push_back(m);
    EXPECT_EQ(last_request_id(list), c.id) << c.messages;
  }
}

TEST(ThreadStoreTexts, HistoryChangesAreAnnouncedForACompanionsConversationOnly) {
  const std::string parallel = "nova:conversation#parallel:" + std::string(32, 'a');
  struct Case {
    std::string key;
    std::optional<std::string> companion;
  };
  // Only a key that ends right after ":conversation" and starts with a companion id is announced.
  // Parallel and peer threads contain the same words but carry a suffix, and the background key
  // adds a prefix as well, so they stay silent like groups and rooms.
  const std::vector<Case> cases = {
      {"nova:conversation", "nova"},
      {"group:abc", std::nullopt},
      {"room:r1:conversation-x", std::nullopt},
      {parallel, std::nullopt},
      {"nova:conversation#peer:vega", std::nullopt},
      {"background-" + parallel, std::nullopt},
  };
  for (const auto& c : cases) {
    test::RecordingSink sink;
    emit_chat_history_changed(&sink, c.key);
    // Silence means no event at all, not one with an empty id.
    if (!c.companion) {
      EXPECT_TRUE(sink.events.empty()) << c.key;
      continue;
    }
    ASSERT_EQ(sink.events.size(), 1u) << c.key;
    EXPECT_EQ(sink.events[0].first, "chat-history-changed");
    // The whole payload is compared, so an extra field fails too.
    EXPECT_EQ(sink.events[0].second, (Json{{"companionId", *c.companion}}));
  }
}

}  // namespace
}  // namespace qv::chat
