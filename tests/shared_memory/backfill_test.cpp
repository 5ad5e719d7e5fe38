// The vector backfill of a harness's memories, with the page's model played by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/shared_memory/backfill.h"
#include "app/shared_memory/vectors.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

namespace fs = std::filesystem;

// With the default argument the vector has length 1, as the backfill demands. Any other first
// value gives a squared length of first * first, which the bad-answer test uses.
std::vector<float> unit(float first = 1.0f) {
  std::vector<float> v(kVectorDimensions, 0.0f);
  v[0] = first;
  return v;
}

// Opens a store with two consenting harnesses and two projects, and offers helpers to insert
// memories and to play the embedding page. Tests insert rows, run the backfill and read which
// memories got a vector. Later calls of edit_preferences build on the policy set here.
class Backfill : public ::testing::Test {
 protected:
  Backfill() : runtime(h.open()) {
    // The folder has to exist before fs::canonical is called on it below, because that throws for
    // a missing path.
    fs::create_directories(root);
    std::ofstream(root / "a.jsonl") << "{}";
    // This file really exists, so a memory that names it is refused for lying outside the granted
    // folder and not for a path that cannot be resolved.
    std::ofstream(h.home.path() / "outside.jsonl") << "{}";
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.extraction = p.semantic_model = true;
      // Both harnesses may use both projects, but only "app" is the companion project. That
      // difference is what separates memories 10 and 11 in the first test.
      p.companion_project = "app";
      p.harnesses["claude"] = HarnessPermission{.enabled = true, .read_sessions = true, .import_history = true,
                                                .extract_memories = true, .contribute = true, .roots = {fs::canonical(root).string()}};
      p.harnesses["quonvelli"] = p.harnesses["claude"];
      p.projects = {{.id = "app", .root = "/w", .organization = "local", .harness_ids = {"claude", "quonvelli"}, .share_with = {}},
                    {.id = "lib", .root = "/l", .organization = "local", .harness_ids = {"claude", "quonvelli"}, .share_with = {}}};
    });
  }
  // One memory with one origin of `harness` at `source`.
  void memory(int id, std::string harness, std::string source, std::string text = "We deploy with Nomad.",
              std::string project = "app", std::string category = "semantic", std::string subject = "semantic:x",
              std::string role = "user") {
    // The values go into the SQL text unescaped, so no argument may contain a single quote. The id
    // also serves as the update time and within the turn id, which keeps the rows distinct.
    h.exec(fmt::format(
        "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
        "created_at,updated_at,version,active,indexed_at) VALUES({0},'{1}','{4}','local','s','{2}','{5}','{3}','{6}',1,{0},"
        "1,1,{8});"
        "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,role) VALUES({0},"
        "'{1}','{2}','s','t{0}','f','r','{7}')",
        id, harness, source, text, project, category, subject, role, kNow));
  }
  // Lists the ids in ascending order, such as "1,2,10". With no vectors at all group_concat gives
  // NULL, which one_text shows as "<null>".
  std::string vectored() { return h.one_text("SELECT group_concat(memory_id) FROM (SELECT memory_id FROM shared_vectors ORDER BY memory_id)"); }
  // Answers each text with one valid vector and, when asked, records how many texts came in each
  // call. The embedder keeps only the pointer, so the caller's vector must outlive it.
  Embedder page(std::vector<std::size_t>* batches = nullptr) {
    return [batches](const std::vector<std::string>& texts) -> Result<EmbeddingVectors> {
      if (batches) batches->push_back(texts.size());
      return EmbeddingVectors(texts.size(), unit());
    };
  }

  // Members are initialized in this order whatever the constructor lists: the root and the runtime
  // are both made from the store home, so h has to come first.
  StoreHome h;
  fs::path root = h.home.path() / "transcripts";
  Runtime runtime;
};

TEST_F(Backfill, OnlyConsentedMemoriesGetVectors) {
  memory(1, "claude", "live:chat");                                      // live: always
  memory(2, "claude", (root / "a.jsonl").string());                      // under a granted root
  memory(3, "claude", (h.home.path() / "outside.jsonl").string());       // outside every root
  memory(4, "claude", (root / "missing.jsonl").string());                // cannot be resolved
  memory(5, "claude", "live:chat", "password: hunter2");                 // must not be remembered
  memory(6, "claude", "live:chat", "x", "app", "context");               // context is never embedded
  memory(7, "claude", "live:chat", "x", "app", "semantic", "conversation:abc");  // facts are off
  memory(8, "claude", "live:chat", "x", "other");                        // no such project grant
  memory(9, "claude", "live:chat", "x", "app", "semantic", "semantic:x", "assistant");
  memory(10, "quonvelli", "live:own", "x", "app");
  memory(11, "quonvelli", "live:own", "x", "lib");                       // not the companion project
  // The 0 is the consent revision the caller expects. It has to equal the store's current one, or
  // the run is refused with kConsentMoved.
  ASSERT_TRUE(backfill_shared_vectors(runtime, "claude", 0, page()).ok());
  ASSERT_TRUE(backfill_shared_vectors(runtime, "quonvelli", 0, page()).ok());
  EXPECT_EQ(vectored(), "1,2,10");

  edit_preferences(runtime, [](Preferences& p) {
    p.harnesses["claude"].import_history = false;
    p.conversation_facts = true;
  });
  // Removes the earlier vectors so that the second run judges each memory again under the changed
  // policy. Memory 2 drops out and memory 7 comes in.
  h.exec("DELETE FROM shared_vectors");
  ASSERT_TRUE(backfill_shared_vectors(runtime, "claude", 0, page()).ok());
  EXPECT_EQ(vectored(), "1,7");  // a transcript now needs the history grant; facts are on
}

