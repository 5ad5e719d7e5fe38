// Vectors for companions' memory excerpts in the chat store, with the settings page's model
// played by the test: it answers each `shared-memory-embed` as it goes out.
#include "app/shared_memory/excerpt_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/ipc/events.h"
#include "app/memory/chat_store.h"
#include "app/memory/memory.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/vectors.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/fresh_statements.h"

namespace qv::shared_memory::testing {
namespace {

// A vector whose squared length is `length`.
std::vector<double> scaled(double length) {
  std::vector<double> v(kVectorDimensions, 0.0);
  v[0] = std::sqrt(length);
  return v;
}

// The page: answers every request inline with `answer(texts)` and `error`, and counts them.
class Page : public ipc::EventSink {
 public:
  explicit Page(Runtime& runtime) : runtime_(runtime) {}
  void emit_all(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    if (window != "settings" || event != "shared-memory-embed") return;
    std::vector<std::string> texts = payload["texts"].get<std::vector<std::string>>();
    batches.push_back(texts.size());
    std::vector<std::vector<double>> vectors;
    for (const auto& t : texts) vectors.push_back(answer ? answer(t) : scaled(1.0));
    // The answer arrives while the request is still being emitted, before its wait begins, so this
    // fixture needs neither a second thread nor a clock of its own. It is matched by id, so a
    // request has to be registered before its event goes out.
    answer_embedding(runtime_, payload["id"].get<std::string>(), vectors, error);
  }
  // When empty, a text gets a vector of squared length 1.0, which passes the excerpt check.
  std::function<std::vector<double>(const std::string&)> answer;
  std::optional<std::string> error;
  std::vector<std::size_t> batches;

 private:
  Runtime& runtime_;
};

std::optional<Db> chat_store() {
  auto db = memory::open_chat_store();
  if (!db) return std::nullopt;
  return std::move(*db);
}

class ExcerptVectors : public ::testing::Test {
 protected:
  ExcerptVectors() : runtime(h.open()), store(chat_store()) {
    edit_preferences(runtime, [](Preferences& p) { p.enabled = p.semantic_model = true; });
  }
  void excerpt(int id, const std::string& companion, std::int64_t at) {
    ASSERT_TRUE(store.unguarded_connection()
                    ->exec(fmt::format("INSERT INTO memory_excerpts(id,companion_id,provider,conversation_id,speaker,text,"
                                       "at) VALUES({0},'{1}','{1}:conversation','c','user','excerpt {0}',{2})",
                                       id, companion, at))
                    .ok());
  }
  void run(const std::string& mode = "auto") {
    // Wraps the store so that each time the code asks for it is counted, whether it reads or
    // writes.
    UseChatStore use = [this](const std::function<Result<void>(Db&)>& work) {
      ++store_uses;
      return store.use([&](Db& db) { return work(db); });
    };
    // `get` holds the test until the coroutine has ended, so the rows and batches read afterwards
    // are final. The companion is fixed to `quon`.
    asio::co_spawn(async.executor(), embed_companion_excerpts(runtime, async, &page, use, "quon", mode), asio::use_future)
        .get();
  }
  std::string rows(const std::string& sql) {
    // The query has to name its column `x`. No rows give `<null>`, since group_concat over nothing
    // is NULL; several rows are joined, as in `1 | 3`.
    auto st = store.unguarded_connection()->prepare("SELECT group_concat(x,' | ') FROM (" + sql + ")");
    if (!st) return "<bad sql>";
    auto row = st->step();
    if (!row.ok() || !*row) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }
  std::string vectored() { return rows("SELECT id AS x FROM memory_excerpt_vectors ORDER BY id"); }

