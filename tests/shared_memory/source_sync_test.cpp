/*
 * Runs `sync_source_revision` on real stores in temporary homes and checks the resulting rows with
 * SQL. A test builds a `Store`, hands it transcripts as `SourceRevision` values and reads the
 * `shared_` tables back as joined text. Several tests bring one store to the same state by two
 * routes and require equal contents. The later ones run a second writer, either from inside the
 * embedder or on its own thread, so the outcome also depends on what the sync does between its
 * steps. Times are in seconds, counted back from a fixed now.
 */
#include "app/shared_memory/source_sync.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

// Member order matters, because the initializers run top to bottom: `project` needs the directory
// to exist already, and `runtime` is opened from `h`. Destruction runs in reverse, so `runtime`
// goes before the home and the directory it was built on.
struct Store {
  StoreHome h;
  test::TempDir project_dir;
  // `canonical` resolves symbolic links and throws for a missing path. The same string serves as
  // the granted folder and as the folder of each revision, so the two match exactly.
  std::string project = std::filesystem::canonical(project_dir.path()).string();
  Runtime runtime = h.open();
  // Answers with an error instead of vectors, so a test that syncs through it successfully does
  // not depend on any embedding.
  Embedder no_vectors = [](const std::vector<std::string>&) -> Result<EmbeddingVectors> {
    return fail("not asked");
  };

  // Grants exactly one project for the client that `source` names. `context` decides whether plain
  // transcript excerpts are kept beside the extracted statements.
  explicit Store(bool context = false) {
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.extraction = true;
      p.transcript_context = context;
      p.projects = {{"proj", project, "local", {"claude"}, {}}};
    });
  }
  SourceRevision source(const std::string& path, const std::string& revision, std::vector<SourceTurn> turns,
                        const std::string& session = "s1") const {
    return {"claude", session, path, project, revision, std::move(turns), true};
  }
  // The 0 is the consent revision the caller expects to find. It still matches after the
  // preference edits made here, whereas a bump of `store.revision` makes it stale.
  Result<void> sync(const SourceRevision& r) { return sync_source_revision(runtime, r, 0, no_vectors); }
  // The inner query must name its column `x`. Its ORDER BY sets the order of the joined text, so a
  // query that can return several rows needs one for a stable comparison.
  std::string rows(const std::string& sql) const { return h.one_text("SELECT group_concat(x,' | ') FROM (" + sql + ")"); }
  // Everything the prune may touch, to compare before and after one.
  std::string dump() const {
    // In SQL, joining NULL to text gives NULL, and `group_concat` skips NULLs. Without `coalesce`,
    // a memory that supersedes nothing or never expires would drop out of the dump unseen. Ids are
    // included, so equal dumps also mean equal insertion order.
    return rows(
        "SELECT id||':'||text||':'||version||':'||active||':'||coalesce(supersedes,'')||':'||source_at||':'||source||':'"
        "||source_seq||':'||source_turn_id||':'||coalesce(expires_at,'') AS x FROM shared_memories ORDER BY id");
  }
};

constexpr std::int64_t kDay = 86'400;
// Divided by 1000 to bring `kNow` to the unit of `kDay`, so that whole days can be subtracted from
// it.
constexpr std::int64_t kNowS = static_cast<std::int64_t>(kNow / 1000);

TEST(SourceSync, ANewValueOfOneSubjectBecomesTheActiveVersion) {
  Store s;
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r1",
                              {{"u1", "user", "Decision: the database port is 5432.", kNowS - 2 * kDay},
                               {"u2", "user", "Decision: the database port is 6543.", kNowS - kDay}}))
                  .ok());
  EXPECT_EQ(s.rows("SELECT text||' v'||version||' active='||active AS x FROM shared_memories ORDER BY version"),
            "the database port is 5432. v1 active=0 | the database port is 6543. v2 active=1");
  // The join counts links that lead to an existing row: version 2 points at version 1, and version
  // 1 points at nothing.
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_memories m JOIN shared_memories n ON m.supersedes=n.id"), "1");
}

TEST(SourceSync, StatementsEqualAfterNormalizingMergeIntoOneMemory) {
  Store s;
  // The two statements differ in case, in a comma and in the closing mark. Both turns must remain
  // as origins of the one memory.
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r1",
                              {{"u1", "user", "Decision: Keep the cache warm at start.", kNowS - kDay},
                               {"u2", "user", "decision: keep the CACHE, warm at start!", kNowS}}))
                  .ok());
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_memories"), "1");
  EXPECT_EQ(s.rows("SELECT turn_id AS x FROM shared_origins ORDER BY turn_id"), "u1 | u2");
  // The same revision again stores nothing new.
  const std::string before = s.dump();
  // The turn list is empty on purpose. Turns missing from a new revision lose their memories, so
  // an unchanged dump shows that the repeated `r1` was recognised and its turns were not applied.
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r1", {})).ok());
  EXPECT_EQ(s.dump(), before);
}

