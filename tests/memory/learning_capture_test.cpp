// What a finished turn leaves in a real chat store: the fact by the learning mode, the
// excerpts of both sides and when they are left out.
#include <gtest/gtest.h>

#include "app/core/utf8.h"
#include "app/memory/learning_capture.h"
#include "app/memory/memory.h"
#include "tests/support/temp_dir.h"

namespace qv::memory {
namespace {

// Covers both limits, 900 characters in a chunk and six chunks in all. Text beyond the sixth chunk
// is dropped.
TEST(ExcerptChunks, WordsJoinIntoAtMostSixChunksOf900) {
  std::string many;
  // Each word with its space takes 6 characters, 30,000 in all, far more than the 5,400 that six
  // chunks can hold. 150 words joined by spaces make 899 characters, so a well filled first chunk
  // passes the check for more than 890.
  for (int i = 0; i < 5000; ++i) many += "word" + std::to_string(i % 10) + " ";
  const auto chunks = excerpt_chunks(many);
  ASSERT_EQ(chunks.size(), 6u);
  for (const auto& c : chunks) EXPECT_LE(utf8_length(c), 900u);
  EXPECT_GT(utf8_length(chunks[0]), 890u);

  // A single word longer than a chunk is cut at 900 and its rest is dropped, not carried into a
  // second chunk.
  const std::string long_word(2000, 'x');
  EXPECT_EQ(excerpt_chunks(long_word), std::vector<std::string>{std::string(900, 'x')});
  EXPECT_EQ(excerpt_chunks("  a\t b \n c "), std::vector<std::string>{"a b c"});
  // Each é takes two bytes, so a cut at 900 bytes would leave only 450 characters.
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "é";
  EXPECT_EQ(utf8_length(excerpt_chunks(accented).at(0)), 900u) << "cut by characters, not bytes";
}

// The match is exact: "Approve" with a capital is not "approve" and falls back to "auto", as the
// empty string does.
TEST(LearningMode, OffAndApproveAsSetAnythingElseAuto) {
  EXPECT_EQ(learning_mode("off"), "off");
  EXPECT_EQ(learning_mode("approve"), "approve");
  EXPECT_EQ(learning_mode("auto"), "auto");
  EXPECT_EQ(learning_mode("Approve"), "auto");
  EXPECT_EQ(learning_mode(""), "auto");
}

// dirs is declared before store so that the temporary directories are set up when open() runs and
// outlast the store.
struct Capture : ::testing::Test {
  test::TempAppDirs dirs;
  ChatStore store{open()};
  static std::optional<Db> open() {
    auto db = open_chat_store();
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::optional<Db>(std::move(*db)) : std::nullopt;
  }
  // Goes straight to the store's own connection, so tests can prepare and inspect rows without
  // passing through the capture rules.
  Db& db() { return *store.unguarded_connection(); }
  // Reads every column as text, so numbers in the expected rows are written as strings, such as
  // "2000", and a null appears as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto st = db().prepare(sql);
    EXPECT_TRUE(st);
    while (*st->step()) {
      std::vector<std::string> row;
      for (int c = 0; c < st->column_count(); ++c) row.push_back(st->is_null(c) ? "NULL" : st->text(c));
      out.push_back(std::move(row));
    }
    return out;
  }
  // An ordinary turn that runs from 1000 to 2000. The default reply has more than 12 characters
  // and no secret word, so it yields an excerpt of its own; tests change only the fields they are
  // about.
  TurnCapture turn(std::string user, std::string reply = "Glad to know that about you!") {
    TurnCapture t;
    t.companion_id = "quon";
    t.thread_key = "quon:conversation";
    t.conversation_id = "conv-1";
    t.user_text = std::move(user);
    t.reply_text = std::move(reply);
    t.turn_start_ms = 1000;
    t.mode = "auto";
    t.now_ms = 2000;
    return t;
  }
};

TEST_F(Capture, TheModeDecidesTheFactsState) {
  struct Case {
    std::string mode;
    std::vector<std::vector<std::string>> facts;
    std::size_t excerpts;
  };
  // Approve changes only the state of the fact: both excerpts are stored just as in auto. Off
  // stores neither facts nor excerpts.
  const std::vector<Case> cases = {
      {"auto", {{"I work at the bakery", "fact", "active"}}, 2},
      {"approve", {{"I work at the bakery", "fact", "pending"}}, 2},
      {"off", {}, 0},
  };
  for (const auto& c : cases) {
    // Each mode sends the same sentence, so rows left by the previous mode would be taken as
    // repeats and hide what this mode does.
    ASSERT_TRUE(db().exec("DELETE FROM memory_facts; DELETE FROM memory_excerpts;"));
    auto t = turn("I work at the bakery");
    t.mode = c.mode;
    capture_facts_and_excerpts(store, t);
    EXPECT_EQ(rows("SELECT text, kind, state FROM memory_facts"), c.facts) << c.mode;
    EXPECT_EQ(rows("SELECT id FROM memory_excerpts").size(), c.excerpts) << c.mode;
  }
}

TEST_F(Capture, ARepeatRefreshesButAForgottenEntryStaysForgotten) {
  capture_facts_and_excerpts(store, turn("I like green tea with little sugar"));
  EXPECT_EQ(rows("SELECT kind, state, updated_at FROM memory_facts"),
            (std::vector<std::vector<std::string>>{{"preference", "active", "2000"}}));
  // The second turn starts at 5000, after the first save at 2000. With the old start of 1000, that
  // fact would fall within the turn, which is the case tested next.
  auto again = turn("I like green tea with little sugar");
  again.turn_start_ms = 5000;
  again.now_ms = 6000;
  capture_facts_and_excerpts(store, again);
  EXPECT_EQ(rows("SELECT updated_at FROM memory_facts"), (std::vector<std::vector<std::string>>{{"6000"}}));
  // Plain SQL changes the state but leaves updated_at at 6000, so an unchanged 6000 at the end
  // shows that the later capture did not touch the row.
  ASSERT_TRUE(db().exec("UPDATE memory_facts SET state='forgotten'"));
  again.turn_start_ms = 8000;
  again.now_ms = 9000;
  capture_facts_and_excerpts(store, again);
  EXPECT_EQ(rows("SELECT state, updated_at FROM memory_facts"),
            (std::vector<std::vector<std::string>>{{"forgotten", "6000"}}));
}

TEST_F(Capture, AFactSavedDuringTheTurnKeepsTheAutomaticOneOut) {
  // The time 1500 lies between the turn's start at 1000 and its end at 2000, and the companion is
  // the same, so this counts as a fact saved during the turn.
  ASSERT_TRUE(db().exec("INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
                        "VALUES ('quon','conv-1','Has a cat','fact',1500,1500,'active')"));
  // Leaving the automatic fact out is no failure: the call still reports success.
  EXPECT_TRUE(capture_facts_and_excerpts(store, turn("I work at the bakery")));
  EXPECT_EQ(rows("SELECT text FROM memory_facts"), (std::vector<std::vector<std::string>>{{"Has a cat"}}));
}

TEST_F(Capture, APreferenceOverTheLimitsIsDropped) {
  // The raw inserts fill the limit of 30. The tea sentence would be the 31st preference, and it is
  // dropped without being stored in any state, not even as pending.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(db().exec("INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
                          "VALUES ('quon','c','I prefer option " + std::to_string(i) + "','preference',1,1,'active')"));
  capture_facts_and_excerpts(store, turn("I like green tea with little sugar"));
  EXPECT_TRUE(rows("SELECT id FROM memory_facts WHERE text LIKE '%green tea%'").empty());
}

