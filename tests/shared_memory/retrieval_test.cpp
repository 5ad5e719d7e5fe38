// Retrieval into turns over a real store: the gate, the items, the subject winners, the
// sharing rules, the per-session cap, the budget and the touch.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/vectors.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/recording_sink.h"

namespace qv::shared_memory {
namespace {

using testing::edit_preferences;
using testing::kNow;
using testing::StoreHome;

constexpr std::int64_t kHour = 3'600'000;

struct Memory {
  int id;
  std::string text;
  std::string category = "semantic";
  std::string subject;  // empty: one of its own
  std::string harness = "quonvelli";
  std::string role = "user";
  std::string session = "s1";
  std::int64_t source_at = kNow - kHour;
  std::int64_t used_at = kNow - 25 * kHour;
  std::string project = "p";
};

struct Retrieve : ::testing::Test {
  StoreHome h;
  Runtime runtime = h.open();
  std::string root = h.folder("work");

  void SetUp() override {
    h.folder("work/other/x");
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.injection = p.transcript_context = true;
      p.retention_days = 30;
      for (const char* id : {"quonvelli", "codex"})
        p.harnesses[id] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                            .contribute = true, .query = true};
      p.projects.push_back(ProjectPermission{.id = "p", .root = root, .organization = "local",
                                             .harness_ids = {"quonvelli", "codex"}});
      p.projects.push_back(ProjectPermission{.id = "q", .root = root + "/other", .organization = "local",
                                             .harness_ids = {"quonvelli", "codex"}});
      p.companion_project = "p";
    });
  }
  void add(const std::vector<Memory>& memories) {
    std::string sql;
    for (const auto& m : memories)
      sql += fmt::format(
          "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
          "created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at,used_at,source_seq) VALUES "
          "({0},'{1}','{9}','local','{2}','live:{2}','{3}','{4}','{5}',{6},{6},NULL,1,NULL,1,{6},{6},{7},{0});"
          "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,role,source_at,"
          "source_seq) VALUES ({0},'{1}','live:{2}','{2}','t{0}','f','r','{8}',{6},{0});",
          m.id, m.harness, m.session, m.category, m.text, m.subject.empty() ? fmt::format("semantic:{}", m.id) : m.subject,
          m.source_at, m.used_at, m.role, m.project);
    h.exec(sql);
  }
  std::string recall(std::string_view prompt, std::size_t budget = 8'000, std::string folder = {},
                     std::string harness = "quonvelli") {
    auto found = retrieve_shared_memories(runtime, harness, folder.empty() ? root : folder, prompt, std::nullopt, budget);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? *found : "<failed>";
  }
  static std::vector<int> ids(const std::string& text) {
    std::vector<int> out;
    if (text.empty()) return out;
    const Json doc = Json::parse(text);
    for (const auto& m : doc["memories"]) out.push_back(m["id"]);
    return out;
  }
};