TEST(SourceSync, OneContextExcerptServesTwoSessions) {
  Store s(true);
  const std::string text = "The nightly job rebuilds the search index before six.";
  // The text carries no "Decision:" prefix, so it is kept only as an excerpt, which needs the
  // context preference. Its origins get the turn id with `#ctx0` added.
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r1", {{"a1", "assistant", text, kNowS}}, "s1")).ok());
  ASSERT_TRUE(s.sync(s.source("/t/b.jsonl", "r1", {{"a9", "assistant", text, kNowS}}, "s2")).ok());
  EXPECT_EQ(s.rows("SELECT category||' '||active AS x FROM shared_memories"), "context 1");
  EXPECT_EQ(s.rows("SELECT turn_id AS x FROM shared_origins ORDER BY source"), "a1#ctx0 | a9#ctx0");
}

TEST(SourceSync, ShortLivedStatementsNeedARecentTime) {
  Store s;
  // The ages are one day, eight days and none. Only the first survives, so the cut lies between
  // one and eight days, and a time of 0 does not count as recent.
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r1",
                              {{"u1", "user", "Next step: rerun the nightly suite.", kNowS - kDay},
                               {"u2", "user", "Next step: rebuild the old index.", kNowS - 8 * kDay},
                               {"u3", "user", "Next step: without any time at all.", 0}}))
                  .ok());
  EXPECT_EQ(s.rows("SELECT text AS x FROM shared_memories"), "rerun the nightly suite.");
}

TEST(SourceSync, ThePruneOfTouchedMemoriesLeavesWhatAFullPruneWould) {
  Store s(true);
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r1",
                              {{"u1", "user", "Decision: the queue stays in SQLite for now.", kNowS - 3 * kDay},
                               {"a1", "assistant", "Keeping the queue in SQLite keeps the deploy simple.", kNowS - 3 * kDay},
                               {"u2", "user", "Decision: the port is 5432.", kNowS - 2 * kDay}}))
                  .ok());
  ASSERT_TRUE(s.sync(s.source("/t/b.jsonl", "r1", {{"u1", "user", "Decision: the port is 7000.", kNowS - kDay}}, "s2"))
                  .ok());
  // The first transcript changes: a turn goes, one moves, one is new.
  ASSERT_TRUE(s.sync(s.source("/t/a.jsonl", "r2",
                              {{"u0", "user", "Decision: logs rotate daily.", kNowS},
                               {"u1", "user", "Decision: the queue stays in SQLite for now.", kNowS - 3 * kDay}}))
                  .ok());
  const std::string after_sync = s.dump();
  EXPECT_EQ(s.rows("SELECT text AS x FROM shared_memories WHERE category!='context' ORDER BY text"),
            "logs rotate daily. | the port is 7000. | the queue stays in SQLite for now.");
  ASSERT_TRUE(s.runtime.with_store([](SharedStore& store) -> Result<void> {
    auto tx = Transaction::begin(store.connection);
    if (!tx) return tx.error();
    RETURN_IF_ERROR(prune_shared_memories(store.connection));
    return tx->commit();
  }).ok());
  EXPECT_EQ(s.dump(), after_sync);
}

TEST(SourceSync, RefusalsLeaveTheStoreAlone) {
  Store s;
  // The byte 0xFF never occurs in valid UTF-8. The escape ends at the dot, which is not a hex
  // digit.
  EXPECT_EQ(s.sync(s.source("/t/\xff.jsonl", "r1", {})).error().message, "A source path is not valid Unicode.");
  // The store stands at consent revision 0, so an expected 7 is refused.
  EXPECT_EQ(sync_source_revision(s.runtime, s.source("/t/a.jsonl", "r1", {}), 7, s.no_vectors).error().message,
            "Shared memory consent changed; pending work was cancelled.");
  std::vector<SourceTurn> many;
  std::string text;
  // Nine statements in each of 1000 turns make 9000. The whole revision is refused, not cut down
  // to a part that would fit.
  for (int i = 0; i < 9; ++i) text += "Decision: rule number " + std::to_string(i) + " holds.\n";
  for (int i = 0; i < 1000; ++i) many.push_back({"u" + std::to_string(i), "user", text, kNowS});
  EXPECT_EQ(s.sync(s.source("/t/a.jsonl", "r1", many)).error().message,
            "A source revision exceeds the bounded local extraction batch.");
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_checkpoints"), "0");
  // A folder outside every grant, with automatic projects off, stores nothing and succeeds.
  SourceRevision elsewhere = s.source("/t/c.jsonl", "r1", {{"u1", "user", "Decision: keep it simple.", kNowS}});
  elsewhere.project_folder = "/nowhere";
  EXPECT_TRUE(s.sync(elsewhere).ok());
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_memories"), "0");
}

