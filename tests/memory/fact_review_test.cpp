// The review of memory facts on a real chat store: listing order, keep and forget with the
// preference limits, corrected texts and their refusals, and the pending count.
#include <gtest/gtest.h>

#include "app/memory/fact_review.h"
#include "app/memory/fact_store.h"
#include "app/memory/memory.h"
#include "tests/support/temp_dir.h"

namespace qv::memory {
namespace {

// The members are built in declaration order, so dirs is in place before open() runs, and store is
// destroyed before dirs. Swapping the two would open the chat store before the temporary
// directories are set up. Each test gets its own fixture, so ids and pending counts never carry
// over between tests.
struct FactReview : ::testing::Test {
  test::TempAppDirs dirs;
  ChatStore store{open()};
  // Static because it runs while the fixture is still being built. It uses EXPECT because ASSERT
  // needs a function returning void; a failed open is recorded and store receives nullopt.
  static std::optional<Db> open() {
    auto db = open_chat_store();
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::optional<Db>(std::move(*db)) : std::nullopt;
  }
  // Gives the new row's id, or -1 when the store failed or add_memory_fact answered with its other
  // alternative. Both failures are also recorded under the fact's text.
  std::int64_t add(const std::string& companion, const std::string& text, const std::string& kind,
                   const std::string& state, std::int64_t at = 1) {
    auto id = store.use([&](Db& db) {
      return add_memory_fact(db, {.companion_id = companion, .conversation_id = "c", .kind = kind, .text = text,
                                  .state = state, .now_ms = at});
    });
    EXPECT_TRUE(id && std::holds_alternative<std::int64_t>(*id)) << text;
    return id && std::holds_alternative<std::int64_t>(*id) ? std::get<std::int64_t>(*id) : -1;
  }
  // Flattens success and refusal into one string, so a table row can state either: "pending 1"
  // means the call worked and one entry still waits, while other text is the error message.
  std::string set(std::int64_t id, const std::string& state, std::optional<std::string> text = std::nullopt) {
    auto r = review_fact_set(store, id, state, text, 100);
    return r ? "pending " + std::to_string(*r) : r.error().message;
  }
  // Dumping and parsing again yields a plain Json value, which can be compared with a Json literal
  // whatever order the keys were written in.
  Json list() {
    auto l = review_fact_list(store);
    EXPECT_TRUE(l) << l.error().message;
    return Json::parse(l->dump());
  }
};

TEST_F(FactReview, ListsPendingThenActiveThenForgottenNewestFirst) {
  const auto old_active = add("quon", "Lives in Porto", "fact", "active", 1);
  const auto pending = add("ada", "Likes tea", "fact", "pending", 2);
  const auto forgotten = add("quon", "Has a dog", "fact", "active", 3);
  // The tea entry is still waiting, so forgetting the dog leaves a count of 1.
  ASSERT_EQ(set(forgotten, "forgotten"), "pending 1");
  const auto new_active = add("ada", "Works at night", "fact", "active", 4);
  std::vector<std::int64_t> order;
  for (const auto& e : list()) order.push_back(e["id"]);
  // State sorts before time: the pending entry has time 2 and still precedes the active one with
  // time 4. Within the active group, 4 comes before 1.
  EXPECT_EQ(order, (std::vector<std::int64_t>{pending, new_active, old_active, forgotten}));
  EXPECT_EQ(list()[0], Json({{"id", pending}, {"companionId", "ada"}, {"text", "Likes tea"}, {"kind", "fact"},
                             {"state", "pending"}, {"updatedAt", 2}}));
}

TEST_F(FactReview, KeepingAndForgettingFollowTheRules) {
  // Thirty active preferences fill the limit exactly; thirty[7] later shows that an entry already
  // inside the limit can be kept again.
  std::vector<std::int64_t> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(add("quon", "I prefer option " + std::to_string(i), "preference", "active"));
  // Captured before the others filled the limit.
  ASSERT_TRUE(store.unguarded_connection()->run(
      "INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) VALUES "
      "('quon','c','I prefer green tea','preference',1,1,'pending')"));
  // Read straight after the raw insert, because the next add() would change the connection's last
  // row id. The raw SQL is needed since the limit is already full at this point.
  const auto waiting = store.unguarded_connection()->last_insert_rowid();
  const auto kept = add("quon", "Lives in Porto", "fact", "active");
  add("quon", "Has a cat", "fact", "active");
  add("ada", "Has a bird", "fact", "active");
  const auto one_of_thirty = thirty[7];
  // The cases share one store and run in order, so each starts from what the previous ones left.
  struct Case {
    std::string name;
    std::int64_t id;
    std::string state;
    std::optional<std::string> text;
    std::string want;
  };
  const std::string full =
      "This companion already keeps 30 preferences or as many as fit its prompt. Replace or forget one first.";
  // The refused preference stays pending, which is why the count remains 1 until waiting is
  // forgotten and then drops to 0. Meanwhile kept becomes "Has a bird", is forgotten with its text
  // untouched, and comes back with 600 characters. The cat clashes despite its extra spaces
  // because wordings are compared with spaces collapsed, and the bird passes because it belongs to
  // ada.
  const std::vector<Case> cases = {
      {"no such state", kept, "keep", std::nullopt, "Choose keep or forget."},
      {"a pending preference over the limit", waiting, "active", std::nullopt, full},
      {"an active preference again", one_of_thirty, "active", std::nullopt, "pending 1"},
      {"601 characters", kept, "active", std::string(601, 'a'), "Write one sentence of at most 600 characters."},
      {"a secret", kept, "active", "My PASSWORD is hunter2", "Secrets and credentials are never saved."},
      {"another entry's wording", kept, "active", "Has a   cat", "That wording is already saved for this companion."},
      {"another companion's wording", kept, "active", "Has a bird", "pending 1"},
      {"spaces only change the state", kept, "forgotten", "   ", "pending 1"},
      {"forgetting never checks the limits", waiting, "forgotten", std::nullopt, "pending 0"},
      {"600 characters", kept, "active", std::string(600, 'b'), "pending 0"},
      {"no such entry", 9999, "active", std::nullopt, "That entry no longer exists."},
      {"no such entry to forget", 9999, "forgotten", std::nullopt, "That entry no longer exists."},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.id, c.state, c.text), c.want) << c.name;
  for (const auto& e : list()) {
    if (e["id"] == kept) {
      EXPECT_EQ(e["text"], std::string(600, 'b'));
    }
  }
}

TEST_F(FactReview, AStoreFailureIsNotReadAsADuplicateWording) {
  const auto id = add("quon", "Lives in Porto", "fact", "active");
  // RAISE(ABORT) reports a constraint error, the same family as a unique index clash, so code that
  // looked only at that family would call this a duplicate. A TEMP trigger belongs to the
  // connection that made it, so it has to be created through the store. It comes after add() and
  // affects updates only.
  ASSERT_TRUE(store.use([](Db& db) {
    return db.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON memory_facts BEGIN SELECT RAISE(ABORT, 'the disk "
                   "is full'); END;");
  }));
  const std::string got = set(id, "active", "Lives in Faro");
  EXPECT_NE(got.find("the disk is full"), std::string::npos) << got;
}

}  // namespace
}  // namespace qv::memory
