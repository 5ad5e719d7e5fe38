/*
 * Opens the chat store over database files in a temporary folder, some fresh and some built to
 * look like older or damaged ones, and checks what the opening leaves in them. The fixture offers
 * two ways in: a plain connection that only opens the file, and the store's own opening, which
 * creates the schema and runs the one-time steps. Those steps leave markers in `memory_meta`, so
 * many tests open the store once to get a current file, delete one marker, add rows and open it
 * again. Inner blocks close one connection before the next opening. Other tests trace the
 * statements on the store's connection to check how often the file is asked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include <sqlite3.h>

#include "app/memory/chat_store.h"
#include "app/memory/goals.h"
#include "app/memory/memory.h"
#include "tests/support/temp_dir.h"

namespace qv::memory {
namespace {

namespace fs = std::filesystem;

// Direct access to the file the store opens, for building fixtures and reading results.
class ChatStoreFile : public ::testing::Test {
 protected:
  // Must be the path the store opens by itself: no test hands it a path, and the two meet only
  // through the temporary folders that `dirs_` sets up.
  fs::path file() const { return dirs_.data() / "memory.db"; }

  // Opens the file without creating tables or running any step. The folder is created first
  // because some tests build their file before the store has ever run.
  Db raw() {
    fs::create_directories(dirs_.data());
    auto db = Db::open(file());
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    return std::move(*db);
  }

  static std::vector<std::string> column_names(Db& db, const std::string& table) {
    std::vector<std::string> names;
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
    st->bind(1, table);
    while (*st->step()) names.push_back(st->text(0));
    return names;
  }

  // Every value comes back as text and a null as the word NULL, so expected rows can be written as
  // plain strings, numbers included.
  static std::vector<std::vector<std::string>> rows(Db& db, std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
    while (*st->step()) {
      std::vector<std::string> row;
      for (int c = 0; c < st->column_count(); ++c) row.push_back(st->is_null(c) ? "NULL" : st->text(c));
      out.push_back(std::move(row));
    }
    return out;
  }

  static std::int64_t count(Db& db, std::string_view sql) { return std::stoll(rows(db, sql).at(0).at(0)); }

  // A log that does not exist yet gives an empty text, so a search in it simply finds nothing.
  std::string log_text() const {
    std::ifstream in(dirs_.local() / "quonvelli.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Reads the thread's rows in `messages`, not the copy kept in the `messages` column of
  // `conversations`; the merge tests need to tell the two apart.
  static std::vector<Json> live(Db& db, std::string_view key) {
    std::vector<Json> out;
    auto st = db.prepare("SELECT message FROM messages WHERE provider=?1 ORDER BY seq");
    st->bind(1, key);
    while (*st->step()) out.push_back(Json::parse(st->text(0)));
    return out;
  }

  // Expects the opening to succeed. Tests that want it to fail call `open_chat_store` themselves
  // and look at the error.
  Db open_store() {
    auto db = open_chat_store();
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    return std::move(*db);
  }

  test::TempAppDirs dirs_;
};

// Collects the text of every statement the connection runs, until the trace is taken off.
void record_statements(Db& db, std::vector<std::string>& ran) {
  // SQLite keeps the address of `ran`, so the vector has to stay alive until the trace is taken
  // off with an empty mask, as the tests do at their end.
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* sql) {
        // The text belongs to SQLite, so it is copied into a string at once.
        static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(sql));
        return 0;
      },
      &ran);
}

// A file from before folders, fact kinds and review states, already past the key rename.
constexpr std::string_view kOlderSchema = R"SQL(
CREATE TABLE messages (provider TEXT NOT NULL, seq INTEGER NOT NULL, message TEXT NOT NULL, PRIMARY KEY (provider, seq));
CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE conversations (id TEXT PRIMARY KEY, provider TEXT NOT NULL, title TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, archived INTEGER NOT NULL DEFAULT 0,
  api_session_id TEXT, messages TEXT NOT NULL DEFAULT '[]');
CREATE TABLE memory_facts (id INTEGER PRIMARY KEY, companion_id TEXT NOT NULL, conversation_id TEXT NOT NULL,
  text TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE (companion_id, text));
)SQL";

TEST_F(ChatStoreFile, FreshFileGetsTheWholeSchemaAndAllMarkers) {
  {
    Db db = open_store();
    // Leaves out SQLite's own objects and the shadow tables of the full-text indexes. The indexes
    // themselves stay in the list, because the pattern wants at least one more character after
    // `fts`.
    auto tables = rows(db,
                       "SELECT name FROM sqlite_master WHERE type IN ('table','index','trigger') AND name NOT LIKE "
                       "'sqlite_%' AND name NOT LIKE '%_fts_%' ORDER BY name");
    std::vector<std::string> names;
    for (auto& r : tables) names.push_back(r[0]);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "chat_sessions", "conversation_active", "conversation_folders", "conversation_folders_provider",
                         "conversation_removals", "conversations", "conversations_provider", "goals", "memory_excerpt_vectors", "memory_excerpts",
                         "memory_excerpts_delete", "memory_excerpts_drop_vector", "memory_excerpts_fts",
                         "memory_excerpts_insert", "memory_excerpts_owner", "memory_facts", "memory_facts_delete",
                         "memory_facts_fts", "memory_facts_insert", "memory_facts_owner", "memory_facts_update",
                         "memory_meta", "messages"}));
    EXPECT_EQ(column_names(db, "memory_facts"), (std::vector<std::string>{"id", "companion_id", "conversation_id", "text",
                                                                          "kind", "created_at", "updated_at", "state"}));
    // Position 7 is where a fresh file has `folder`. A file that gains the column later has it
    // last.
    EXPECT_EQ(column_names(db, "conversations").at(7), "folder");
    // A fresh file has nothing to convert, yet it gets all three markers; without them the
    // one-time steps would run over its rows at a later start.
    EXPECT_EQ(rows(db, "SELECT key, value FROM memory_meta ORDER BY key"),
              (std::vector<std::vector<std::string>>{{"companion_migration", "1"},
                                                     {"memory_facts_backfill_v2", "1"},
                                                     {"single_conversation_v1", "1"}}));
    // The journal mode is stored in the file, but `synchronous` belongs to the connection, so both
    // are read on the store's own connection, not on a plain one.
    EXPECT_EQ(rows(db, "PRAGMA journal_mode").at(0).at(0), "wal");
    EXPECT_EQ(rows(db, "PRAGMA synchronous").at(0).at(0), "1");  // NORMAL
  }
  // The full-text indexes follow their tables, and a deleted excerpt takes its vector along.
  Db db = raw();
  ASSERT_TRUE(db.exec("INSERT INTO memory_facts(companion_id,conversation_id,text,created_at,updated_at) "
                      "VALUES ('quon','c1','I drink café with oat milk',1,1)")
                  .ok());
  // `cafe` finds `café`, so the index drops accents when it splits the text into words.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_facts_fts WHERE memory_facts_fts MATCH 'cafe'"), 1);
  // The update trigger has to remove the old words as well as add the new ones; otherwise `cafe`
  // would still lead to a row about tea.
  ASSERT_TRUE(db.exec("UPDATE memory_facts SET text='I drink tea'").ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_facts_fts WHERE memory_facts_fts MATCH 'cafe'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_facts_fts WHERE memory_facts_fts MATCH 'tea'"), 1);
  // The excerpt's id is given by hand so the vector row can name the same 7. Deleting the excerpt
  // then has to clear both its index entry and its vector, which two separate triggers take care
  // of.
  ASSERT_TRUE(db.exec("INSERT INTO memory_excerpts(id,companion_id,provider,conversation_id,speaker,text,at) "
                      "VALUES (7,'quon','quon:conversation','c1','user','We met in Lisbon',1);"
                      "INSERT INTO memory_excerpt_vectors VALUES (7,'m',x'00');")
                  .ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_excerpts_fts WHERE memory_excerpts_fts MATCH 'lisbon'"), 1);
  ASSERT_TRUE(db.exec("DELETE FROM memory_excerpts").ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_excerpts_fts WHERE memory_excerpts_fts MATCH 'lisbon'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_excerpt_vectors"), 0);
}

// Every turn asks for its conversation's goal: on the store that is one SELECT, no schema
// statement.
TEST_F(ChatStoreFile, AGoalReadRunsOneSelect) {
  Db db = open_store();
  std::vector<std::string> ran;
  record_statements(db, ran);
  // The goal is asked for twice before one is written, so the first two recorded statements must
  // be these two reads. A check of the schema before either of them would push another statement
  // into the first two places.
  for (int i = 0; i < 2; ++i) {
    auto none = read_goal(db, "c1");
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_FALSE(none->has_value());
  }
  ASSERT_TRUE(start_goal(db, "c1", "Write the report", "").ok());
  auto goal = read_goal(db, "c1");
  ASSERT_TRUE(goal.ok() && goal->has_value());
  EXPECT_EQ((*goal)->objective, "Write the report");
  // Taken off before the test ends: `ran` is destroyed before `db`, and the connection would
  // otherwise still hold its address.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  ASSERT_GE(ran.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(ran[i].starts_with("SELECT")) << ran[i];
}

// A turn asks for the thread's active conversation on every read of its history: the store
// answers from memory until its connection changes that row, by any of its statements.
TEST_F(ChatStoreFile, TheActiveConversationIsReadOnceUntilTheConnectionChangesIt) {
  ChatStore store(open_store());
  std::vector<std::string> ran;
  Db* db = store.unguarded_connection();
  ASSERT_NE(db, nullptr);
  record_statements(*db, ran);
  // Recognizes a lookup by its text, `FROM conversation_active`, so the count depends on the store
  // keeping that wording in its query.
  auto reads_of_active = [&] {
    return std::count_if(ran.begin(), ran.end(),
                         [](const std::string& sql) { return sql.find("FROM conversation_active") != std::string::npos; });
  };
  auto first = store.ensure_conversation("quon");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // What `ensure_conversation` ran is dropped, so the count covers only the reads that follow.
  ran.clear();
  for (int i = 0; i < 3; ++i) {
    auto active = store.active_conversation("quon");
    ASSERT_TRUE(active.ok() && active->has_value());
    EXPECT_EQ(**active, *first);
    // Both calls in the loop depend on which conversation is active; this one holds nothing when
    // the id given is the active one.
    auto held = store.inactive_conversation_messages("quon", *first);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(held->has_value());
  }
  // Three rounds, but one query: the first read asks the file and the others are answered from
  // memory.
  EXPECT_EQ(reads_of_active(), 1);

  // A new conversation, made through the store, is seen at once.
  auto made = store.conversation_action("quon", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto list = store.conversation_list("quon");
  ASSERT_TRUE(list.ok());
  auto next = store.active_conversation("quon");
  ASSERT_TRUE(next.ok() && next->has_value());
  // The new active id is compared with the one the conversation list reports, so the remembered
  // answer and the list must agree after the change.
  EXPECT_EQ(**next, list->active_id);

  // A statement of its own through the store's connection counts too.
  ASSERT_TRUE(store.use([](Db& d) { return d.run("DELETE FROM conversation_active WHERE provider=?1", "quon"); }).ok());
  auto gone = store.active_conversation("quon");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // So does a rolled-back change: the next read asks the file again and finds what it holds.
  ASSERT_TRUE(store.use([&](Db& d) -> Result<void> {
    // Nothing commits, so `tx` rolls the insert back when the lambda returns, after `run` has
    // already reported success. A store that trusted the insert would now name a conversation that
    // the file does not hold.
    auto tx = Transaction::begin(d);
    if (!tx) return std::move(tx).error();
    return d.run("INSERT INTO conversation_active(provider,session_id) VALUES (?1,?2)", "quon", *first);
  }).ok());
  ran.clear();
  auto after_rollback = store.active_conversation("quon");
  ASSERT_TRUE(after_rollback.ok());
  EXPECT_FALSE(after_rollback->has_value());
  // Exactly one query: the answer remembered before the transaction was dropped, although the row
  // ended up unchanged.
  EXPECT_EQ(reads_of_active(), 1);
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
}

// Excerpts of other conversations are found whether their ids sort before or after the one
// on screen; with none anywhere else the full-text index is not asked at all.
TEST_F(ChatStoreFile, ExcerptIdsComeFromEveryOtherConversationOfTheCompanion) {
  ChatStore store(open_store());
  Db* db = store.unguarded_connection();
  ASSERT_NE(db, nullptr);
  // The provider is the same for both companions, so only `companion_id` separates their excerpts.
  // Each text contains `lisbon`, so a missing id cannot be blamed on the search words.
  auto add = [&](std::int64_t id, const char* companion, const char* conversation) {
    ASSERT_TRUE(db->run("INSERT INTO memory_excerpts(id,companion_id,provider,conversation_id,speaker,text,at) "
                        "VALUES (?1,?2,'c1:conversation',?3,'user','lisbon trip plans ' || ?1,1)",
                        id, companion, conversation)
                    .ok());
  };
  add(1, "c1", "m");
  add(2, "c2", "a");
  add(3, "c2", "z");
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::vector<std::pair<std::int64_t, const char*>> more;  // c1's excerpts added before the read
    std::vector<std::int64_t> found;
  };
  // The rows add up from case to case. Companion `c1` starts with excerpt 1 in `m`; excerpt 4 in
  // `a` stays for the later cases, so after 5 is added in `z` the answer is 4 and 5. Excerpts 2
  // and 3 belong to `c2` and must never appear.
  const Case cases[] = {
      {"only the one on screen, another companion's elsewhere", "m", {}, {}},
      {"no conversation on screen", std::nullopt, {}, {1}},
      {"one sorting before", "m", {{4, "a"}}, {4}},
      {"one sorting after", "m", {{5, "z"}}, {4, 5}},
      {"an empty id on screen", "", {}, {1, 4, 5}},
  };
  std::vector<std::string> ran;
  record_statements(*db, ran);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [id, conversation] : c.more) add(id, "c1", conversation);
    // Cleared after the inserts, so only the statements of the read itself are judged.
    ran.clear();
    // The inner quotes belong to the full-text query and make the word a phrase.
    auto ids = store.excerpt_ids("\"lisbon\"", "c1", c.current);
    ASSERT_TRUE(ids.has_value());
    std::vector<std::int64_t> sorted = *ids;
    // The order of the ids is not part of the check, so they are sorted before the comparison.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.found);
    const bool asked_index = std::any_of(ran.begin(), ran.end(), [](const std::string& sql) {
      return sql.find("memory_excerpts_fts MATCH") != std::string::npos;
    });
    // In the first case `c1` has excerpts only in the conversation on screen, so the search must
    // end before the index is asked. In the other cases there is something to find and the index
    // has to be used.
    EXPECT_EQ(asked_index, !c.found.empty());
  }
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
}

TEST_F(ChatStoreFile, ACurrentFileMissingOneIndexOrTriggerGetsItBack) {
  { Db db = open_store(); }
  {
    // The markers stay in place, so nothing but a look at the objects themselves can reveal that
    // the index and the trigger are gone.
    Db db = raw();
    ASSERT_TRUE(db.exec("DROP INDEX memory_facts_owner; DROP TRIGGER memory_excerpts_drop_vector").ok());
  }
  { Db db = open_store(); }
  Db db = raw();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('memory_facts_owner',"
                      "'memory_excerpts_drop_vector')"),
            2);
  // The trigger must work again, not just exist by name: deleting the excerpt has to remove its
  // vector.
  ASSERT_TRUE(db.exec("INSERT INTO memory_excerpts(id,companion_id,provider,conversation_id,speaker,text,at) "
                      "VALUES (7,'quon','quon:conversation','c1','user','hello',1);"
                      "INSERT INTO memory_excerpt_vectors VALUES (7,'m',x'00'); DELETE FROM memory_excerpts;")
                  .ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_excerpt_vectors"), 0);
}

TEST_F(ChatStoreFile, OlderFileGainsFolderStateAndKindWithPreferencesBackfilled) {
  {
    Db db = raw();
    ASSERT_TRUE(db.exec(kOlderSchema).ok());
    // With all three markers present neither the merge nor the import runs, so every change seen
    // below comes from bringing the schema up to date. The facts are one English preference, one
    // plain fact and one Portuguese preference.
    ASSERT_TRUE(db.exec("INSERT INTO memory_meta VALUES ('companion_migration','1'),('single_conversation_v1','1'),"
                        "('memory_facts_backfill_v2','1');"
                        "INSERT INTO memory_facts(id,companion_id,conversation_id,text,created_at,updated_at) VALUES "
                        "(1,'quon','c','I like green tea with little sugar',1,1),"
                        "(2,'quon','c','My sister lives in Porto',1,1),"
                        "(3,'nova','c','Eu prefiro café sem açúcar',1,1);")
                    .ok());
  }
  Db db = open_store();
  // `state` came first, so in this file `kind` is the last column.
  EXPECT_EQ(column_names(db, "memory_facts"), (std::vector<std::string>{"id", "companion_id", "conversation_id", "text",
                                                                        "created_at", "updated_at", "state", "kind"}));
  // Rows 1 and 3 are recognized as preferences from their text, in both languages, while row 2
  // stays a fact; all three become active.
  EXPECT_EQ(rows(db, "SELECT id, kind, state FROM memory_facts ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", "preference", "active"}, {"2", "fact", "active"}, {"3", "preference", "active"}}));
  EXPECT_EQ(column_names(db, "conversations").back(), "folder");
  // The index created over the old rows holds them.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_facts_fts WHERE memory_facts_fts MATCH 'porto'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_facts_fts WHERE memory_facts_fts MATCH 'acucar'"), 1);
}

TEST_F(ChatStoreFile, ThreadKeysGetTheBuiltInCompanionOnceAndMergeIntoItsConversation) {
  {
    Db db = raw();
    // An old file with nothing but `messages`, under a key without a colon. `openai` names no
    // companion, so its rows go to the built-in one and end up under `quon:conversation`.
    ASSERT_TRUE(db.exec("CREATE TABLE messages (provider TEXT NOT NULL, seq INTEGER NOT NULL, message TEXT NOT NULL, "
                        "PRIMARY KEY (provider, seq));"
                        "INSERT INTO messages VALUES ('openai',1,'{\"role\":\"user\",\"content\":\"Plan my  week\"}'),"
                        "('openai',2,'{\"role\":\"assistant\",\"content\":\"Sure\"}');")
                    .ok());
  }
  {
    Db db = open_store();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE provider!='quon:conversation'"), 0);
    auto messages = live(db, "quon:conversation");
    ASSERT_EQ(messages.size(), 2u);
    auto conv = rows(db, "SELECT id, provider, title, archived FROM conversations");
    ASSERT_EQ(conv.size(), 1u);
    EXPECT_EQ(conv[0][1], "quon:conversation");
    // The title comes from the user's message with its two blanks reduced to one.
    EXPECT_EQ(conv[0][2], "Plan my week");
    EXPECT_EQ(conv[0][3], "0");
    // A message's id is the conversation's id and its position counted from 0, although `seq`
    // starts at 1: the row with seq 1 becomes `:0`.
    EXPECT_EQ(messages[0]["quonvelli_message_id"], conv[0][0] + ":0");
    EXPECT_EQ(messages[1]["quonvelli_message_id"], conv[0][0] + ":1");
    EXPECT_EQ(rows(db, "SELECT session_id FROM conversation_active WHERE provider='quon:conversation'").at(0).at(0),
              conv[0][0]);
    // A key stored afterwards without a colon keeps it: the rename ran once.
    ASSERT_TRUE(db.exec("INSERT INTO messages VALUES ('plain',1,'{}')").ok());
  }
  Db db = open_store();
  // The row stored under `plain` between the openings is still there, and the merged conversation
  // has not been doubled.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE provider='plain'"), 1);
  EXPECT_EQ(live(db, "quon:conversation").size(), 2u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM conversations"), 1);
}

// Conversations of companion c under three keys, plus keys the merge must leave alone.
TEST_F(ChatStoreFile, ConversationsOfACompanionMergeUnderOneLiveConversation) {
  // The connection is dropped at once; the call is there to leave a file with the current schema.
  open_store();
  {
    Db db = raw();
    // Deleting the marker makes the merge run at the next opening. `a` and `d` share the latest
    // time, 90, and `d` was created later, so `d` becomes the live one. `x` and `y` are newer at
    // 99, but their keys contain `#`, and they have to stay as they are.
    ASSERT_TRUE(db.exec("DELETE FROM memory_meta WHERE key='single_conversation_v1';"
                        "INSERT INTO conversations(id,provider,title,created_at,updated_at,messages) VALUES "
                        "('b','c:conversation','B',2,50,'[{\"role\":\"user\",\"content\":\"b0\"}]'),"
                        "('a','c:old','A',1,90,'[{\"role\":\"user\",\"content\":\"a0\",\"quonvelli_message_id\":\"keep\"},"
                        "{\"role\":\"assistant\",\"content\":\"a1\"}]'),"
                        "('d','c:other','D',3,90,'[\"not an object\"]'),"
                        "('x','c:conversation#parallel:x','X',4,99,'[]'),"
                        "('y','a#peer:b:conversation','Y',5,99,'[]');"
                        "INSERT INTO messages VALUES ('c:conversation',1,'{\"role\":\"user\",\"content\":\"stale\"}'),"
                        "('c:old',1,'{\"role\":\"user\",\"content\":\"a0\",\"quonvelli_message_id\":\"keep\"}'),"
                        "('c:old',2,'{\"role\":\"assistant\",\"content\":\"a1\"}'),"
                        "('c:other',1,'\"not an object\"');"
                        "INSERT INTO conversation_active VALUES ('c:conversation','b'),('c:old','a'),('c:other','d');")
                    .ok());
  }
  Db db = open_store();
  // Equal updated_at: the later row in (created_at, id) order is the live one.
  EXPECT_EQ(rows(db, "SELECT id, provider, archived FROM conversations ORDER BY created_at"),
            (std::vector<std::vector<std::string>>{{"a", "c:conversation", "1"},
                                                   {"b", "c:conversation", "1"},
                                                   {"d", "c:conversation", "0"},
                                                   {"x", "c:conversation#parallel:x", "0"},
                                                   {"y", "a#peer:b:conversation", "0"}}));
  // The three entries for the companion shrink to one, which points to the live conversation.
  EXPECT_EQ(rows(db, "SELECT provider, session_id FROM conversation_active ORDER BY provider"),
            (std::vector<std::vector<std::string>>{{"c:conversation", "d"}}));
  auto messages = live(db, "c:conversation");
  // The messages follow the order in which the conversations were created: two from `a`, then one
  // from `b` and one from `d`. `b` has both a stored copy and a live row, and only one of them may
  // land here.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["content"], "a0");
  // An id already present is kept. Missing ones are filled in from the conversation's own id and
  // position, so counting starts again at 0 for `b`.
  EXPECT_EQ(messages[0]["quonvelli_message_id"], "keep");
  EXPECT_EQ(messages[1]["quonvelli_message_id"], "a:1");
  EXPECT_EQ(messages[2]["quonvelli_message_id"], "b:0");
  // An entry that is not an object has no place for an id and passes through unchanged.
  EXPECT_EQ(messages[3], "not an object");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages"), 4);

  // A second start changes nothing.
  auto snapshot = [&](Db& d) {
    // Reads the tables in a fixed order, so the two lists can be compared row by row.
    std::vector<std::vector<std::string>> all;
    for (auto sql : {"SELECT * FROM messages ORDER BY provider, seq", "SELECT * FROM conversations ORDER BY id",
                     "SELECT * FROM conversation_active ORDER BY provider", "SELECT * FROM memory_facts ORDER BY id",
                     "SELECT * FROM memory_meta ORDER BY key"})
      for (auto& r : rows(d, sql)) all.push_back(r);
    return all;
  };
  auto before = snapshot(db);
  Db again = open_store();
  EXPECT_EQ(snapshot(again), before);
}

TEST_F(ChatStoreFile, TargetMessagesWithoutAConversationAreReplacedByTheMerge) {
  open_store();
  {
    Db db = raw();
    // The live row already stands under the key the merge writes to, but no conversation owns it.
    // The merge fills that key from `a` alone, so only `kept` remains.
    ASSERT_TRUE(db.exec("DELETE FROM memory_meta WHERE key='single_conversation_v1';"
                        "INSERT INTO messages VALUES ('c:conversation',1,'{\"role\":\"user\",\"content\":\"orphan\"}');"
                        "INSERT INTO conversations(id,provider,title,created_at,updated_at,messages) VALUES "
                        "('a','c:old','A',1,1,'[{\"role\":\"user\",\"content\":\"kept\"}]');")
                    .ok());
  }
  Db db = open_store();
  auto messages = live(db, "c:conversation");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "kept");
}

TEST_F(ChatStoreFile, LegacyLiveMessagesBecomeAConversationBeforeTheMerge) {
  open_store();
  {
    Db db = raw();
    // Live rows without a conversation, and a session id under the same old key. They must become
    // a conversation first, or the merge would have no source for these messages.
    ASSERT_TRUE(db.exec("DELETE FROM memory_meta WHERE key='single_conversation_v1';"
                        "INSERT INTO chat_sessions VALUES ('nova:claude','sess-1');"
                        "INSERT INTO messages VALUES "
                        "('nova:claude',1,'{\"role\":\"assistant\",\"content\":\"Hello\"}'),"
                        "('nova:claude',2,'{\"role\":\"user\",\"content\":[{\"type\":\"image\"},{\"type\":\"text\","
                        "\"text\":\"Line one\\n   line two\"}]}');")
                    .ok());
  }
  Db db = open_store();
  auto conv = rows(db, "SELECT id, provider, title, api_session_id, archived, messages FROM conversations");
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0][0].size(), 32u);
  EXPECT_EQ(conv[0][1], "nova:conversation");
  // The assistant's greeting is passed over, as is the image part: the title is the first text of
  // the user, with the line break and the blanks after it reduced to one.
  EXPECT_EQ(conv[0][2], "Line one line two");
  // The session id moves from `chat_sessions` into the new conversation.
  EXPECT_EQ(conv[0][3], "sess-1");
  EXPECT_EQ(conv[0][4], "0");
  EXPECT_EQ(Json::parse(conv[0][5]).size(), 2u);  // the stored copy written before the merge
  EXPECT_EQ(live(db, "nova:conversation").size(), 2u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE provider='nova:claude'"), 0);
}

TEST_F(ChatStoreFile, StoredListThatIsNotJsonStopsTheOpeningAndRollsTheMergeBack) {
  open_store();
  {
    Db db = raw();
    // Two threads of one companion: `c:old` has live rows that first need a conversation of their
    // own, and `c:other` has a stored list that cannot be parsed. The failure therefore comes
    // after something has been written, and that has to be undone.
    ASSERT_TRUE(db.exec("DELETE FROM memory_meta WHERE key='single_conversation_v1';"
                        "INSERT INTO messages VALUES ('c:old',1,'{\"role\":\"user\",\"content\":\"hi\"}');"
                        "INSERT INTO conversations(id,provider,title,created_at,updated_at,messages) VALUES "
                        "('bad','c:other','B',1,1,'[{oops');")
                    .ok());
  }
  auto opened = open_chat_store();
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().message.empty());
  Db db = raw();
  // Without the marker the next opening tries the merge again, over the same rows as before.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_meta WHERE key='single_conversation_v1'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM conversations"), 1);  // the one created for c:old rolled back
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE provider='c:old'"), 1);
}

// Live thread: the facts before the last reply are imported, the trailing user message not.
constexpr std::string_view kImportRows = R"SQL(
INSERT INTO messages VALUES
 ('nova:conversation',1,'{"role":"user","content":"I like green tea with little sugar"}'),
 ('nova:conversation',2,'{"role":"user","content":[{"type":"text","text":"Remember that my sister lives in Porto"}]}'),
 ('nova:conversation',3,'{"role":"user","content":[{"type":"text","text":"I am a nurse in Braga"},{"type":"text","text":"x"}]}'),
 ('nova:conversation',4,'{"role":"user","content":"I work at the bakery today"}'),
 ('nova:conversation',5,'{"role":"user","content":"I live in Porto near the river","quonvelli_attachment_name":"a.txt"}'),
 ('nova:conversation',6,'{"role":"assistant","content":"Noted"}'),
 ('nova:conversation',7,'{"role":"user","content":"I am a pilot for a small airline"}'),
 ('a:b:c',1,'{"role":"user","content":"I am a chef in a busy kitchen"}'),
 ('a:b:c',2,'{"role":"assistant","content":"ok"}');
INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES
 ('old','nova:conversation','Old',1,1,1,'[{"role":"user","content":"I use Linux at home"},{"role":"assistant","content":"ok"}]');
INSERT INTO conversation_active VALUES ('nova:conversation','live');
)SQL";

TEST_F(ChatStoreFile, CompanionMemoryImportRunsOnceOverLiveAndStoredConversations) {
  open_store();
  {
    Db db = raw();
    // Only the import's marker is removed, so the merge is skipped and the import sees the rows as
    // they are inserted here.
    ASSERT_TRUE(db.exec("DELETE FROM memory_meta WHERE key='memory_facts_backfill_v2';").ok());
    ASSERT_TRUE(db.exec(kImportRows).ok());
  }
  {
    Db db = open_store();
    // Of the seven live rows only 1 and 2 become facts. Row 3 with its two text parts, row 4 about
    // today, row 5 with an attachment name and row 7 after the last reply leave none, nor does the
    // thread `a:b:c`. The third fact comes from the stored conversation `old`; the others get
    // `live`, the active conversation's id.
    EXPECT_EQ(rows(db, "SELECT companion_id, conversation_id, text, kind, state FROM memory_facts ORDER BY text"),
              (std::vector<std::vector<std::string>>{
                  {"nova", "live", "I like green tea with little sugar", "preference", "active"},
                  {"nova", "old", "I use Linux at home", "fact", "active"},
                  {"nova", "live", "Remember that my sister lives in Porto", "fact", "active"}}));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_meta WHERE key='memory_facts_backfill_v2'"), 1);
    // The facts go but the marker stays, so the next opening must not bring back what was deleted.
    ASSERT_TRUE(db.exec("DELETE FROM memory_facts").ok());
  }
  Db db = open_store();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_facts"), 0);
}

TEST_F(ChatStoreFile, ImportFailureIsLoggedTheStoreOpensAndTheImportRetriesNextStart) {
  open_store();
  {
    Db db = raw();
    // The merge's marker stays, so the merge does not run; it would refuse to open the store over
    // a list like this one. The import meets the same kind of text and may only give up on itself.
    ASSERT_TRUE(db.exec("DELETE FROM memory_meta WHERE key='memory_facts_backfill_v2';"
                        "INSERT INTO messages VALUES ('nova:conversation',1,'{\"role\":\"user\",\"content\":\"I use "
                        "vim for everything\"}'),('nova:conversation',2,'{\"role\":\"assistant\",\"content\":\"ok\"}');"
                        "INSERT INTO conversations(id,provider,title,created_at,updated_at,messages) VALUES "
                        "('bad','nova:conversation','B',1,1,'not json');")
                    .ok());
  }
  {
    Db db = open_store();
    // The failure shows up only in the log, since the opening itself succeeds.
    EXPECT_NE(log_text().find("ui  companion memory import skipped: "), std::string::npos);
    // The marker must stay unset after a failure, or the import would never get its second try.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_meta WHERE key='memory_facts_backfill_v2'"), 0);
    ASSERT_TRUE(db.exec("UPDATE conversations SET messages='[]' WHERE id='bad'").ok());
  }
  Db db = open_store();
  // With the stored list repaired, the next start imports the live message. Exactly one row shows
  // that the failed attempt left no half-finished result behind.
  EXPECT_EQ(rows(db, "SELECT text FROM memory_facts"), (std::vector<std::vector<std::string>>{{"I use vim for everything"}}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_meta WHERE key='memory_facts_backfill_v2'"), 1);
}

// The parse keeps only the last of a repeated key, so a message's MCP App card that names a
// member twice, anywhere inside it, is left out as the text is read: such a card does not
// read. Repeats elsewhere keep the last value, as before.
TEST(StoredMessages, ACardThatNamesAMemberTwiceIsLeftOutAsItIsRead) {
  // In the first message card `a` is kept, the card naming `id` twice is dropped, and so is `d`,
  // whose repeat sits deeper, inside `csp`. The list inside `content` is not the message's own, so
  // its card stays with the last value, `f`, just as `meta` keeps 2.
  auto read = parse_stored_message(
      R"([{"role":"assistant","quonvelli_mcp_apps":[{"id":"a"},{"id":"b","id":"c"},{"id":"d","csp":{"x":[],"x":[]}}],)"
      R"("content":[{"quonvelli_mcp_apps":[{"id":"e","id":"f"}]}],"meta":{"k":1,"k":2}},)"
      R"({"role":"assistant","quonvelli_mcp_apps":[{"id":"g","at":1,"at":2}]}])");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(dump_json((*read)[0]["quonvelli_mcp_apps"]), R"([{"id":"a"}])");
  EXPECT_EQ(dump_json((*read)[0]["content"]), R"([{"quonvelli_mcp_apps":[{"id":"f"}]}])");
  EXPECT_EQ((*read)[0]["meta"]["k"], 2);
  // A list whose only card is dropped stays as an empty list; the member itself is not removed.
  EXPECT_EQ(dump_json((*read)[1]["quonvelli_mcp_apps"]), "[]");
}

TEST_F(ChatStoreFile, AFileThatIsNotADatabaseFailsWithASentence) {
  fs::create_directories(dirs_.data());
  // 4096 bytes without SQLite's header: enough content that the file is not taken for a new, empty
  // database.
  std::ofstream(file()) << std::string(4096, 'x');
  auto opened = open_chat_store();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("not a database"), std::string::npos) << opened.error().message;
}

}  // namespace
}  // namespace qv::memory
