/*
 * Checks how a statement becomes the subject key that groups it with others, and how memories
 * sharing a key are chained in the store. The key tests feed plain sentences to subject_for and
 * compare the result with a fixed key or with legacy_subject, which answers when no rule applies.
 * The word helpers are tested alone on small inputs, with accents and two languages mixed in. The
 * chain test opens a real store in temporary directories, writes rows by SQL and reads them back
 * after rechain_subject.
 */
#include <gtest/gtest.h>

#include "app/shared_memory/shared_memory.h"
#include "tests/support/temp_dir.h"

namespace qv::shared_memory {
namespace {

TEST(SharedMemorySubjects, KeysFollowTheFirstRuleThatApplies) {
  struct Case {
    std::string label, text, key;
  };
  // A key leaves out the part that may change: port 8080 and port 9090 both give "decisions:the
  // api port", so the later statement lands on the subject of the earlier one.
  const Case cases[] = {
      {"decisions", "The API port is 8080", "decisions:the api port"},
      {"decisions", "The API port is 9090, since Monday", "decisions:the api port"},
      {"decisions", "We use Redis for session caching", "decisions:session caching"},
      {"decisions", "Nós usamos Redis para session caching agora", "decisions:session caching"},
      {"decisions", "We moved the cache to Redis", "decisions:cache"},
      {"architecture", "The SessionStore stores records on disk", "architecture:sessionstore:store:data"},
      {"architecture", "`ledger` persists dados locally", "architecture:ledger:store:data"},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_for(c.label, c.text), c.key) << c.text;
}

TEST(SharedMemorySubjects, OtherStatementsFallBackToTheDigestOfTheirWords) {
  // A separator at byte 1 is no assertion; negations skip the purpose rule; five words
  // before the role word are too many; a purpose from an origin word has no key.
  for (std::string text : {"a is b and more", "We do not use Redis for caching",
                           "We use one two three four five for caching", "We use Redis for from scratch",
                           "the store keeps data somewhere"}) {
    EXPECT_EQ(subject_for("decisions", text), legacy_subject("decisions", text)) << text;
    EXPECT_EQ(legacy_subject("decisions", text).size(), std::string("decisions:").size() + 64) << text;
  }
  // Case and punctuation do not reach the digest: both texts reduce to the words build and fixed.
  EXPECT_EQ(subject_for("outcomes", "Build FIXED!!"), subject_for("outcomes", "build, fixed."));
}

TEST(SharedMemorySubjects, WordsSplitAtEveryNonLetterAndLowerCase) {
  // Hyphen, comma and underscore all end a word, while digits stay inside one, as in 42x. The
  // limit of 10 is not reached here.
  EXPECT_EQ(normalized_words("Über-Café, naïve_ÉTÉ 42x", 10),
            (std::vector<std::string>{"über", "café", "naïve", "été", "42x"}));
  EXPECT_EQ(normalized_words("a b c d", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalized_form("  Hello,   WORLD  "), "hello world");
}

TEST(SharedMemorySubjects, ChainsRunFromTheOldestSourceToTheNewest) {
  test::TempAppDirs dirs;
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto& db = store->connection;
  // All rows start at version 9 and active, so a row the rechaining leaves alone can be told from
  // one it rewrites. Ids run against source_at on purpose: order by id would give another chain.
  ASSERT_TRUE(db.exec("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,"
                      "text,subject,created_at,updated_at,version,active,source_at) VALUES"
                      "(1,'h','p','o','s','src','semantic','a','semantic:k',1,1,9,1,30),"
                      "(2,'h','p','o','s','src','semantic','b','semantic:k',1,1,9,1,10),"
                      "(3,'h','p','o','s','src','semantic','c','semantic:k',1,1,9,1,20),"
                      "(4,'h','p','other','s','src','semantic','d','semantic:k',1,1,9,1,5)")
                  .ok());
  ASSERT_TRUE(rechain_subject(db, "p", "o", "semantic:k").ok());
  // The ifnull matters because SQL concatenation with a null gives null, and group_concat would
  // then silently skip the first memory of the chain.
  auto chain = db.read_text(
      "SELECT group_concat(id||':'||version||':'||ifnull(supersedes,'-')||':'||active,' ') FROM "
      "(SELECT * FROM shared_memories ORDER BY id)");
  // Each group reads id:version:supersedes:active. By source_at the order is 2 (10), 3 (20), 1
  // (30), so row 1 becomes version 3, supersedes 3 and alone stays active. Row 4 belongs to
  // another organization and keeps its 9.
  EXPECT_EQ(**chain, "1:3:3:1 2:1:-:0 3:2:2:0 4:9:-:1");
  // A subject without rows is a success, not an error.
  ASSERT_TRUE(rechain_subject(db, "p", "o", "semantic:none").ok());
}

}  // namespace
}  // namespace qv::shared_memory

namespace qv::shared_memory {
namespace {

TEST(SharedMemorySubjects, TheWordToolsOfTheUpsert) {
  auto parts = split_assertion("The API Port = 8080 on staging");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "the api port");
  EXPECT_EQ(parts->second, "8080 on staging");
  // Puts the separator behind 101 bytes, too far into the text to count as an assertion.
  std::string far(101, 'a');
  far.append(" is b");
  for (std::string_view text : {std::string_view("x: y"), std::string_view("no separator at all"), std::string_view(far)})
    EXPECT_FALSE(split_assertion(text)) << text;

  // Portuguese words are mapped to English ones, so both languages meet in one form: Banco becomes
  // database and dados becomes data, while the short words o and de vanish.
  EXPECT_EQ(canonical_words("Não usamos o Banco de dados"), (std::vector<std::string>{"not", "usamos", "database", "data"}));
  EXPECT_EQ(distinctive_names("SQLite keeps `event log` for Postgres"),
            (std::set<std::string>{"sqlite", "event", "log"}));
  EXPECT_EQ(marker_words({"never", "v2", "port", "before", "x"}), (std::set<std::string>{"before", "never", "v2"}));
  // The first database, right after the name sqlite, is dropped while the one after data stays, so
  // the outcome depends on more than the word itself.
  EXPECT_EQ(filter_subject_words({"sqlite", "database", "application", "data", "database"}, {"sqlite"}),
            (std::vector<std::string>{"sqlite", "data", "database"}));
}

}  // namespace
}  // namespace qv::shared_memory