TEST_F(Capture, ExcerptsLeaveOutShortSecretOutsideAndPrivateSides) {
  struct Case {
    std::string name;
    std::string user, reply;
    bool outside = false;
    bool private_conversation = false;
    bool no_conversation = false;
    std::vector<std::vector<std::string>> excerpts;  // speaker, text
  };
  // The two sides are judged separately, so one can be left out while the other stays. "Hello
  // there" has 11 characters once trimmed and is too short; "Twelve chars" has 12 and is kept.
  // "passwords" is not the secret word "password". Outside content removes only the reply, while a
  // private or absent conversation removes both.
  const std::vector<Case> cases = {
      {"both sides", "Tell me about trams", "Tram 28 climbs to the castle.", false, false, false,
       {{"user", "Tell me about trams"}, {"assistant", "Tram 28 climbs to the castle."}}},
      {"11 characters after trimming", "  Hello there  ", "Twelve chars", false, false, false,
       {{"assistant", "Twelve chars"}}},
      {"a secret word", "Here is my password again", "I will not keep passwords.", false, false, false,
       {{"assistant", "I will not keep passwords."}}},
      {"outside content: no reply excerpt", "Find the tram timetable", "The site says every 10 minutes.", true,
       false, false, {{"user", "Find the tram timetable"}}},
      {"a private conversation", "Tell me about trams", "Tram 28 climbs.", false, true, false, {}},
      {"no active conversation", "Tell me about trams", "Tram 28 climbs.", false, false, true, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().exec("DELETE FROM memory_excerpts;"));
    auto t = turn(c.user, c.reply);
    t.saw_outside = c.outside;
    t.private_conversation = c.private_conversation;
    if (c.no_conversation) t.conversation_id.reset();
    capture_facts_and_excerpts(store, t);
    // Ordering by id also checks that the user's side is stored before the assistant's.
    EXPECT_EQ(rows("SELECT speaker, text FROM memory_excerpts ORDER BY id"), c.excerpts) << c.name;
  }
  // The same text again for the same conversation and speaker is stored once.
  ASSERT_TRUE(db().exec("DELETE FROM memory_excerpts;"));
  capture_facts_and_excerpts(store, turn("Tell me about trams", "Tram 28 climbs to the castle."));
  capture_facts_and_excerpts(store, turn("Tell me about trams", "Tram 28 climbs to the castle."));
  EXPECT_EQ(rows("SELECT id FROM memory_excerpts").size(), 2u);
  // Both rows share these values, so DISTINCT leaves one. The provider column holds the turn's
  // thread_key, and the time is now_ms, not the turn's start.
  EXPECT_EQ(rows("SELECT DISTINCT provider, conversation_id, at FROM memory_excerpts"),
            (std::vector<std::vector<std::string>>{{"quon:conversation", "conv-1", "2000"}}));
}

}  // namespace
}  // namespace qv::memory