  StoreHome h;
  Runtime runtime;
  memory::ChatStore store;
  AsyncRuntime async{1, 1};
  Page page{runtime};
  int store_uses = 0;
};

TEST_F(ExcerptVectors, TheNewestSixtyFourOfTheCompanionGetVectorsInBatchesOfSixteen) {
  // Excerpt `i` is dated 1,000 + i, so the newest 64 of the 70 are ids 7 to 70, sent as 4 batches
  // of 16. The excerpt of `bo` is newer than all of them; had it been counted, the smallest id
  // would be 8.
  for (int i = 1; i <= 70; ++i) excerpt(i, "quon", 1'000 + i);
  excerpt(100, "bo", 5'000);
  run();
  EXPECT_EQ(page.batches, (std::vector<std::size_t>{16, 16, 16, 16}));
  EXPECT_EQ(rows("SELECT count(*) AS x FROM memory_excerpt_vectors"), "64");
  EXPECT_EQ(rows("SELECT min(id) AS x FROM memory_excerpt_vectors"), "7");
  EXPECT_EQ(rows("SELECT DISTINCT model AS x FROM memory_excerpt_vectors"), std::string(kVectorModel));
  EXPECT_EQ(rows("SELECT length(vector) AS x FROM memory_excerpt_vectors WHERE id=70"), "1536");
  // The next run takes the ones left over.
  run();
  // Ids 1 to 6 were left over, 70 less 64. The total of 70 below, not 71, shows that the excerpt
  // of `bo` is still passed over.
  EXPECT_EQ(page.batches.back(), 6u);
  EXPECT_EQ(rows("SELECT count(*) AS x FROM memory_excerpt_vectors"), "70");
}

// Every turn ends with this look for excerpts without vectors: after the first, it is the
// connection's kept statement.
TEST_F(ExcerptVectors, TheLookAfterATurnRunsTheKeptStatement) {
  excerpt(1, "quon", 1'000);
  run();
  ASSERT_EQ(page.batches, (std::vector<std::size_t>{1}));
  // Created after the first run, so the statement which that run prepared is not in its list.
  test::FreshStatements fresh(store.unguarded_connection()->handle());
  run();
  EXPECT_EQ(page.batches.size(), 1u);  // nothing left to embed
  EXPECT_EQ(fresh.texts(), std::vector<std::string>{});
}

TEST_F(ExcerptVectors, AVectorOfAnOlderModelIsReplaced) {
  excerpt(1, "quon", 1'000);
  excerpt(2, "quon", 1'001);
  // Both vectors are a single byte and differ in the model name alone. Row 1 is made again while
  // row 2 keeps its byte, so the model name decides and the stored bytes are not looked at.
  ASSERT_TRUE(store.unguarded_connection()->exec("INSERT INTO memory_excerpt_vectors(id,model,vector) VALUES(1,'old',x'00'),(2,'" +
                                                 std::string(kVectorModel) + "',x'00')")
                  .ok());
  run();
  EXPECT_EQ(page.batches, (std::vector<std::size_t>{1}));
  EXPECT_EQ(rows("SELECT id||':'||length(vector) AS x FROM memory_excerpt_vectors ORDER BY id"), "1:1536 | 2:1");
}

TEST_F(ExcerptVectors, WhatThePageGivesDecidesWhatIsStored) {
  // One refused vector costs just its own excerpt: with 0.95 for excerpt 2, excerpts 1 and 3 are
  // still stored. An error from the page costs the whole batch, even though vectors come with it.
  struct Case {
    const char* what;
    std::function<std::vector<double>(const std::string&)> answer;
    std::optional<std::string> error;
    std::string mode;
    std::string stored;
    std::size_t requests;
  } cases[] = {
      {"good vectors", nullptr, std::nullopt, "auto", "1 | 2 | 3", 1},
      {"the learning mode asks for approval", nullptr, std::nullopt, "approve", "1 | 2 | 3", 1},
      {"a length the page accepts but an excerpt does not",
       [](const std::string& t) { return scaled(t == "excerpt 2" ? 0.95 : 1.0); }, std::nullopt, "auto", "1 | 3", 1},
      {"the page's error", nullptr, "oom", "auto", "<null>", 1},
      {"learning off", nullptr, std::nullopt, "off", "<null>", 0},
  };
  for (const auto& c : cases) {
    // The cases share one store, so both tables are emptied. Vectors left from an earlier case
    // would leave nothing to embed in the next.
    ASSERT_TRUE(store.unguarded_connection()->exec("DELETE FROM memory_excerpt_vectors; DELETE FROM memory_excerpts").ok());
    for (int i = 1; i <= 3; ++i) excerpt(i, "quon", 1'000 + i);
    page.batches.clear();
    page.answer = c.answer;
    page.error = c.error;
    run(c.mode);
    EXPECT_EQ(vectored(), c.stored) << c.what;
    EXPECT_EQ(page.batches.size(), c.requests) << c.what;
  }
}

TEST_F(ExcerptVectors, WithoutTheSemanticModelNothingIsAsked) {
  excerpt(1, "quon", 1'000);
  // `enabled` stays on from the fixture, so the missing semantic model is the one reason left.
  edit_preferences(runtime, [](Preferences& p) { p.semantic_model = false; });
  run();
  EXPECT_TRUE(page.batches.empty());
  EXPECT_EQ(vectored(), "<null>");
}

// While no vector could be made, the look after each turn leaves the chat store alone; it
// looks again once vectors can be made.
TEST_F(ExcerptVectors, TheStoreIsAskedOnlyWhileVectorsCanBeMade) {
  struct Case {
    const char* what;
    std::function<void(Preferences&)> edit;
    int uses;
  } cases[] = {
      {"sharing off", [](Preferences& p) { p.enabled = false; }, 0},
      {"the semantic model off", [](Preferences& p) { p.semantic_model = false; }, 0},
      {"paused", [](Preferences& p) { p.paused = true; }, 0},
      {"both on", [](Preferences&) {}, 2},  // the look, then the batch stored
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.unguarded_connection()->exec("DELETE FROM memory_excerpt_vectors; DELETE FROM memory_excerpts").ok());
    excerpt(1, "quon", 1'000);
    // The three switches are set again before the case's own edit, so a case changes at most one
    // of them and nothing carries over from the case before.
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.semantic_model = true;
      p.paused = false;
      c.edit(p);
    });
    // The seeding above uses the unguarded connection and is not counted, but the previous case's
    // run was, so the count starts again here.
    store_uses = 0;
    run();
    EXPECT_EQ(store_uses, c.uses) << c.what;
  }
  EXPECT_EQ(vectored(), "1");
}

}  // namespace
}  // namespace qv::shared_memory::testing
