/*
 * Checks how messages are stamped and stored in a companion's thread, against a real SQLite store.
 * An append goes to the live `messages` rows while its conversation is on screen, and to the JSON
 * list in the `conversations` row once the running turn's conversation has left it.
 * `turn_sessions` decides which, so tests set it by hand and the order of holding a turn and
 * switching conversations matters. Other tests cover refused writes, which must leave a log line,
 * and background results, which must be stored once per run.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/memory/memory.h"
#include "tests/chat/chat_store_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

// The thread's key: the value of `messages.provider` in its rows, and the key under which a
// running turn is held.
constexpr std::string_view kKey = "nova:conversation";

// Helpers that read the store and the log directly, so that a test compares what was written and
// not only what the calls returned.
class AppendToThread : public ChatStoreTest {
 protected:
  // The live rows of a thread, oldest first. They are parsed as OrderedJson because some tests
  // check the order of a message's keys, which a sorting JSON type would lose.
  std::vector<OrderedJson> rows(std::string_view key = kKey) {
    std::vector<OrderedJson> out;
    auto st = db().prepare("SELECT message FROM messages WHERE provider=?1 ORDER BY seq");
    st->bind(1, key);
    while (*st->step()) out.push_back(OrderedJson::parse(st->text(0)));
    return out;
  }
  std::string column(std::string_view sql, std::string_view id) {
    auto st = db().prepare(sql);
    st->bind(1, id);
    if (!*st->step()) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }
  std::string log_text() {
    std::ifstream in(dirs_.local() / "quonvelli.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Marks a turn as running on `conversation` for the thread, as the code under test would see it.
  // The map is shared state, so it is changed only under its mutex.
  void hold_turn(const std::string& conversation) {
    std::lock_guard lock(chat().turn_sessions_mutex);
    chat().turn_sessions[std::string(kKey)] = conversation;
  }
};

TEST_F(AppendToThread, FirstMessageMakesATitledConversationWithStampsInOrder) {
  // Taken before the append, so it is a lower bound for the message's time stamp.
  const auto before = static_cast<std::int64_t>(now_unix_ms());
  // Runs of spaces and tabs become single spaces in the title, which is then cut to 60 characters:
  // "Plan the trip " takes 14 of them, which leaves room for 46 of the 80 x's.
  const std::string long_text = "  Plan   the\ttrip " + std::string(80, 'x');
  auto user = append_message(chat(), kKey, OrderedJson{{"role", "user"}, {"content", long_text}});
  auto reply = append_message(chat(), kKey, J(R"({"role":"assistant","content":"Sure."})"));

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], user);
  // The stamps come after the message's own keys and in a fixed order: message id, time, request
  // id.
  std::vector<std::string> keys;
  for (auto it = stored[0].begin(); it != stored[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "quonvelli_message_id", "quonvelli_at",
                                            "quonvelli_request_id"}));
  const std::string id = *meta_text(user, "quonvelli_message_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(meta_text(user, "quonvelli_request_id"), id);  // a genuine user message starts its turn
  EXPECT_GE(*meta_int(user, "quonvelli_at"), before);
  EXPECT_EQ(meta_text(reply, "quonvelli_request_id"), id);  // the reply belongs to it
  EXPECT_NE(meta_text(reply, "quonvelli_message_id"), id);

  const std::string conversation = *active_conversation_id(chat(), kKey);
  EXPECT_EQ(column("SELECT title FROM conversations WHERE id=?1", conversation), "Plan the trip " + std::string(46, 'x'));
  EXPECT_EQ(cached_thread_messages(chat(), kKey).size(), 2u);

  // A later user message keeps the title.
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"Another"})"));
  EXPECT_EQ(column("SELECT title FROM conversations WHERE id=?1", conversation), "Plan the trip " + std::string(46, 'x'));
}

// The first message opens a request, and what follows inherits its id until a genuine user message
// opens another. Tool results, internal goal checks and assistant messages do not open one, even
// when their role is "user".
TEST_F(AppendToThread, RequestIdsAndKeptTimes) {
  auto user = append_message(chat(), kKey, J(R"({"role":"user","content":"go"})"));
  const auto request = meta_text(user, "quonvelli_request_id");
  struct Case {
    const char* message;
    bool starts_turn;
  } cases[] = {
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}]})", false},
      {R"({"role":"tool","tool_call_id":"a","content":"r"})", false},
      {R"({"role":"user","content":"goal check","quonvelli_goal_internal":true})", false},
      {R"({"role":"assistant","content":"x","quonvelli_message_id":"old","quonvelli_at":42})", false},
      {R"({"role":"user","content":"new turn"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto stamped = append_message(chat(), kKey, J(c.message));
    const auto own = meta_text(stamped, "quonvelli_message_id");
    // An id that arrives with the message is replaced by a new one, unlike its time, which is
    // kept.
    EXPECT_NE(own, "old");
    EXPECT_EQ(meta_text(stamped, "quonvelli_request_id"), c.starts_turn ? own : request);
  }
  // A running turn on the conversation on screen inherits from the in-memory history.
  hold_turn(*active_conversation_id(chat(), kKey));
  auto held = append_message(chat(), kKey, J(R"({"role":"assistant","content":"held"})"));
  // Row 0 is "go", rows 1 to 5 are the five cases, so row 5 is "new turn". The held reply takes
  // its request id from that latest turn and not from "go".
  EXPECT_EQ(meta_text(held, "quonvelli_request_id"), meta_text(rows()[5], "quonvelli_request_id"));
  EXPECT_EQ(rows().size(), 7u);  // written to the live rows as usual
  // Row 4 is the case that came with the id "old" and the time 42. Its id was replaced in place,
  // so the key still stands third, after role and content.
  auto kept = rows()[4];
  EXPECT_EQ(meta_int(kept, "quonvelli_at"), 42);
  // The replaced id keeps its place.
  EXPECT_EQ(std::next(kept.begin(), 2).key(), "quonvelli_message_id");

  // Without asking for a request id, none is written.
  auto plain = stamp_message_metadata(chat(), "fresh:conversation", J(R"({"role":"assistant"})"), false);
  EXPECT_FALSE(plain.contains("quonvelli_request_id"));
  // A thread with no request id anywhere gives the message its own.
  auto lone = stamp_message_metadata(chat(), "fresh:conversation", J(R"({"role":"assistant"})"), true);
  EXPECT_EQ(meta_text(lone, "quonvelli_request_id"), meta_text(lone, "quonvelli_message_id"));
}

// Conversation A starts a turn, B takes its place on screen, and A's reply comes only then. The
// reply must join A's saved messages, with A's request id, and leave B's rows and cached messages
// as they were.
TEST_F(AppendToThread, ALateMessageOfASwitchedTurnGoesToItsOwnConversation) {
  auto user = append_message(chat(), kKey, J(R"({"role":"user","content":"long job"})"));
  const std::string a = *active_conversation_id(chat(), kKey);
  hold_turn(a);
  // An old time set by hand makes the later update visible for certain; two real times could fall
  // within the same millisecond.
  ASSERT_TRUE(db().run("UPDATE conversations SET updated_at=1 WHERE id=?1", a).ok());
  auto b = new_conversation_for_thread(chat(), kKey);
  ASSERT_TRUE(b.ok());
  {
    // No turn may be held for the next message: with A still registered it would be sent to A, as
    // the late reply is below.
    std::lock_guard lock(chat().turn_sessions_mutex);
    chat().turn_sessions.clear();
  }
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"meanwhile in B"})"));
  hold_turn(a);  // the turn on A goes on while B is on screen
  auto late = append_message(chat(), kKey, J(R"({"role":"assistant","content":"done"})"));

  // A conversation that is not on screen keeps its messages as one JSON list in its own row, so
  // the late reply is looked for there.
  auto saved = parse_stored_message(column("SELECT messages FROM conversations WHERE id=?1", a));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[1], late);
  // The id comes from A's own messages; "meanwhile in B" is the newer user message in the thread
  // but belongs to another conversation.
  EXPECT_EQ(meta_text(late, "quonvelli_request_id"), meta_text(user, "quonvelli_request_id"));
  EXPECT_NE(column("SELECT updated_at FROM conversations WHERE id=?1", a), "1");
  const auto live = rows();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["content"], "meanwhile in B");
  EXPECT_EQ(cached_thread_messages(chat(), kKey).size(), 1u);
}

// Each stored message is one commit, so one sync: its row, its conversation's time and title.
TEST_F(AppendToThread, EveryStoredMessageIsOneCommit) {
  // Counted by SQLite's commit hook, which runs for each commit on this connection. The hook
  // returns 0 because any other value would turn the commit into a rollback.
  int commits = 0;
  sqlite3_commit_hook(
      db().handle(),
      [](void* count) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &commits);
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  std::string first;
  // The steps build on each other and must run in this order: the first sets `first`, which the
  // last one holds as its running turn.
  const std::vector<Step> steps = {
      {"the first message, which makes the conversation",
       [&] {
         (void)append_message(chat(), kKey, J(R"({"role":"user","content":"plan a trip"})"));
         first = *active_conversation_id(chat(), kKey);
       }},
      {"a reply on screen", [&] { (void)append_message(chat(), kKey, J(R"({"role":"assistant","content":"ok"})")); }},
      {"a late reply of a turn whose conversation left the screen",
       [&] {
         hold_turn(first);
         (void)new_conversation_for_thread(chat(), kKey);
         // Making the new conversation commits too, so the count starts again here and covers only
         // the append.
         commits = 0;
         (void)append_message(chat(), kKey, J(R"({"role":"assistant","content":"late"})"));
       }},
  };
  for (const auto& step : steps) {
    commits = 0;
    step.run();
    EXPECT_EQ(commits, 1) << step.what;
  }
  // The hook points at the local `commits`, so it is removed before that variable goes out of
  // scope.
  sqlite3_commit_hook(db().handle(), nullptr, nullptr);
  auto saved = parse_stored_message(column("SELECT messages FROM conversations WHERE id=?1", first));
  ASSERT_TRUE(saved.ok());
  // "plan a trip", "ok" and "late": the single commit of the last step did reach the conversation
  // that had left the screen.
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_EQ((*saved)[2]["content"], "late");
}

// The turn is held on a conversation that is then deleted, so its reply has nowhere to go. The
// append still returns the stamped message, and the log gives first the reason and then the
// message's id.
TEST_F(AppendToThread, ALateMessageForADeletedConversationIsLoggedWithItsId) {
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"hi"})"));
  const std::string a = *active_conversation_id(chat(), kKey);
  hold_turn(a);
  ASSERT_TRUE(conversation_action(chat(), kKey, std::nullopt, std::nullopt, a).ok());
  auto late = append_message(chat(), kKey, J(R"({"role":"assistant","content":"lost?"})"));
  const std::string log = log_text();
  EXPECT_NE(log.find("ui  a running turn could not reach its conversation: Conversation no longer exists."),
            std::string::npos);
  EXPECT_NE(log.find("ui  message " + *meta_text(late, "quonvelli_message_id") + " of nova:conversation was not stored"),
            std::string::npos);
  // The lost reply must not land in the live thread instead, where it would show up in another
  // conversation.
  EXPECT_TRUE(rows().empty());
}

TEST_F(AppendToThread, AFailedInsertIsLoggedWithThreadAndMessageId) {
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"hi"})"));
  // A trigger stands in for a disk that refuses the write.
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END;").ok());
  // The trigger aborts the insert with its own text, yet the append still returns the message with
  // its id, and the log line is looked up by that id.
  auto lost = append_message(chat(), kKey, J(R"({"role":"assistant","content":"reply"})"));
  const std::string log = log_text();
  const std::string line = "ui  message " + *meta_text(lost, "quonvelli_message_id") + " of nova:conversation was not stored: ";
  const auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // Searched from `at` on, so that only text after this message's own line can count as its cause.
  EXPECT_NE(log.find("disk full", at), std::string::npos) << log;
  EXPECT_EQ(cached_thread_messages(chat(), kKey).size(), 2u);  // memory keeps it until the next start
}

TEST_F(AppendToThread, NoStoreKeepsMessagesInMemory) {
  // A Chat made without a store: messages go to its cached thread alone.
  Chat closed(std::nullopt);
  (void)append_message(closed, kKey, J(R"({"role":"user","content":"hi"})"));
  EXPECT_EQ(cached_thread_messages(closed, kKey).size(), 1u);
}

// Results are recognised by the task's id and its `result` flag. A placeholder with the same id is
// not a result and blocks nothing, while a second copy of a result is refused with `false`, not
// with an error.
TEST_F(AppendToThread, BackgroundResultsAreStoredOnceInActiveOrSavedConversations) {
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"start"})"));
  const std::string a = *active_conversation_id(chat(), kKey);
  const auto placeholder = J(R"({"role":"assistant","content":"working","quonvelli_background_task":{"id":"T","result":false}})");
  const auto result = J(R"({"role":"assistant","content":"done","quonvelli_background_task":{"id":"T","result":true}})");
  EXPECT_EQ(*store_background_task_result(chat(), kKey, a, placeholder), true);
  EXPECT_EQ(*store_background_task_result(chat(), kKey, a, result), true);  // a placeholder does not block
  EXPECT_EQ(*store_background_task_result(chat(), kKey, a, result), false);
  // The opening message, the placeholder and one result; the repeated result added no row.
  EXPECT_EQ(rows().size(), 3u);

  // Moves A off the screen, so the next results have to go into its saved list and be checked for
  // repeats there.
  ASSERT_TRUE(new_conversation_for_thread(chat(), kKey).ok());
  const auto other = J(R"({"role":"assistant","content":"done","quonvelli_background_task":{"id":"U","result":true}})");
  EXPECT_EQ(*store_background_task_result(chat(), kKey, a, other), true);
  EXPECT_EQ(*store_background_task_result(chat(), kKey, a, other), false);
  // The three messages A had when it left the screen, and the result of task U once.
  EXPECT_EQ(parse_stored_message(column("SELECT messages FROM conversations WHERE id=?1", a))->size(), 4u);
  EXPECT_TRUE(rows().empty());

  // A conversation that does not exist and one that belongs to another thread are both refused
  // with an error, each with its own text.
  EXPECT_EQ(store_background_task_result(chat(), kKey, "gone", result).error().message, "Conversation no longer exists.");
  EXPECT_EQ(store_background_task_result(chat(), "x:conversation", a, result).error().message,
            "Conversation belongs to another companion or provider.");

  // Without a task id, or when the new message is not itself a result, nothing counts as already
  // stored, even if a matching result is in the list.
  EXPECT_FALSE(background_result_already_stored(std::nullopt, true, {result}));
  EXPECT_FALSE(background_result_already_stored("T", false, {result}));
  EXPECT_TRUE(background_result_already_stored("T", true, {placeholder, result}));
  // A task resumed after a restart runs under a new session: its result is not the note of
  // its interruption, but a second result of the same run still is refused.
  const auto note = J(R"({"role":"assistant","content":"picking it up","quonvelli_background_task":{"id":"T","session":"s1","result":true}})");
  EXPECT_FALSE(background_result_already_stored("T", true, {note}, "s2"));
  EXPECT_TRUE(background_result_already_stored("T", true, {note}, "s1"));
}

// Follows one task with a fixed id and session through several runs. A result is a repeat only if
// its `run` matches too, and the wording plays no part: "first run again" is refused although its
// text is new.
TEST_F(AppendToThread, AContinuedTasksNextRunReportsOnceAndItsFirstRunStaysStoredOnce) {
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"start"})"));
  const std::string a = *active_conversation_id(chat(), kKey);
  auto result_of = [](std::string_view content, std::optional<std::int64_t> run) {
    StoredMessage m = J(R"({"role":"assistant","quonvelli_background_task":{"id":"T","session":"s1","result":true}})");
    m["content"] = content;
    // Without a run the mark has no `run` key at all, as opposed to a null one.
    if (run) m["quonvelli_background_task"]["run"] = *run;
    return m;
  };
  // A continued task keeps its id and session; each run's result is stored once.
  struct Case {
    const char* content;
    std::optional<std::int64_t> run;
    bool written;
  };
  // The order counts, since each result is compared with those stored before it. Three are
  // written: run 100, run 200 and the one without a run, which matches neither of the numbered
  // ones and then blocks its own repeat.
  const Case cases[] = {
      {"first run", 100, true},      {"first run again", 100, false}, {"CONTINUED RESULT: more", 200, true},
      {"continued again", 200, false}, {"unmarked", std::nullopt, true}, {"unmarked again", std::nullopt, false},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto written = store_background_task_result(chat(), kKey, a, result_of(c.content, c.run));
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(*written, c.written);
    if (c.written) ++stored;
  }
  // The extra row is the opening "start" message, so three written results make four rows.
  EXPECT_EQ(rows().size(), stored + 1);

  const auto first = result_of("first", 100);
  EXPECT_TRUE(background_result_already_stored("T", true, {first}, "s1", 100));
  // The same rule on the bare check: stored run 100 matches only run 100, a missing run does not
  // match a numbered one, and a numbered run does not match a missing one.
  EXPECT_FALSE(background_result_already_stored("T", true, {first}, "s1", 200));
  EXPECT_FALSE(background_result_already_stored("T", true, {first}, "s1"));
  EXPECT_FALSE(background_result_already_stored("T", true, {result_of("old", std::nullopt)}, "s1", 200));
}

TEST_F(AppendToThread, ExchangeRepliesCarryTheirTurnInOrder) {
  // Filled by position, so the order of the values matters: the two empty ones are `replyTo` and
  // `unblock`, and the last is the text that becomes the message's content.
  ExchangeTurn turn{"ex1", 3, "c2", "Iris", "open", std::nullopt, "question", "seen", std::nullopt, "Hello Nova"};
  append_exchange_reply(chat(), kKey, turn);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // Compared as dumped text, which fixes the order of the keys and shows that empty values are
  // written as null and not left out.
  EXPECT_EQ(dump_json(stored[0]["quonvelli_exchange"]),
            R"({"id":"ex1","step":3,"speakerId":"c2","speakerName":"Iris","status":"open","replyTo":null,"kind":"question","evidence":"seen","unblock":null})");
  EXPECT_EQ(stored[0]["role"], "assistant");
  EXPECT_EQ(stored[0]["content"], "Hello Nova");
}

// An empty thread starts at 1 and not at 0, and one stored message moves the next number to 2.
TEST_F(AppendToThread, NextSeqCountsFromOne) {
  EXPECT_EQ(*memory::next_message_seq(db(), kKey), 1);
  (void)append_message(chat(), kKey, J(R"({"role":"user","content":"a"})"));
  EXPECT_EQ(*memory::next_message_seq(db(), kKey), 2);
}

}  // namespace
}  // namespace qv::chat
