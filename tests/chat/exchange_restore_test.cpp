// The restore of exchange turns at start, on a real chat store and a companions.db written
// by the test: each turn goes into its exchange's own conversation, once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "tests/chat/chat_store_fixture.h"

namespace qv::chat {
namespace {

constexpr std::string_view kThread = "quon:conversation";

// Only quon and nova are listed as companions, so a turn by any other speaker, such as "ghost"
// below, has no name to look up.
constexpr std::string_view kTables = R"SQL(
CREATE TABLE companions (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE exchanges (id TEXT PRIMARY KEY, origin_id TEXT NOT NULL, target_id TEXT, origin_provider TEXT,
  origin_session_id TEXT, created_at INTEGER NOT NULL, status TEXT NOT NULL);
CREATE TABLE exchange_turns (exchange_id TEXT NOT NULL, step INTEGER NOT NULL, speaker_id TEXT, text TEXT, meta TEXT);
INSERT INTO companions VALUES ('quon','Quon'),('nova','Nova');
)SQL";

// Adds a companions.db written by hand to the chat store of the base fixture, so a test can put
// exchange rows in any state it needs.
class ExchangeRestore : public ChatStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, before the second database is opened beside the chat store.
    ChatStoreTest::SetUp();
    auto db = Db::open(dirs_.data() / "companions.db", kWalFullSync);
    ASSERT_TRUE(db.ok());
    companions_.emplace(std::move(*db));
    ASSERT_TRUE(companions_->exec(kTables).ok());
  }

  struct Row {
    std::int64_t seq;
    OrderedJson message;
  };
  // Reads the rows of the live conversation straight from the table, past the message cache. An
  // archived conversation is not here; saved_messages reads that one.
  std::vector<Row> live_rows() {
    std::vector<Row> rows;
    auto st = db().prepare("SELECT seq, message FROM messages WHERE provider=?1 ORDER BY seq");
    st->bind(1, kThread);
    while (*st->step()) rows.push_back({st->int64(0), OrderedJson::parse(st->text(1))});
    return rows;
  }
  // Gives the JSON array stored with a conversation, or a null value when no conversation has this
  // id.
  OrderedJson saved_messages(const std::string& conversation) {
    auto st = db().prepare("SELECT messages FROM conversations WHERE id=?1");
    st->bind(1, conversation);
    return *st->step() ? OrderedJson::parse(st->text(0)) : OrderedJson();
  }
  std::string app_log() { return read_file(app_log_path()).value_or(""); }

  std::optional<Db> companions_;
};

TEST_F(ExchangeRestore, TurnsGoIntoTheirOwnConversationOnceWhateverIsLiveNow) {
  // The exchange ran in the first conversation; the person has since moved to a second one.
  auto first = chat().store.ensure_conversation(kThread);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(chat().store.append_live_message(kThread, J(R"({"role":"user","content":"ask nova"})"), std::nullopt));
  // Starting a new conversation moves "ask nova" out of the live rows and into the saved messages
  // of the first one.
  ASSERT_TRUE(chat().store.start_new_conversation(kThread).ok());
  auto second = chat().store.ensure_conversation(kThread);
  ASSERT_TRUE(second.ok());
  ASSERT_NE(*first, *second);
  ASSERT_TRUE(chat().store.append_live_message(kThread, J(R"({"role":"user","content":"something else"})"), std::nullopt));

  // The exchange names the conversation it ran in through origin_session_id, here the first one,
  // and that decides where its turns go.
  ASSERT_TRUE(companions_->run("INSERT INTO exchanges VALUES ('e1','quon','nova','p',?1,10,'interrupted')", *first).ok());
  // One turn has no meta and the other a complete one, to show both ways the restored message gets
  // its exchange data.
  ASSERT_TRUE(companions_->exec("INSERT INTO exchange_turns VALUES ('e1',0,'quon','Hi Nova',NULL),"
                                "('e1',1,'nova','Hello','{\"id\":\"e1\",\"step\":1,\"speakerId\":\"nova\",\"kind\":\"answer\"}');")
                  .ok());
  // The second run must find the turns already in place and add nothing.
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(restore_exchanges_at_start(chat()).ok());

  const auto saved = saved_messages(*first);
  // The user's own message plus the two turns; a repeated restore that copied them would give
  // five.
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[1], J(R"({"role":"assistant","content":"Hi Nova","quonvelli_exchange":{"id":"e1","step":0,)"
                        R"("speakerId":"Quon","speakerName":"Quon","status":"done","replyTo":null,"kind":"answer",)"
                        R"("evidence":null,"unblock":null}})"));
  // Meta that is already an object is kept as it was, with no default fields added.
  EXPECT_EQ(dump_json(saved[2]["quonvelli_exchange"]), R"({"id":"e1","step":1,"speakerId":"nova","kind":"answer"})");
  const auto live = live_rows();
  ASSERT_EQ(live.size(), 1u) << "the live conversation gets none of the exchange's turns";
  EXPECT_EQ(live[0].message["content"], "something else");
}