TEST_F(Backfill, BatchesOfThirtyTwoAndAConsentChangeCancelsTheRest) {
  for (int i = 1; i <= 40; ++i) memory(i, "claude", "live:chat");
  std::vector<std::size_t> batches;
  ASSERT_TRUE(backfill_shared_vectors(runtime, "claude", 0, page(&batches)).ok());
  EXPECT_EQ(batches, (std::vector<std::size_t>{32, 8}));
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_vectors"), "40");

  h.exec("DELETE FROM shared_vectors");
  int calls = 0;
  auto saving_meanwhile = [&](const std::vector<std::string>& texts) -> Result<EmbeddingVectors> {
    // The revision moves while the page is working on the second batch. Consent is checked again
    // before storing, so the 8 vectors of that batch are thrown away while the 32 stored before
    // remain.
    if (++calls == 2) {
      EXPECT_TRUE(runtime.with_store([](SharedStore& s) { ++s.revision; return ok(); }).ok());
    }
    return EmbeddingVectors(texts.size(), unit());
  };
  auto r = backfill_shared_vectors(runtime, "claude", 0, saving_meanwhile);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kConsentMoved);
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_vectors"), "32");  // the first batch stays
}

TEST_F(Backfill, APageThatFailsOrAnswersBadlyStoresNothing) {
  memory(1, "claude", "live:chat");
  // One memory is waiting, so exactly one vector is expected. Two vectors have the wrong count,
  // and a first value of sqrt(0.95) gives a squared length of 0.95, too far from 1 to be accepted.
  // The page's own error text is replaced by a general one.
  struct Case {
    const char* what;
    Embedder embed;
    std::string error;
  } cases[] = {
      {"unavailable", [](const auto&) -> Result<EmbeddingVectors> { return fail("The local semantic model is busy."); },
       "Local semantic embedding is unavailable; lexical memory remains available."},
      {"one too many", [](const auto&) -> Result<EmbeddingVectors> { return EmbeddingVectors(2, unit()); },
       "Local embedding output has an invalid shape or normalization."},
      {"squared length 0.95", [](const auto&) -> Result<EmbeddingVectors> { return EmbeddingVectors(1, unit(std::sqrt(0.95f))); },
       "Local embedding output has an invalid shape or normalization."},
  };
  // The same memory serves every case: a failed run stores nothing, so it is still waiting for its
  // vector in the next one.
  for (const auto& c : cases) {
    auto r = backfill_shared_vectors(runtime, "claude", 0, c.embed);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(vectored(), "<null>") << c.what;
  }
}

TEST_F(Backfill, ConsentDecidesBeforeAnythingIsRead) {
  memory(1, "claude", "live:chat");
  // The store is still at revision 0, so expecting 7 is refused even though the harness has every
  // grant.
  EXPECT_EQ(backfill_shared_vectors(runtime, "claude", 7, page()).error().message, kConsentMoved);
  EXPECT_EQ(backfill_shared_vectors(runtime, "pi", 0, page()).error().message,
            "This harness has no shared memory consent.");
  edit_preferences(runtime, [](Preferences& p) { p.paused = true; });
  EXPECT_EQ(backfill_shared_vectors(runtime, "claude", 0, page()).error().message,
            "Shared memory collection is disabled for this operation.");
  // The pause from the step before is still in force, yet the run now succeeds. The semantic model
  // switch is thus looked at first: with it off there is nothing to do, and the page is never
  // called.
  edit_preferences(runtime, [](Preferences& p) { p.semantic_model = false; });
  std::vector<std::size_t> batches;
  EXPECT_TRUE(backfill_shared_vectors(runtime, "claude", 0, page(&batches)).ok());
  EXPECT_TRUE(batches.empty());
}

TEST(SharedMemoryConsent, HarnessConsentNeedsEveryGrantTheWorkUses) {
  Preferences p;
  p.enabled = p.extraction = true;
  p.harnesses["claude"] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                            .contribute = true, .roots = {"/t"}};
  // The two flags say whether the work is background sync and whether it imports history. With
  // neither, the basic grants suffice, and the answer is the list of folders the harness may read.
  EXPECT_EQ(*require_harness_consent(p, "claude", false, false), std::vector<std::string>{"/t"});
  EXPECT_FALSE(require_harness_consent(p, "claude", true, false).ok());   // background sync is off
  EXPECT_FALSE(require_harness_consent(p, "claude", false, true).ok());   // no history grant
  p.background_sync = true;
  p.harnesses["claude"].import_history = true;
  EXPECT_TRUE(require_harness_consent(p, "claude", true, true).ok());
  // Every other grant is still present, so this shows that the missing contribute grant is enough
  // to refuse even the plainest work.
  p.harnesses["claude"].contribute = false;
  EXPECT_EQ(require_harness_consent(p, "claude", false, false).error().message,
            "Shared memory collection is disabled for this operation.");
  EXPECT_TRUE(ensure_consent_revision(3, 3).ok());
  EXPECT_EQ(ensure_consent_revision(3, 4).error().message, kConsentMoved);
}

}  // namespace
}  // namespace qv::shared_memory::testing
