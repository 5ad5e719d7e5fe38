// Syncs of many statements with vectors and excerpts, revised and re-read, leave exactly the
// store the straight walk over every candidate left: the digest below was taken from it, so
// an indexed upsert that picks another match (an order, a version, an origin) fails here.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "app/shared_memory/source_sync.h"
#include "app/shared_memory/vectors.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

constexpr std::int64_t kNowS = static_cast<std::int64_t>(kNow / 1000);

const char* const kThings[] = {"cache", "deploy", "database port", "build image", "queue", "Orders service", "Billing"};
const char* const kValues[] = {"5432", "warm", "blue", "Friday", "nightly", "Redis", "Postgres", "green"};
const char* const kPurposes[] = {"the orders", "caching", "the reports", "search", "the nightly build"};

// A statement of one of the kinds the extractor keeps, from a small vocabulary, so that many
// share a subject, a normalized text or a structure.
std::string statement(std::mt19937_64& rng) {
  const std::string thing = kThings[rng() % 7], value = kValues[rng() % 8], purpose = kPurposes[rng() % 5];
  switch (rng() % 6) {
    case 0: return fmt::format("Decision: the {} is {}.", thing, value);
    case 1: return fmt::format("Decision: The {} IS {}!", thing, value);
    case 2: return fmt::format("The project uses {} for {}.", value, purpose);
    case 3: return fmt::format("Decision: {} stores data in {}.", thing, value);
    case 4: return fmt::format("PREFERENCE: {} over {} always", value, thing);
    default: return fmt::format("Next step: rerun the {} {}", thing, value);
  }
}

// The page's model, played: texts whose first four words agree get vectors near each other.
std::vector<float> vector_for(const std::string& text) {
  std::string head;
  for (const auto& w : normalized_words(text, 4)) head += w + ' ';
  auto seeded = [](const std::string& s) { return std::mt19937_64(std::stoull(sha256_hex(s).substr(0, 15), nullptr, 16)); };
  auto base = seeded(head), noise = seeded(text);
  // From the raw generator only: library distributions differ between standard libraries.
  auto unit = [](std::mt19937_64& rng) { return static_cast<float>(static_cast<double>(rng() % 2001) / 1000.0 - 1.0); };
  std::vector<float> v(kVectorDimensions);
  double norm = 0;
  for (float& x : v) {
    x = unit(base) + 0.3f * unit(noise);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Syncs `sources` sources of `revisions` revisions each, every revision adding `added` turns,
// editing every seventh and dropping one; the store's digest after them.
struct Digest {
  std::string sha;
  int versioned = 0;      // memories past their first version
  int merged = 0;         // memories of more than one origin
};

Digest digest_after_syncs(int sources, int revisions, int added) {
  StoreHome h;
  test::TempDir project_dir;
  const std::string project = std::filesystem::canonical(project_dir.path()).string();
  Runtime runtime = h.open();
  edit_preferences(runtime, [&](Preferences& p) {
    p.enabled = p.extraction = p.transcript_context = p.semantic_model = true;
    p.retention_days = 30;
    p.projects = {{"proj", project, "local", {"claude"}, {}}};
  });
  const Embedder embed = [](const std::vector<std::string>& texts) -> Result<EmbeddingVectors> {
    EmbeddingVectors out;
    for (const auto& t : texts) out.push_back(vector_for(t));
    return out;
  };
  std::mt19937_64 rng(4242);
  for (int source = 0; source < sources; ++source) {
    std::vector<SourceTurn> turns;
    for (int revision = 0; revision < revisions; ++revision) {
      for (int i = 0; i < added; ++i) {
        const std::int64_t at = kNowS - static_cast<std::int64_t>(rng() % (20 * 24)) * 3'600;
        std::string text = statement(rng);
        if (rng() % 3 == 0) text += "\n" + statement(rng);
        turns.push_back({fmt::format("u{}-{}", revision, i), rng() % 4 == 0 ? "assistant" : "user", text, at});
      }
      for (std::size_t i = 0; i < turns.size(); i += 7) turns[i].text = statement(rng);
      if (revision > 0) turns.erase(turns.begin() + static_cast<long>(rng() % turns.size()));
      const SourceRevision rev{"claude", fmt::format("s{}", source),
                               source == 1 ? std::string("live:s1") : fmt::format("/t/{}.jsonl", source), project,
                               fmt::format("r{}", revision), turns, true};
      auto synced = sync_source_revision(runtime, rev, 0, embed);
      EXPECT_TRUE(synced.ok()) << synced.error().message;
      if (!synced) return {};
    }
  }
  auto all = [&](const std::string& sql) {
    return h.one_text("SELECT coalesce(group_concat(x,'\n'),'') FROM (" + sql + ")");
  };
  const std::string store =
      all("SELECT id||'|'||category||'|'||text||'|'||subject||'|'||version||'|'||active||'|'||coalesce(supersedes,'')||"
          "'|'||created_at||'|'||updated_at||'|'||source_at||'|'||coalesce(expires_at,'')||'|'||source_seq||'|'||"
          "source_turn_id AS x FROM shared_memories ORDER BY id") +
      "\n--\n" +
      all("SELECT memory_id||'|'||harness_id||'|'||source||'|'||turn_id||'|'||fingerprint||'|'||revision||'|'||"
          "source_at||'|'||source_seq||'|'||role AS x FROM shared_origins ORDER BY memory_id,harness_id,source,turn_id") +
      "\n--\n" + all("SELECT memory_id||'|'||hex(vector) AS x FROM shared_vectors ORDER BY memory_id") + "\n--\n" +
      all("SELECT source||'|'||turn_id||'|'||fingerprint||'|'||source_seq AS x FROM shared_turns ORDER BY source,turn_id");
  return {sha256_hex(store), std::stoi(h.one_text("SELECT count(*) FROM shared_memories WHERE version>1")),
          std::stoi(h.one_text("SELECT count(*) FROM (SELECT memory_id FROM shared_origins GROUP BY memory_id "
                               "HAVING count(*)>1)"))};
}

TEST(SyncDigest, TheIndexedUpsertStoresExactlyWhatTheStraightWalkStored) {
  const Digest d = digest_after_syncs(3, 4, 40);
  EXPECT_GT(d.versioned, 10);
  EXPECT_GT(d.merged, 10);
  EXPECT_EQ(d.sha, "2c07cf14686cb502a912ca8e5915a8cbba967c76f48bdf528d6da3b7eb3c761a");
}

// Revisions of hundreds of new turns are written in several batches, each in a turn of the
// store lock of its own: the store they leave is the one a single write left.
TEST(SyncDigest, ALargeImportWrittenInBatchesStoresWhatOneWriteStored) {
  const Digest d = digest_after_syncs(2, 2, 450);
  EXPECT_GT(d.versioned, 100);
  EXPECT_GT(d.merged, 100);
  EXPECT_EQ(d.sha, "daba4d8d5460224b256b7cca2b26f02c94e7b92c7d34a9015a0a77153b65d154");
}

}  // namespace
}  // namespace qv::shared_memory::testing