TEST_F(ExchangeRestore, ALiveConversationGetsTheNextFreeNumberAndNoCopies) {
  auto active = chat().store.ensure_conversation(kThread);
  ASSERT_TRUE(active.ok());
  // Rows 1 and 5: counting the rows would give 3, which is free, but a later row must follow 5.
  ASSERT_TRUE(db().run("INSERT INTO messages(provider,seq,message) VALUES (?1,1,'{\"role\":\"user\",\"content\":\"a\"}'),"
                       "(?1,5,'{\"role\":\"assistant\",\"content\":\"b\"}')",
                       kThread)
                  .ok());
  // This time the exchange belongs to the live conversation, so its turns become rows of the
  // messages table and need sequence numbers.
  ASSERT_TRUE(companions_->run("INSERT INTO exchanges VALUES ('e1','quon','nova','p',?1,10,'done')", *active).ok());
  // Neither meta can be used: the first is not JSON at all, the second is valid JSON but an array.
  ASSERT_TRUE(companions_->exec("INSERT INTO exchange_turns VALUES ('e1',0,'nova','one','not json'),"
                                "('e1',1,'ghost','two','[1,2]');")
                  .ok());
  // The cached history follows the store.
  ASSERT_EQ(cached_thread_messages(chat(), kThread).size(), 2u);
  ASSERT_TRUE(restore_exchanges_at_start(chat()).ok());
  ASSERT_TRUE(restore_exchanges_at_start(chat()).ok());
  const auto live = live_rows();
  ASSERT_EQ(live.size(), 4u);
  // The highest number is 5, so the two turns get 6 and 7; the second restore adds no row.
  EXPECT_EQ(live[2].seq, 6);
  EXPECT_EQ(live[3].seq, 7);
  EXPECT_EQ(live[2].message["quonvelli_exchange"]["speakerName"], "Nova");
  // A speaker that is no companion keeps its id as name; a meta that is not an object is replaced.
  EXPECT_EQ(live[3].message["quonvelli_exchange"]["speakerId"], "ghost");
  EXPECT_EQ(live[3].message["quonvelli_exchange"]["status"], "done");
  const auto cached = cached_thread_messages(chat(), kThread);
  ASSERT_EQ(cached.size(), 4u);
  EXPECT_EQ(cached[3]["content"], "two");
}

TEST_F(ExchangeRestore, ALegacyExchangeJoinsTheLiveConversationAndRemembersIt) {
  // A NULL origin_session_id means the exchange never recorded its conversation. No conversation
  // exists yet either, so the restore has to provide the live one.
  ASSERT_TRUE(companions_->exec("INSERT INTO exchanges VALUES ('old','quon','nova','p',NULL,5,'done');"
                                "INSERT INTO exchange_turns VALUES ('old',0,'quon','legacy turn',NULL);")
                  .ok());
  ASSERT_TRUE(restore_exchanges_at_start(chat()).ok());
  auto active = chat().store.active_conversation(kThread);
  ASSERT_TRUE(active.ok() && *active);
  auto st = companions_->prepare("SELECT origin_session_id FROM exchanges WHERE id='old'");
  ASSERT_TRUE(*st->step());
  // The chosen conversation is written back to the exchange, so a later start finds the turn there
  // even if another conversation is live by then.
  EXPECT_EQ(st->text(0), **active);
  ASSERT_TRUE(restore_exchanges_at_start(chat()).ok());
  // With the id recorded, the second restore recognises the turn and does not add it again.
  EXPECT_EQ(live_rows().size(), 1u);
}

TEST_F(ExchangeRestore, TheCallersConnectionIsReadAndWrittenInPlaceOfOneOfItsOwn) {
  // The start hands over the connection its repairs opened; the file at the usual path has no
  // exchange, so only a restore through the given connection finds this one.
  auto given = Db::open(dirs_.data() / "handed-over.db", kWalFullSync);
  ASSERT_TRUE(given.ok());
  ASSERT_TRUE(given->exec(kTables).ok());
  ASSERT_TRUE(given->exec("INSERT INTO exchanges VALUES ('old','quon','nova','p',NULL,5,'done');"
                          "INSERT INTO exchange_turns VALUES ('old',0,'quon','legacy turn',NULL);")
                  .ok());
  // The connection is passed as a pointer and stays with the caller, which goes on using it below.
  ASSERT_TRUE(restore_exchanges_at_start(chat(), &*given).ok());
  const auto live = live_rows();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].message["content"], "legacy turn");
  auto active = chat().store.active_conversation(kThread);
  ASSERT_TRUE(active.ok() && *active);
  auto st = given->prepare("SELECT origin_session_id FROM exchanges WHERE id='old'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), **active) << "the legacy exchange's conversation is recorded through it too";
}

TEST_F(ExchangeRestore, ATurnOfADeletedConversationIsSkippedWithALogLine) {
  // The first exchange points to a conversation that does not exist and the second to none at all.
  // The broken one is the older of the two, so the other shows that the restore carries on after a
  // skip.
  ASSERT_TRUE(companions_->exec("INSERT INTO exchanges VALUES ('e1','quon','nova','p','gone',1,'done');"
                                "INSERT INTO exchange_turns VALUES ('e1',0,'quon','lost',NULL);"
                                "INSERT INTO exchanges VALUES ('e2','quon','nova','p',NULL,2,'done');"
                                "INSERT INTO exchange_turns VALUES ('e2',0,'quon','kept',NULL);")
                  .ok());
  // A skipped turn does not make the restore fail; it still reports success and leaves a line in
  // the log.
  ASSERT_TRUE(restore_exchanges_at_start(chat()).ok());
  EXPECT_NE(app_log().find("exchange recovery skipped: Conversation no longer exists."), std::string::npos) << app_log();
  const auto live = live_rows();
  // One row also shows that the lost turn was not put into the live conversation in place of its
  // own.
  ASSERT_EQ(live.size(), 1u) << "the next row still goes on";
  EXPECT_EQ(live[0].message["content"], "kept");
}

}  // namespace
}  // namespace qv::chat
