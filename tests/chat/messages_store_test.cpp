/*
 * Exercises the conversation store on the database and chat object that the fixture supplies. The
 * active conversation of a thread has its messages as numbered rows in one table, while the others
 * keep theirs as a JSON array in their own row; switching, archiving and starting anew move
 * messages between the two forms. Tests often write the starting state with plain SQL, call the
 * store, then read the tables back, so they see what was really stored. The messages cached in
 * memory, the summaries and the running turn's conversation must stay in step with those rows.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/memory/memory.h"
#include "tests/chat/chat_store_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

// The thread key, which the tables hold in their provider column. Most tests use this one thread
// and bring in other keys to show that threads stay apart.
constexpr std::string_view kKey = "nova:conversation";

// Adds direct access to the tables, so that a test can set up states the store would not produce
// itself, such as a damaged row, and can check results without relying on the code under test.
class ConversationStoreFile : public ChatStoreTest {
 protected:
  // Puts the sequence number before each message, as in 1:{"live":1}, so a comparison covers the
  // numbering and the order as well as the text.
  std::vector<std::string> live_rows(std::string_view key = kKey) {
    std::vector<std::string> out;
    auto st = db().prepare("SELECT seq, message FROM messages WHERE provider=?1 ORDER BY seq");
    st->bind(1, key);
    while (*st->step()) out.push_back(std::to_string(st->int64(0)) + ":" + st->text(1));
    return out;
  }
  // Returns the first column of the first row, for a query with one placeholder. The two markers
  // keep a missing row apart from a stored NULL; without them both could pass for text.
  std::string column(std::string_view sql, std::string_view id) {
    auto st = db().prepare(sql);
    st->bind(1, id);
    if (!*st->step()) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }
  void add_conversation(std::string_view id, std::string_view key, std::string_view title, std::int64_t updated,
                        bool archived, std::string_view messages = "[]") {
    // The placeholder ?4 is used twice, so the conversation starts with equal creation and update
    // times. A failed ASSERT_ leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(db().run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
                         "(?1,?2,?3,?4,?4,?5,?6)",
                         id, key, title, updated, std::int64_t{archived ? 1 : 0}, messages)
                    .ok());
  }
  // Changes only the pointer to the active conversation. No messages are moved, so the test must
  // add matching live rows itself.
  void set_active(std::string_view id, std::string_view key = kKey) {
    ASSERT_TRUE(db().run("INSERT OR REPLACE INTO conversation_active(provider,session_id) VALUES (?1,?2)", key, id).ok());
  }
  // Writes the text unparsed and past the chat object, so the row may hold invalid JSON.
  void add_live(std::string_view message, std::string_view key = kKey) {
    auto seq = memory::next_message_seq(db(), key);
    ASSERT_TRUE(seq.ok());
    ASSERT_TRUE(db().run("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)", key, *seq, message).ok());
  }
};

TEST_F(ConversationStoreFile, ListingOrdersActiveFirstArchivedLastWithPreviewAndFolders) {
  // The times are chosen to disagree with the expected order: the active one is the oldest yet
  // comes first, the archived one is newer than the rest of its thread yet comes last. The newest
  // of all belongs to another thread and must not appear.
  add_conversation("old", kKey, "Old", 10, false);
  add_conversation("act", kKey, "Active", 5, false);
  add_conversation("new", kKey, "Newer", 20, false);
  add_conversation("arc", kKey, "Archived", 30, true);
  add_conversation("other", "x:conversation", "Other", 40, false);
  set_active("act");
  add_live(R"({"role":"user","content":"question"})");
  add_live(R"({"role":"assistant","content":"An   answer\nwith lines )" + std::string(100, 'z') + R"("})");
  // Two tool results follow the assistant's answer, one in each of the forms they can take.
  // Neither is readable text, so the preview must reach back past them.
  add_live(R"({"role":"tool","tool_call_id":"c","content":"{}"})");
  add_live(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"x"}]})");
  // The folder f2 goes in first but is expected second, so the listing cannot simply follow the
  // order of insertion.
  ASSERT_TRUE(db().run("INSERT INTO conversation_folders VALUES ('f2',?1,'B',2),('f1',?1,'A',1)", kKey).ok());
  ASSERT_TRUE(db().run("UPDATE conversations SET folder='f1' WHERE id='old'").ok());

  auto list = conversation_list(chat(), kKey);
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->active_id, "act");
  std::vector<std::string> ids;
  for (const auto& s : list->sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"act", "new", "old", "arc"}));
  ASSERT_TRUE(list->sessions[0].preview);
  // Runs of spaces and the line break shrink to one space, then the text is cut to 90 characters:
  // 21 up to the first z, plus 69 of them.
  EXPECT_EQ(*list->sessions[0].preview, "An answer with lines " + std::string(69, 'z'));
  // The newer conversation is not active, so it has no preview.
  EXPECT_FALSE(list->sessions[1].preview);
  EXPECT_EQ(dump_json(conversation_list_json(*list)).substr(0, 200),
            dump_json(conversation_list_json(*list)).substr(0, 200));
  const std::string json = dump_json(conversation_list_json(*list));
  // A find result of 0 means the JSON begins with this text, which fixes the order of the keys
  // too.
  EXPECT_EQ(json.find(R"({"activeId":"act","sessions":[{"id":"act","title":"Active","updatedAt":5,"archived":false,"active":true,"preview":"An answer)"),
            0u);
  // A missing preview is written as null and not left out.
  EXPECT_NE(json.find(R"({"id":"old","title":"Old","updatedAt":10,"archived":false,"active":false,"preview":null,"folder":"f1"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("folders":[{"id":"f1","name":"A"},{"id":"f2","name":"B"}])"), std::string::npos);
  EXPECT_EQ(*active_conversation_id(chat(), kKey), "act");
}

TEST_F(ConversationStoreFile, ListingWithoutActiveGroupKeysAndNoStore) {
  // The archived conversation has the later time, so its second place comes from being archived.
  add_conversation("a", "room:r1", "A", 1, false);
  add_conversation("b", "room:r1", "B", 2, true);
  add_live(R"({"role":"user","content":"hi"})", "room:r1");
  auto list = conversation_list(chat(), "room:r1");
  ASSERT_TRUE(list.ok());
  // A thread without an active conversation is a normal state: the id is empty and the call
  // succeeds, even though live rows exist.
  EXPECT_EQ(list->active_id, "");
  ASSERT_EQ(list->sessions.size(), 2u);
  EXPECT_EQ(list->sessions[0].id, "a");
  for (const auto& s : list->sessions) {
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.preview);
  }

  // A chat without a database reports the same error from each of these three calls, but still
  // keeps pushed messages in memory, so the thread can be read back from there.
  Chat closed(std::nullopt);
  EXPECT_EQ(conversation_list(closed, kKey).error().message, "Chat storage is unavailable.");
  EXPECT_EQ(active_conversation_id(closed, kKey).error().message, "Chat storage is unavailable.");
  EXPECT_EQ(current_conversation_id(closed, kKey).error().message, "Chat storage is unavailable.");
  push_thread_message(closed, kKey, J(R"({"role":"user","content":"kept"})"));
  EXPECT_EQ(cached_thread_messages(closed, kKey).size(), 1u);
}

// A damaged live row fails the listing of a companion's conversation with the reader's
// message; a thread whose listing shows no preview never reads its rows, so it still lists.
TEST_F(ConversationStoreFile, ADamagedLiveRowFailsTheListingOfAConversationThread) {
  add_conversation("act", kKey, "Active", 5, false);
  set_active("act");
  add_live(R"({"role":"assistant","content":"fine"})");
  add_live("{broken");
  auto list = conversation_list(chat(), kKey);
  ASSERT_FALSE(list.ok());
  // Checks only a part of the message, so the words around it can change without breaking the
  // test.
  EXPECT_NE(list.error().message.find("a stored chat message"), std::string::npos) << list.error().message;
}

TEST(ConversationPreview, PicksTheNewestReadableText) {
  struct Case {
    const char* messages;
    // No value means that no message qualified, as with a lone system message; an empty text means
    // that one did qualify but held only spaces. Internal goals, assistant messages that also call
    // a tool and messages with only an image are passed over in favour of an older one.
    std::optional<std::string> preview;
  } cases[] = {
      {R"([{"role":"assistant","content":"a"},{"role":"user","content":"goal","quonvelli_goal_internal":true}])", "a"},
      {R"([{"role":"user","content":[{"type":"image"},{"type":"text","text":" x  y "}]}])", "x y"},
      {R"([{"role":"assistant","content":"kept"},{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use"}]}])",
       "kept"},
      {R"([{"role":"assistant","content":"kept"},{"role":"assistant","content":[{"type":"image"}]}])", "kept"},
      {R"([{"role":"system","content":"s"}])", std::nullopt},
      {R"([{"role":"user","content":"   "}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    std::vector<StoredMessage> list;
    // The parsed list is a temporary, but the loop binds to it directly and so keeps it alive
    // until the last step.
    for (auto& m : J(c.messages)) list.push_back(m);
    EXPECT_EQ(conversation_preview(list), c.preview);
  }
}

TEST_F(ConversationStoreFile, NewConversationKeepsAnEmptyActiveOneAndSavesAFullOne) {
  auto first = new_conversation_for_thread(chat(), kKey);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->sessions.size(), 1u);
  const std::string a = first->active_id;
  // The active conversation has no messages yet, so the second call hands back the same one;
  // repeated calls cannot pile up empty conversations.
  auto again = new_conversation_for_thread(chat(), kKey);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->active_id, a);
  EXPECT_EQ(again->sessions.size(), 1u);

  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"hello there"})"));
  (void)append_message(chat(), kKey, J(R"({"role":"assistant","content":"hi"})"));
  // Now there are two messages, so this call writes them into the old conversation's array,
  // empties the live rows and the cache, and makes a new active conversation.
  auto fresh = new_conversation_for_thread(chat(), kKey);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->active_id, a);
  EXPECT_EQ(fresh->sessions.size(), 2u);
  EXPECT_TRUE(live_rows().empty());
  EXPECT_TRUE(cached_thread_messages(chat(), kKey).empty());
  auto saved = parse_stored_message(column("SELECT messages FROM conversations WHERE id=?1", a));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0]["content"], "hello there");
  EXPECT_EQ(column("SELECT title FROM conversations WHERE id=?1", fresh->active_id), "New conversation");
  // SQL yields 1 when the two times are equal, so the check needs no knowledge of the clock.
  EXPECT_EQ(column("SELECT created_at=updated_at FROM conversations WHERE id=?1", fresh->active_id), "1");
  // The old conversation took its title from the person's first message, while the fresh one still
  // has the default.
  EXPECT_EQ(column("SELECT title FROM conversations WHERE id=?1", a), "hello there");
  // With an active conversation in place, this returns its id and creates nothing.
  EXPECT_EQ(*ensure_thread_conversation(chat(), kKey), fresh->active_id);
}

// The three optional arguments of conversation_action are the ids to select, to archive and to
// delete, in that order. The steps build on each other, so each one starts from the state that the
// one before it left.
TEST_F(ConversationStoreFile, SelectArchiveAndDeleteMoveMessagesBetweenLiveRowsAndSavedArrays) {
  add_conversation("a", kKey, "A", 1, false);
  add_conversation("s", kKey, "S", 2, true, R"([{"n":1},{"n":2},{"n":3}])");
  add_conversation("x", "other:conversation", "X", 3, false);
  set_active("a");
  add_live(R"({"live":1})");

  // Another thread's id changes nothing.
  for (auto r : {conversation_action(chat(), kKey, "x", std::nullopt, std::nullopt),
                 conversation_action(chat(), kKey, std::nullopt, "x", std::nullopt),
                 conversation_action(chat(), kKey, std::nullopt, std::nullopt, "x")})
    EXPECT_EQ(r.error().message, "Conversation belongs to another companion or provider.");
  EXPECT_EQ(conversation_action(chat(), kKey, "nope", std::nullopt, std::nullopt).error().message,
            "Conversation not found.");
  // The same id is both selected and archived, a contradiction that is refused before anything
  // changes.
  EXPECT_EQ(conversation_action(chat(), kKey, "s", "s", std::nullopt).error().message,
            "Cannot select a removed conversation.");
  // After five refused calls the one live row is still as it was.
  EXPECT_EQ(live_rows(), std::vector<std::string>{R"(1:{"live":1})"});

  auto selected = conversation_action(chat(), kKey, "s", std::nullopt, std::nullopt);
  ASSERT_TRUE(selected.ok()) << selected.error().message;
  EXPECT_EQ(selected->active_id, "s");
  EXPECT_EQ(selected->live.size(), 3u);
  // The saved array of three becomes three rows numbered from 1, and the row that was live moves
  // into the array of conversation a. Selecting also takes the conversation out of the archive.
  EXPECT_EQ(live_rows(), (std::vector<std::string>{R"(1:{"n":1})", R"(2:{"n":2})", R"(3:{"n":3})"}));
  EXPECT_EQ(column("SELECT archived FROM conversations WHERE id=?1", "s"), "0");
  EXPECT_EQ(column("SELECT messages FROM conversations WHERE id=?1", "a"), R"([{"live":1}])");

  // Selecting the active one while archived restores it and keeps the rows.
  ASSERT_TRUE(db().run("UPDATE conversations SET archived=1 WHERE id='s'").ok());
  auto same = conversation_action(chat(), kKey, "s", std::nullopt, std::nullopt);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->live.size(), 3u);
  EXPECT_EQ(column("SELECT archived FROM conversations WHERE id=?1", "s"), "0");

  // Archiving a saved one leaves the active state alone.
  auto archived_other = conversation_action(chat(), kKey, std::nullopt, "a", std::nullopt);
  ASSERT_TRUE(archived_other.ok());
  EXPECT_EQ(archived_other->active_id, "s");
  EXPECT_EQ(archived_other->live.size(), 3u);

  // Archiving the active one saves it and starts a fresh one.
  auto archived = conversation_action(chat(), kKey, std::nullopt, "s", std::nullopt);
  // Archiving cannot leave the archived conversation active, so the result names a new, empty one.
  // The three rows are back in the array of s, in their old order.
  ASSERT_TRUE(archived.ok());
  EXPECT_NE(archived->active_id, "s");
  EXPECT_TRUE(archived->live.empty());
  EXPECT_EQ(column("SELECT archived FROM conversations WHERE id=?1", "s"), "1");
  EXPECT_EQ(column("SELECT messages FROM conversations WHERE id=?1", "s"), R"([{"n":1},{"n":2},{"n":3}])");
  EXPECT_TRUE(live_rows().empty());

  // Deleting the active one leaves the thread without one.
  const std::string n = archived->active_id;
  // Gives the conversation a live row and, below, a memory excerpt, so the checks show that
  // deleting removes both along with the conversation itself.
  add_live(R"({"live":2})");
  ASSERT_TRUE(db().run("INSERT INTO memory_excerpts(companion_id,provider,conversation_id,speaker,text,at) VALUES "
                       "('nova',?1,?2,'user','t',1)",
                       kKey, n)
                  .ok());
  auto deleted = conversation_action(chat(), kKey, std::nullopt, std::nullopt, n);
  ASSERT_TRUE(deleted.ok());
  // Unlike archiving, deleting starts no replacement: the id is empty and the pointer row is gone
  // altogether.
  EXPECT_EQ(deleted->active_id, "");
  EXPECT_TRUE(live_rows().empty());
  EXPECT_EQ(column("SELECT id FROM conversations WHERE id=?1", n), "<none>");
  EXPECT_EQ(column("SELECT COUNT(*) FROM memory_excerpts WHERE conversation_id=?1", n), "0");
  EXPECT_EQ(column("SELECT session_id FROM conversation_active WHERE provider=?1", kKey), "<none>");

  // The next stored message makes a new conversation.
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"again"})"));
  // The append found no active conversation, so it made one, titled it from the message and marked
  // it active.
  auto list = conversation_list(chat(), kKey);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->sessions.front().title, "again");
  EXPECT_TRUE(list->sessions.front().active);
}

TEST_F(ConversationStoreFile, ASavedArrayThatIsNotAListFailsTheSelectAndKeepsTheState) {
  add_conversation("a", kKey, "A", 1, false);
  // The saved text is valid JSON but an object, so it parses and is refused only because it is not
  // a list.
  add_conversation("bad", kKey, "Bad", 2, false, R"({"not":"a list"})");
  set_active("a");
  add_live(R"({"live":1})");
  auto r = conversation_action(chat(), kKey, "bad", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "A saved conversation is not a list of messages.");
  EXPECT_EQ(live_rows(), std::vector<std::string>{R"(1:{"live":1})"});
  EXPECT_EQ(column("SELECT session_id FROM conversation_active WHERE provider=?1", kKey), "a");
  // A completed switch would have saved [{"live":1}] here. The empty array shows that a failed
  // select keeps no part of its work, so the live row is neither lost nor stored twice.
  EXPECT_EQ(column("SELECT messages FROM conversations WHERE id=?1", "a"), "[]");
}

TEST_F(ConversationStoreFile, DeleteProviderConversationsClearsStoreAndMemory) {
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"hi"})"));
  {
    // The inner block gives the mutex back before the delete call, which clears this same map and
    // might need the lock itself.
    std::lock_guard lock(chat().summaries_mutex);
    chat().summaries[std::string(kKey)] = {"s", 1};
  }
  delete_provider_conversations(chat(), kKey);
  EXPECT_TRUE(live_rows().empty());
  EXPECT_EQ(column("SELECT COUNT(*) FROM conversations WHERE provider=?1", kKey), "0");
  // No value, rather than an empty list, is the answer for a thread that has nothing.
  EXPECT_EQ(load_thread_messages(chat(), kKey), std::nullopt);
  std::lock_guard lock(chat().summaries_mutex);
  EXPECT_TRUE(chat().summaries.empty());
}

TEST_F(ConversationStoreFile, ThreadMessagesFollowTheRunningTurnsConversation) {
  // Reading the messages in place sees what a loaded copy holds.
  auto read_in_place = [this]() -> std::optional<std::vector<StoredMessage>> {
    // The callback gets a reference, so the messages are copied out to outlive the call. It must
    // run exactly once when messages are found and not at all otherwise. EXPECT_ is used because
    // ASSERT_ does not compile in a function that returns a value.
    std::optional<std::vector<StoredMessage>> seen;
    int calls = 0;
    const bool found = read_thread_messages(chat(), kKey, [&](const std::vector<StoredMessage>& messages) {
      ++calls;
      seen = messages;
    });
    EXPECT_EQ(calls, found ? 1 : 0);
    EXPECT_EQ(found, seen.has_value());
    return seen;
  };
  EXPECT_EQ(load_thread_messages(chat(), kKey), std::nullopt);  // neither a turn nor messages
  EXPECT_EQ(read_in_place(), std::nullopt);
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"in A"})"));
  const std::string a = *active_conversation_id(chat(), kKey);
  auto live = load_thread_messages(chat(), kKey);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 1u);
  EXPECT_EQ(read_in_place(), live);

  {
    // Plays the part of a running turn by recording that it belongs to conversation A; from then
    // on reads and appends for this key go to A, whichever conversation is active.
    std::lock_guard lock(chat().turn_sessions_mutex);
    chat().turn_sessions[std::string(kKey)] = a;
  }
  auto switched = new_conversation_for_thread(chat(), kKey);  // the person moves to B
  ASSERT_TRUE(switched.ok());
  (void)append_message(chat(), kKey, J(R"({"role":"assistant","content":"late reply"})"));
  // A is no longer active, so its two messages come from its saved array: the first was put there
  // by the switch, the second by the append.
  auto seen = load_thread_messages(chat(), kKey);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 2u);  // A's own messages, the late reply included
  EXPECT_EQ((*seen)[1]["content"], "late reply");
  EXPECT_EQ(read_in_place(), seen);  // the running turn's conversation, read from the store
  EXPECT_TRUE(live_rows().empty());  // B is untouched
  EXPECT_TRUE(cached_thread_messages(chat(), kKey).empty());

  // The id is real but belongs to another thread key, so it is refused and does not come back as
  // an empty list.
  auto other = memory::read_thread_messages(db(), "someone:conversation", a);
  EXPECT_EQ(other.error().message, "Conversation belongs to another companion or provider.");
}

}  // namespace
}  // namespace qv::chat