// The write takes the candidates read before the vectors were asked for only while the store
// stands as it stood then: a memory stored meanwhile by another sync is matched, exactly as
// when it was stored before this sync began, not stored a second time.
TEST(SourceSync, AMemoryStoredWhileTheVectorsAreMadeIsMatchedByTheWrite) {
  // Gives a repeatable vector of length one, with its single 1 at the text's length modulo 384.
  // Texts of equal length get identical vectors: "the cache is warm." and "the queue is blue."
  // both have 18 characters, yet the test expects two separate memories.
  auto unit = [](const std::vector<std::string>& texts) -> Result<EmbeddingVectors> {
    EmbeddingVectors out;
    for (const auto& t : texts) {
      std::vector<float> v(384, 0.0f);
      v[t.size() % 384] = 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  };
  auto other = [](Store& s) {
    return s.source("live:other", "r1", {{"o1", "user", "Decision: the cache is warm.", kNowS - 2 * kDay}}, "s2");
  };
  auto main = [](Store& s) {
    return s.source("live:main", "r1",
                    {{"u1", "user", "Decision: The cache IS warm!", kNowS - kDay},
                     {"u2", "user", "Decision: the queue is blue.", kNowS - kDay}});
  };
  Store before, meanwhile;
  for (Store* s : {&before, &meanwhile})
    edit_preferences(s->runtime, [](Preferences& p) { p.semantic_model = true; });
  ASSERT_TRUE(sync_source_revision(before.runtime, other(before), 0, unit).ok());
  ASSERT_TRUE(sync_source_revision(before.runtime, main(before), 0, unit).ok());

  bool stored = false;
  // The flag is set before the nested sync, which uses plain `unit`, so the other source is stored
  // once and nothing recurses. The nested call works on the same runtime, so it relies on the
  // embedder being called while the store is not held.
  const Embedder storing_first = [&](const std::vector<std::string>& texts) -> Result<EmbeddingVectors> {
    if (!stored) {
      stored = true;
      RETURN_IF_ERROR(sync_source_revision(meanwhile.runtime, other(meanwhile), 0, unit));
    }
    return unit(texts);
  };
  ASSERT_TRUE(sync_source_revision(meanwhile.runtime, main(meanwhile), 0, storing_first).ok());
  // Without this check, an embedder that was never called would leave the interleaving untested.
  ASSERT_TRUE(stored);

  auto origins = [](Store& s) {
    return s.rows("SELECT memory_id||':'||source||':'||turn_id AS x FROM shared_origins ORDER BY memory_id,source");
  };
  EXPECT_EQ(meanwhile.h.one_text("SELECT count(*) FROM shared_memories"), "2");
  EXPECT_EQ(meanwhile.dump(), before.dump());
  EXPECT_EQ(origins(meanwhile), origins(before));
  // Memory 1 carries both origins although the main sync began before it existed; the queue
  // statement becomes memory 2.
  EXPECT_EQ(origins(meanwhile), "1:live:main:u1 | 1:live:other:o1 | 2:live:main:u2");
}

// The candidates are read beforehand a page at a time: every one of several pages is found.
TEST(SourceSync, EveryPageOfStoredCandidatesIsMatched) {
  Store s;
  std::vector<SourceTurn> first, again;
  for (int i = 0; i < 700; ++i) {
    first.push_back({fmt::format("u{}", i), "user", fmt::format("Decision: the queue {} is blue.", i), kNowS - kDay});
    again.push_back({fmt::format("v{}", i), "user", fmt::format("decision: THE queue {} is blue!", i), kNowS});
  }
  ASSERT_TRUE(s.sync(s.source("live:a", "r1", first)).ok());
  ASSERT_EQ(s.h.one_text("SELECT count(*) FROM shared_memories"), "700");
  // Case, closing mark, turn ids and session all differ from the first import, so each of the 700
  // statements has to find its own numbered counterpart.
  ASSERT_TRUE(s.sync(s.source("live:b", "r1", again, "s2")).ok());
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_memories"), "700");
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_origins WHERE source='live:b'"), "700");
}

TEST(SourceSync, ALargeImportLetsAnotherWriterInBetweenItsBatches) {
  Store s;
  constexpr std::int64_t kStatements = 1'000;
  std::vector<SourceTurn> turns;
  for (std::int64_t i = 0; i < kStatements; ++i)
    turns.push_back({fmt::format("u{}", i), "user", fmt::format("Decision: the queue {} is blue.", i), kNowS});
  // Gives the other writer something to change that none of the counts below include.
  ASSERT_TRUE(s.runtime.with_store([](SharedStore& store) { return store.connection.exec("CREATE TABLE probe (n)"); }));
  // The other writer counts the memories and the recorded turns each time it holds the lock,
  // and writes a row.
  std::atomic<bool> done{false};
  // Only the other thread fills these, and they are read after `join`, so they need no lock of
  // their own.
  std::vector<std::int64_t> seen, turns_seen;
  std::thread other([&] {
    while (!done.load())
      (void)s.runtime.with_store([&](SharedStore& store) -> Result<void> {
        // Both counts come from one statement, so each pair describes the same moment.
        auto st = store.connection.cached(
            "SELECT (SELECT count(*) FROM shared_memories), (SELECT count(*) FROM shared_turns)");
        if (!st) return std::move(st).error();
        if (auto row = (*st)->step(); row && *row) {
          seen.push_back((*st)->int64(0));
          turns_seen.push_back((*st)->int64(1));
        }
        return store.connection.run("INSERT INTO probe VALUES (1)");
      });
  });
  // The result is kept and checked after `join`. A failing ASSERT here would return at once and
  // destroy a joinable thread, which ends the process.
  const auto synced = s.sync(s.source("live:a", "r1", turns));
  done = true;
  other.join();
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  // Readings of 0 and 1000 alone would fail; one reading such as 400 in between is enough.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](std::int64_t n) { return n > 0 && n < kStatements; }))
      << "the other writer only got in before or after the whole import";
  // The turns are recorded with the batches that wrote their memories, not all in the last one.
  EXPECT_TRUE(std::any_of(turns_seen.begin(), turns_seen.end(), [&](std::int64_t n) { return n > 0 && n < kStatements; }))
      << "every turn was recorded in the last batch";
  // Its writes between the batches leave each statement one memory.
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_memories"), std::to_string(kStatements));
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_origins WHERE source='live:a'"), std::to_string(kStatements));
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_turns WHERE source='live:a'"), std::to_string(kStatements));
}

// Each user turn gives two candidates (an excerpt, then a fact) and one assistant turn goes
// first, so a turn crosses every edge between two batches; a consent change after a batch ends
// the import. The next sync stores what one whole import stores: no turn recorded early lost a
// memory of a later batch.
TEST(SourceSync, AnImportEndedBetweenItsBatchesLosesNothingAtTheNextSync) {
  // Counting candidates from 0, `a0` takes 0 and turn `u` i takes 2i+1 and 2i+2. If a batch held
  // 100, it would end at 99, the excerpt of `u49`, and leave that turn's fact for the next batch.
  std::vector<SourceTurn> turns = {{"a0", "assistant", "The queues now run in blue.", kNowS}};
  for (int i = 0; i < 500; ++i)
    turns.push_back({fmt::format("u{}", i), "user", fmt::format("Decision: the queue {} is blue.", i), kNowS});
  Store whole(true), ended(true);
  ASSERT_TRUE(whole.sync(whole.source("live:a", "r1", turns)).ok());

  std::atomic<bool> done{false}, changed{false};
  std::thread consent([&] {
    while (!done.load() && !changed.load())
      (void)ended.runtime.with_store([&](SharedStore& store) -> Result<void> {
        auto st = store.connection.cached("SELECT count(*) FROM shared_memories");
        if (!st) return std::move(st).error();
        if (auto row = (*st)->step(); row && *row && (*st)->int64(0) > 0) {
          // Happens as soon as a memory is visible, and once only, because `changed` ends the
          // loop. The running import still expects 0 and is refused; the retry below counts on
          // exactly 1.
          ++store.revision;
          changed = true;
        }
        return ok();
      });
  });
  const auto first = ended.sync(ended.source("live:a", "r1", turns));
  done = true;
  consent.join();
  ASSERT_TRUE(changed);
  ASSERT_FALSE(first.ok());
  // Some turns must already be recorded, or the retry would start from nothing and prove little.
  ASSERT_GT(std::stoll(ended.h.one_text("SELECT count(*) FROM shared_turns")), 0);
  // Against the consent as it now stands.
  const auto again = sync_source_revision(ended.runtime, ended.source("live:a", "r1", turns), 1, ended.no_vectors);
  ASSERT_TRUE(again.ok()) << again.error().message;

  // The distinct count catches a loss hidden by a duplicate: one memory missing and another stored
  // twice leaves the plain count equal but lowers the distinct one by one.
  for (const char* sql : {"SELECT count(*) FROM shared_memories", "SELECT count(DISTINCT category||text) FROM "
                          "shared_memories", "SELECT count(*) FROM shared_origins", "SELECT count(*) FROM shared_turns"})
    EXPECT_EQ(ended.h.one_text(sql), whole.h.one_text(sql)) << sql;
}

}  // namespace
}  // namespace qv::shared_memory::testing