TEST_F(Retrieve, NothingIsOfferedOutsideTheGate) {
  add({{.id = 1, .text = "The deploy uses blue green slots"}});
  ASSERT_EQ(ids(recall("deploy slots")), (std::vector<int>{1}));
  const struct {
    const char* what;
    std::string prompt;
    std::size_t budget;
    std::string folder;
  } cases[] = {
      {"a budget of 63", "deploy slots", 63, ""},
      {"a prompt of spaces", "    ", 8'000, ""},
      {"a prompt not to be remembered", "don't remember this: deploy slots", 8'000, ""},
      {"stop words only", "what is the", 8'000, ""},
      {"a folder of another project than the companion's", "deploy slots", 8'000, root + "/other/x"},
      {"a folder of no project", "deploy slots", 8'000, "/nowhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(recall(c.prompt, c.budget, c.folder), "") << c.what;
  edit_preferences(runtime, [](Preferences& p) { p.injection = false; });
  EXPECT_EQ(recall("deploy slots"), "");
}

TEST_F(Retrieve, AnItemSaysWhereItCameFromAndItsUseIsNoted) {
  add({{.id = 1, .text = "The deploy uses blue green slots", .used_at = kNow - 25 * kHour},
       {.id = 2, .text = "Deploy previews run per branch", .session = "s2", .used_at = kNow - kHour}});
  const std::string text = recall("How do we deploy?");
  auto found = ids(text);
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found, (std::vector<int>{1, 2}));
  const OrderedJson doc = OrderedJson::parse(text);
  const auto& first = doc["memories"][0]["id"] == 1 ? doc["memories"][0] : doc["memories"][1];
  EXPECT_EQ(first.dump(),
            fmt::format(R"({{"id":1,"kind":"memory","category":"semantic","text":"The deploy uses blue green slots",)"
                        R"("projectId":"p","harnessId":"quonvelli","version":1,"sessionId":"s1","turnId":"t1",)"
                        R"("sourceTimestamp":{},"occurredAt":"2027-01-15","authority":"user","speaker":""}})",
                        kNow - kHour));
  EXPECT_EQ(h.one_text("SELECT used_at FROM shared_memories WHERE id=1"), std::to_string(kNow));
  EXPECT_EQ(h.one_text("SELECT used_at FROM shared_memories WHERE id=2"), std::to_string(kNow - kHour));
}

TEST_F(Retrieve, RolesDecideWhatAnOriginMayVouchFor) {
  add({{.id = 1, .text = "Deploy is manual", .role = "assistant", .session = "a"},
       {.id = 2, .text = "We talked about the deploy window", .category = "context", .role = "assistant", .session = "b"},
       {.id = 3, .text = "Alice owns the deploy checklist", .category = "context", .role = "Alice", .session = "c"}});
  const std::string text = recall("deploy");
  EXPECT_EQ(ids(text), (std::vector<int>{3, 2}));
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["memories"][0]["speaker"], "Alice");
  EXPECT_EQ(doc["memories"][0]["authority"], "transcript");
  EXPECT_EQ(doc["memories"][1]["speaker"], "");
  edit_preferences(runtime, [](Preferences& p) { p.transcript_context = false; });
  EXPECT_EQ(recall("deploy"), "");
}

TEST_F(Retrieve, OnlyTheNewestOfASubjectMayBeOffered) {
  add({{.id = 1, .text = "Cache size limit is 2 GB", .subject = "semantic:cache", .source_at = kNow - 5 * kHour},
       {.id = 2, .text = "Limit raised", .subject = "semantic:cache", .session = "s2", .source_at = kNow - kHour},
       {.id = 3, .text = "Builds are slow", .subject = "semantic:slow", .session = "s3"}});
  // The newer memory of the subject matches through its subject and wins.
  EXPECT_EQ(ids(recall("cache size")), (std::vector<int>{2}));
  h.exec("UPDATE shared_memories SET subject='semantic:other' WHERE id=2; UPDATE shared_memories SET "
         "subject='semantic:slow' WHERE id=1");
  // Now memory 1 shares its subject with the newer memory 3, which matches through it alone.
  EXPECT_EQ(ids(recall("cache size")), (std::vector<int>{3}));
}

TEST_F(Retrieve, AnotherHarnessIsHeardOnlyWhenBothShare) {
  add({{.id = 1, .text = "The parser is generated", .harness = "codex"}});
  EXPECT_EQ(ids(recall("parser")), (std::vector<int>{}));
  edit_preferences(runtime, [](Preferences& p) {
    p.sharing = true;
    p.harnesses["quonvelli"].share = true;
  });
  EXPECT_EQ(ids(recall("parser")), (std::vector<int>{}));
  edit_preferences(runtime, [](Preferences& p) { p.harnesses["codex"].share = true; });
  EXPECT_EQ(ids(recall("parser")), (std::vector<int>{1}));
  // The harness itself needs no sharing for its own memories.
  edit_preferences(runtime, [](Preferences& p) { p.sharing = false; });
  EXPECT_EQ(ids(recall("parser", 8'000, root, "codex")), (std::vector<int>{1}));
}

TEST_F(Retrieve, ASessionGivesAtMostThreeItemsAndTwelveInAll) {
  std::vector<Memory> memories;
  for (int i = 1; i <= 4; ++i)
    memories.push_back({.id = i, .text = fmt::format("Release note {} mentions the tag{}", i, i), .session = "one"});
  for (int i = 5; i <= 17; ++i)
    memories.push_back({.id = i, .text = fmt::format("Release note {} mentions a tag{}", i, i), .session = fmt::format("s{}", i)});
  add(memories);
  const auto found = ids(recall("release note"));
  EXPECT_EQ(found.size(), 12u);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](int id) { return id <= 4; }), 3);
}

TEST_F(Retrieve, AnItemPastTheBudgetIsLeftOutAndALaterOneStillFits) {
  add({{.id = 1, .text = "Deploy " + std::string(600, 'x'), .source_at = kNow - kHour},
       {.id = 2, .text = "Deploy small", .session = "s2", .source_at = kNow - 2 * kHour}});
  ASSERT_EQ(ids(recall("deploy")), (std::vector<int>{1, 2}));
  EXPECT_EQ(ids(recall("deploy", 500)), (std::vector<int>{2}));
}


TEST_F(Retrieve, AFailedRecallLeavesAFixedSentenceInTheAuditAndGivesNothing) {
  add({{.id = 1, .text = "The deploy uses blue green slots"}});
  h.exec("DROP TABLE shared_fts");
  EXPECT_EQ(run_recall_job(runtime, nullptr, "quonvelli", root, "deploy slots", 8'000, false, runtime.generation()), "");
  EXPECT_EQ(h.one_text("SELECT harness_id||' '||operation||' '||status||' '||detail FROM shared_audit"),
            "quonvelli retrieve error Local shared memory operation failed; the agent continues without memory.");
}

// With one blocking thread, an embedding the settings page leaves unanswered for minutes
// must not stop a recall: the wait is a timer, not a thread held. The recall's own query
// embedding goes unanswered too, so it falls back to full text after its wait.
TEST_F(Retrieve, RecallsRunWhileAnEmbeddingWaitsForTheSettingsPage) {
  using namespace std::chrono_literals;
  edit_preferences(runtime, [](Preferences& p) { p.semantic_model = true; });
  add({{.id = 1, .text = "Deploy slots rotate every Friday"}});
  AsyncRuntime async(2, 1);
  test::RecordingSink sink;
  std::vector<std::string> texts{"a long wait"};
  auto waiting =
      asio::co_spawn(async.executor(), runtime_embed(runtime, &sink, async, std::move(texts), 120s), asio::use_future);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       runtime.waiting_requests() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runtime.waiting_requests(), 1u);

  auto recalled = asio::co_spawn(
      async.executor(),
      shared_memory_recall_context(runtime, async, &sink, "quonvelli", root, "When do deploy slots rotate?", 6'000),
      asio::use_future);
  ASSERT_EQ(recalled.wait_for(60s), std::future_status::ready) << "the recall waited for the embedding's thread";
  EXPECT_EQ(ids(recalled.get()), std::vector<int>{1});
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  // The page answers the first request at last, and its requester gets the vector.
  std::string id;
  {
    std::lock_guard lock(sink.mu);
    for (const auto& [name, payload] : sink.events)
      if (name == "settings:shared-memory-embed" && payload["texts"] == Json::array({"a long wait"})) id = payload["id"];
  }
  ASSERT_FALSE(id.empty());
  answer_embedding(runtime, id, {std::vector<double>(kVectorDimensions, 1.0 / std::sqrt(double(kVectorDimensions)))},
                   std::nullopt);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto vectors = waiting.get();
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  EXPECT_EQ(vectors->size(), 1u);
  EXPECT_EQ(runtime.waiting_requests(), 0u);
}

}  // namespace
}  // namespace qv::shared_memory
