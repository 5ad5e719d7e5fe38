/*
 * Checks thread histories that a Chat keeps in memory, the SQLite conversation store beneath them,
 * and the recovery of exchanges from a second database. Rows are mostly written with plain SQL, go
 * through the functions under test, and come back as cached messages, consent answers or stored
 * columns. A Chat built from nullopt has no store; other tests open a database in a temporary
 * folder and move it into a Chat or pass it to the memory functions. A test that reaches into the
 * histories map takes histories_mutex first and makes no call to the chat functions while it holds
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/turn_context.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

namespace fs = std::filesystem;

// The tables are made by hand, so a test can put in rows the program itself might refuse. The key
// (provider, seq) gives each message of a thread its own place, whatever the order of insertion.
// In conversation_active the provider is the whole key, so a thread has at most one active
// conversation.
constexpr std::string_view kStoreSchema = R"SQL(
CREATE TABLE messages (provider TEXT NOT NULL, seq INTEGER NOT NULL, message TEXT NOT NULL, PRIMARY KEY (provider, seq));
CREATE TABLE chat_sessions (provider TEXT PRIMARY KEY, session_id TEXT NOT NULL);
CREATE TABLE conversations (id TEXT PRIMARY KEY, provider TEXT NOT NULL, title TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, archived INTEGER NOT NULL DEFAULT 0,
  api_session_id TEXT, folder TEXT, messages TEXT NOT NULL DEFAULT '[]');
CREATE TABLE conversation_active (provider TEXT PRIMARY KEY, session_id TEXT NOT NULL);
)SQL";

// The file must be new: the CREATE statements have no IF NOT EXISTS and would fail on a second
// call for the same path. EXPECT is used because gtest's ASSERT macros work only in functions that
// return void.
Db store_file(const fs::path& file) {
  auto db = Db::open(file);
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE(db->exec(kStoreSchema).ok());
  return std::move(*db);
}

TEST(StoredHistories, GroupsByThreadInSeqOrderAndSkipsBadRows) {
  // Declared before the database so that it is destroyed after it.
  test::TempDir dir;
  Db db = store_file(dir / "memory.db");
  // Inserted out of order; a row that is not JSON and one that is not UTF-8 sit in the middle.
  ASSERT_TRUE(db.exec("INSERT INTO messages VALUES "
                      "('b:conversation',2,'{\"n\":\"b2\"}'),"
                      "('a:conversation',3,'{\"n\":\"a3\"}'),"
                      "('a:conversation',1,'{\"n\":\"a1\"}'),"
                      "('a:conversation',2,'{not json'),"
                      "('a:conversation',4,CAST(x'7b226e223a2280227d' AS TEXT)),"
                      "('b:conversation',1,'\"b1\"'),"
                      "('c:conversation',1,'oops');")
                  .ok());
  // The connection moves into the Chat, so db must not be used from here on.
  Chat chat(std::move(db));
  {
    // A history set by hand for a thread with no stored rows. Reading it below must give this
    // value back, not an empty list from the table. The block ends the lock before the chat
    // functions run.
    std::lock_guard lock(chat.histories_mutex);
    chat.histories["z:conversation"] = std::vector<OrderedJson>{OrderedJson("kept")};
  }
  {
    // Nothing is read before a thread is used.
    std::lock_guard lock(chat.histories_mutex);
    // The one entry is z; building the Chat over a store with rows for a, b and c loaded none of
    // them.
    EXPECT_EQ(chat.histories.size(), 1u);
  }

  // Of the four rows of a, seq 2 is cut JSON and seq 4 is a blob cast to TEXT, which SQLite stores
  // without checking its bytes. Seq 1 and 3 remain, in that order although 3 was inserted first.
  EXPECT_EQ(cached_thread_messages(chat, "a:conversation"),
            (std::vector<OrderedJson>{OrderedJson::parse(R"({"n":"a1"})"), OrderedJson::parse(R"({"n":"a3"})")}));
  // A message may be any JSON value: the bare string of seq 1 counts, and comes first although it
  // was inserted last.
  EXPECT_EQ(cached_thread_messages(chat, "b:conversation"), (std::vector<OrderedJson>{OrderedJson("b1"), OrderedJson::parse(R"({"n":"b2"})")}));
  EXPECT_TRUE(cached_thread_messages(chat, "c:conversation").empty());  // every row bad
  EXPECT_EQ(cached_thread_messages(chat, "z:conversation"), std::vector<OrderedJson>{OrderedJson("kept")});
  // A message added to a thread not read yet joins its stored ones.
  push_thread_message(chat, "b:conversation", OrderedJson("b3"));
  // b was read into the cache above, so the push adds to the two messages already there: 2 + 1 =
  // 3.
  EXPECT_EQ(cached_thread_messages(chat, "b:conversation").size(), 3u);
  push_thread_message(chat, "d:conversation", OrderedJson("d1"));
  // d had neither rows nor an entry in the map; the push alone creates its history.
  EXPECT_EQ(cached_thread_messages(chat, "d:conversation"), std::vector<OrderedJson>{OrderedJson("d1")});
}

// The flag is written even when false, so a refusal built here is an explicit false and not a
// missing key. The content is a plain string; the list form of content is covered in the walk
// test.
OrderedJson user_text(const char* text, bool allows) {
  OrderedJson m = OrderedJson::object();
  m["role"] = "user";
  m["content"] = text;
  m["quonvelli_shared_memory_allowed"] = allows;
  return m;
}

// The answer is kept between calls and only the messages added since are read: what is
// appended still counts, and a history replaced is read again from its start.
TEST(StoredHistories, WhetherAThreadAllowsSharedMemoryFollowsItsAppendsAndReplacements) {
  // Without a store the history lives in memory alone, so the answers below depend on nothing but
  // the pushes and edits made here.
  Chat chat(std::nullopt);
  constexpr std::string_view kThread = "quon:conversation";
  auto reply = OrderedJson::parse(R"({"role":"assistant","content":"ok"})");
  push_thread_message(chat, kThread, user_text("one", true));
  push_thread_message(chat, kThread, reply);
  EXPECT_TRUE(thread_allows_shared_memory(chat, kThread));
  push_thread_message(chat, kThread, user_text("two", true));
  EXPECT_TRUE(thread_allows_shared_memory(chat, kThread));
  push_thread_message(chat, kThread, user_text("three", false));
  EXPECT_FALSE(thread_allows_shared_memory(chat, kThread)) << "an appended refusal is read";
  push_thread_message(chat, kThread, user_text("four", true));
  EXPECT_FALSE(thread_allows_shared_memory(chat, kThread)) << "a refusal stays while the history grows";

  {
    std::lock_guard lock(chat.histories_mutex);
    // The list is one, reply, two, three, four, so index 3 is the refusal. It is taken from the
    // middle: a reading that went on from where it last stopped would keep the old false, so a
    // change made through edit() has to discard the kept answer.
    auto& messages = chat.histories.at(std::string(kThread)).edit();
    messages.erase(messages.begin() + 3);
  }
  EXPECT_TRUE(thread_allows_shared_memory(chat, kThread)) << "the refusing message was removed";
  {
    std::lock_guard lock(chat.histories_mutex);
    // Assigning a whole new history shrinks it from four messages to one. The kept answer is now
    // true, and it must not survive just because there are no messages beyond the point already
    // read.
    chat.histories.at(std::string(kThread)) = std::vector<OrderedJson>{user_text("private", false)};
  }
  EXPECT_FALSE(thread_allows_shared_memory(chat, kThread)) << "a replaced history is read from its start";
  // A thread with no history at all answers false: sharing has to be allowed by a message.
  EXPECT_FALSE(thread_allows_shared_memory(chat, "empty:conversation"));
}

// The walk over a thread: the program's exchange and compaction messages are passed over, a
// private or attachment message ends it with false whatever its role, and a thread without
// a user text message allows nothing.
TEST(StoredHistories, TheSharedMemoryConsentWalk) {
  auto msg = [](const char* json) { return OrderedJson::parse(json); };
  const OrderedJson yes = user_text("yes", true), no = user_text("no", false);
  const OrderedJson reply = msg(R"({"role":"assistant","content":"ok"})");
  struct Case {
    const char* what;
    std::vector<OrderedJson> messages;
    bool allowed;
  };
  // The flag is asked of user messages that hold text. Tool results and a picture alone carry no
  // flag and leave the earlier yes standing, while text parts without a flag give false. A private
  // mark counts only when true, so the reply marked false is passed over. An attachment is
  // recognised by its name field, even on an assistant's reply.
  const Case cases[] = {
      {"a reply alone", {reply}, false},
      {"one allowed user message", {yes, reply}, true},
      {"an exchange's message without the flag", {yes, msg(R"({"role":"user","content":"hi","quonvelli_exchange":"x"})")},
       true},
      {"an exchange user's message", {msg(R"({"role":"user","content":"hi","quonvelli_exchange_user":true})"), yes}, true},
      {"a compaction", {msg(R"({"role":"user","content":"summary","quonvelli_compaction":true})"), yes}, true},
      {"only skipped messages", {msg(R"({"role":"user","content":"hi","quonvelli_exchange":"x"})")}, false},
      {"a private reply", {yes, msg(R"({"role":"assistant","content":"s","quonvelli_private":true})")}, false},
      {"an attachment on a reply", {yes, msg(R"({"role":"assistant","content":"f","quonvelli_attachment_name":"a"})")},
       false},
      {"a private mark that is not true", {msg(R"({"role":"assistant","content":"s","quonvelli_private":false})"), yes},
       true},
      {"a user message without the flag", {yes, no}, false},
      {"tool results", {yes, msg(R"({"role":"user","content":[{"type":"tool_result","content":"r"}]})")}, true},
      {"a picture alone", {yes, msg(R"({"role":"user","content":[{"type":"image","source":{}}]})")}, true},
      {"text parts", {msg(R"({"role":"user","content":[{"type":"text","text":"t"}]})")}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Chat and a new thread name for each case, walk0, walk1 and so on, so no kept answer
    // reaches the next one.
    Chat chat(std::nullopt);
    const std::string thread = fmt::format("walk{}:conversation", n++);
    for (const auto& m : c.messages) push_thread_message(chat, thread, m);
    EXPECT_EQ(thread_allows_shared_memory(chat, thread), c.allowed);
  }
}

// Two ways to have nothing, a Chat with no database and a database with no tables. Both read as
// empty, not as a failure.
TEST(StoredHistories, NothingWithoutAStoreOrATable) {
  Chat closed(std::nullopt);
  EXPECT_TRUE(cached_thread_messages(closed, "a:conversation").empty());

  test::TempDir dir;
  // Opened directly and not through store_file, so the schema is missing.
  auto empty = Db::open(dir / "empty.db");
  ASSERT_TRUE(empty.ok());
  Chat chat(std::move(*empty));
  EXPECT_TRUE(cached_thread_messages(chat, "a:conversation").empty());
  EXPECT_TRUE(chat.api_sessions.empty());
  EXPECT_TRUE(chat.summaries.empty());
  EXPECT_TRUE(chat.turn_sessions.empty());
}

TEST(ConversationStore, CreateConversationTitlesAfterTheFirstUserTextAndKeepsTheActiveOne) {
  test::TempDir dir;
  Db db = store_file(dir / "memory.db");
  // Long enough to pass the title limit whatever comes before it.
  const std::string long_text(70, 'x');
  // The title has to pass over the assistant's row and the image part, take the text part of seq
  // 2, and stop before the user text of seq 3.
  ASSERT_TRUE(db.run("INSERT INTO messages VALUES ('q:conversation',1,'{\"role\":\"assistant\",\"content\":\"Hi\"}'),"
                     "('q:conversation',2,?1),('q:conversation',3,'{\"role\":\"user\",\"content\":\"later\"}')",
                     dump_json(OrderedJson{{"role", "user"},
                                    {"content", OrderedJson::array({OrderedJson{{"type", "image"}},
                                                             OrderedJson{{"type", "text"}, {"text", "  Olá\n\n mundo " + long_text}}})}}))
                  .ok());
  ASSERT_TRUE(db.exec("INSERT INTO chat_sessions VALUES ('q:conversation','provider-session')").ok());

  auto id = memory::create_conversation(db, "q:conversation");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto st = db.prepare("SELECT title, api_session_id, messages, archived, created_at=updated_at FROM conversations");
  ASSERT_TRUE(*st->step());
  // White space collapses first: "Olá mundo " is 10 characters, which leaves room for 50 of the 70
  // x. The count is in characters, not bytes; á takes two bytes, so a byte limit would leave 49.
  EXPECT_EQ(st->text(0), "Olá mundo " + std::string(50, 'x'));  // 60 characters
  EXPECT_EQ(st->text(1), "provider-session");
  // The three live rows stay in the messages table; the new conversation's own list starts empty.
  EXPECT_EQ(st->text(2), "[]");
  EXPECT_EQ(st->int64(3), 0);
  // SQLite gives 1 for a true comparison, so both times were set to the same value.
  EXPECT_EQ(st->int64(4), 1);

  // The thread now has an active conversation, so a second call returns its id and does not make
  // another.
  auto again = memory::create_conversation(db, "q:conversation");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);

  // With no live rows and no provider session the title falls back to a fixed text and the session
  // id stays NULL.
  auto other = memory::create_conversation(db, "r:conversation");
  ASSERT_TRUE(other.ok());
  auto title = db.prepare("SELECT title, api_session_id FROM conversations WHERE id=?1");
  title->bind(1, *other);
  ASSERT_TRUE(*title->step());
  EXPECT_EQ(title->text(0), "New conversation");
  EXPECT_TRUE(title->is_null(1));
}

// A thread's live rows read in their stored key order; one row that does not read fails the
// read, and with it the creation of a conversation that would take the rows over.
TEST(ConversationStore, LiveMessagesFailOnABadRow) {
  test::TempDir dir;
  test::TempAppDirs app_dirs;
  Db db = store_file(dir / "memory.db");
  ASSERT_TRUE(db.exec("INSERT INTO messages VALUES ('k:conversation',1,'{\"b\":1,\"a\":2}'),('k:conversation',2,'[1,'),"
                      "('k:conversation',3,'{\"role\":\"user\",\"content\":\"hi\"}'),"
                      "('g:conversation',1,'{\"b\":1,\"a\":2}'),('g:conversation',2,'{\"role\":\"user\",\"content\":\"hi\"}');")
                  .ok());
  auto good = memory::load_live_messages(db, "g:conversation");
  ASSERT_TRUE(good.ok()) << good.error().message;
  ASSERT_EQ(good->size(), 2u);
  // A JSON type that sorts its keys would print a before b.
  EXPECT_EQ(dump_json((*good)[0]), R"({"b":1,"a":2})");  // stored key order kept
  auto id = memory::create_conversation(db, "g:conversation");
  ASSERT_TRUE(id.ok());
  auto title = db.prepare("SELECT title FROM conversations WHERE id=?1");
  title->bind(1, *id);
  ASSERT_TRUE(*title->step());
  // The first row has no role and so gives no title; the second one does.
  EXPECT_EQ(title->text(0), "hi");

  auto live = memory::load_live_messages(db, "k:conversation");
  ASSERT_FALSE(live.ok());
  EXPECT_NE(live.error().message.find("a stored chat message"), std::string::npos) << live.error().message;
  auto refused = memory::create_conversation(db, "k:conversation");
  ASSERT_FALSE(refused.ok());
  // Creation hands on the read's error unchanged.
  EXPECT_EQ(refused.error().message, live.error().message);
  // The cache's reading passes over the row, which stays stored.
  auto readable = memory::load_readable_live_messages(db, "k:conversation");
  ASSERT_TRUE(readable.ok());
  // Rows 1 and 3 are read, row 2 is left out.
  EXPECT_EQ(readable->size(), 2u);

  // A thread without rows is a success with an empty list, which callers can tell from a failed
  // read.
  auto fine = memory::load_live_messages(db, "none:conversation");
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->empty());
}

TEST(ConversationStore, StoredMessageListsMustBeArrays) {
  // Only the outer list is checked; its elements may be an object, a string or a number.
  auto list = parse_stored_message(R"([{"role":"user"},"x",3])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 3u);
  auto object = parse_stored_message(R"({"role":"user"})");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().message, "A stored conversation is not a list of messages.");
  EXPECT_FALSE(parse_stored_message("[{").ok());
}

TEST(ConversationStore, TitleRules) {
  EXPECT_EQ(conversation_title_from_message(OrderedJson::parse(R"({"role":"user","content":" a \t b "})")), "a b");
  EXPECT_EQ(conversation_title_from_message(OrderedJson::parse(R"({"role":"assistant","content":"a"})")), std::nullopt);
  EXPECT_EQ(conversation_title_from_message(OrderedJson::parse(R"({"role":"user","content":"   "})")), std::nullopt);
  EXPECT_EQ(conversation_title_from_message(OrderedJson::parse(R"({"role":"user","content":[]})")), std::nullopt);
  // A part without a type does not count as text, even though it has a text field.
  EXPECT_EQ(conversation_title_from_message(OrderedJson::parse(R"({"role":"user","content":[{"text":"a"},{"type":"image"}]})")),
            std::nullopt);
  EXPECT_EQ(conversation_title_from_message(OrderedJson::parse(R"({"role":"user","content":7})")), std::nullopt);
  EXPECT_EQ(conversation_title_from_message(OrderedJson("user")), std::nullopt);
}

// ---- exchange recovery at start ----

class ExchangeRecovery : public ::testing::Test {
 protected:
  // Gives the path and creates nothing, so a test can check that the file is still absent.
  fs::path companions_db() const { return dirs_.data() / "companions.db"; }
  Db companions() {
    fs::create_directories(dirs_.data());
    // Recovery receives only the Chat, so it has to find this file by its place in the data
    // folder, not through this connection.
    auto db = Db::open(companions_db(), kWalFullSync);
    EXPECT_TRUE(db.ok());
    return std::move(*db);
  }
  test::TempAppDirs dirs_;
  // Has no store, so recovered turns can be seen only in its histories map.
  Chat chat_{std::nullopt};
};

// No foreign keys are declared, which lets a test insert an exchange whose origin companion does
// not exist.
constexpr std::string_view kExchangeTables = R"SQL(
CREATE TABLE companions (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE exchanges (id TEXT PRIMARY KEY, origin_id TEXT NOT NULL, origin_provider TEXT, origin_session_id TEXT,
  created_at INTEGER NOT NULL, status TEXT NOT NULL);
CREATE TABLE exchange_turns (exchange_id TEXT NOT NULL, step INTEGER NOT NULL, speaker_id TEXT, text TEXT, meta TEXT);
)SQL";

TEST_F(ExchangeRecovery, NoCompanionsStoreMeansNothingToRestore) {
  EXPECT_TRUE(restore_exchanges_at_start(chat_).ok());
  // Looking for the store must not create it.
  EXPECT_FALSE(fs::exists(companions_db()));
}

TEST_F(ExchangeRecovery, NoTurnsOfAnExistingOriginMeansNothingToRestore) {
  Db db = companions();
  ASSERT_TRUE(db.exec(kExchangeTables).ok());
  // A turn whose origin companion is gone is never read.
  ASSERT_TRUE(db.exec("INSERT INTO exchanges VALUES ('e1','gone','p',NULL,1,'done');"
                      "INSERT INTO exchange_turns VALUES ('e1',0,'gone','hi',NULL);")
                  .ok());
  EXPECT_TRUE(restore_exchanges_at_start(chat_).ok());
  std::lock_guard lock(chat_.histories_mutex);
  EXPECT_TRUE(chat_.histories.empty());
}

TEST_F(ExchangeRecovery, WithTheStoreClosedTurnsGoOnlyIntoThisRunsHistoryOnce) {
  Db db = companions();
  ASSERT_TRUE(db.exec(kExchangeTables).ok());
  ASSERT_TRUE(db.exec("INSERT INTO companions VALUES ('quon','Quon');"
                      "INSERT INTO exchanges VALUES ('e1','quon','p',NULL,1,'done');"
                      "INSERT INTO exchange_turns VALUES ('e1',0,'quon','hi',NULL),('e1',1,'quon','there',NULL);")
                  .ok());
  ASSERT_TRUE(restore_exchanges_at_start(chat_).ok());
  // The second run must recognise the turns it already restored; otherwise the history below would
  // hold four messages and not two.
  ASSERT_TRUE(restore_exchanges_at_start(chat_).ok());
  std::lock_guard lock(chat_.histories_mutex);
  ASSERT_EQ(chat_.histories.size(), 1u);
  // The turns go to the thread of the exchange's origin, its companion id followed by
  // ":conversation".
  const auto& history = chat_.histories.at("quon:conversation");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["content"], "hi");
  // Steps count from 0, so the second turn is step 1. The turn row holds just the speaker's id;
  // the name comes from the companions table.
  EXPECT_EQ(history[1]["quonvelli_exchange"]["step"], 1);
  EXPECT_EQ(history[1]["quonvelli_exchange"]["speakerName"], "Quon");
}

TEST_F(ExchangeRecovery, AStoreWithoutTheExchangeTablesFailsTheQuery) {
  // Unlike a missing file, a file that lacks the exchange tables is an error and is reported as
  // one.
  Db db = companions();
  ASSERT_TRUE(db.exec("CREATE TABLE companions (id TEXT PRIMARY KEY, name TEXT NOT NULL);").ok());
  auto r = restore_exchanges_at_start(chat_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("no such table"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace qv::chat
