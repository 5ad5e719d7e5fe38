// Recall over a seeded store of a few thousand memories gives, prompt after prompt, exactly
// the documents the straight retrieval gave: the digest below was taken from it, so a faster
// form that changes a single byte of any answer (an order, a score tie, a touch) fails here.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/vectors.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory {
namespace {

using testing::edit_preferences;
using testing::kNow;
using testing::StoreHome;

constexpr std::int64_t kHour = 3'600'000;
constexpr int kVocabulary = 400;

// Word r of the vocabulary; every seventh is a name, and a few carry plural or verb endings.
std::string word(int r) {
  static const char* const kEndings[] = {"", "", "", "s", "ing", "ed", "ies"};
  std::string w;
  for (int n = r + 26 * 3; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
  w += kEndings[r % 7];
  if (r % 7 == 3) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Skewed towards the first words, from the raw generator only (no library distributions).
int skewed(std::mt19937_64& rng) { return static_cast<int>(rng() % (rng() % kVocabulary + 1)); }

std::vector<float> vector_of(std::mt19937_64& rng) {
  std::vector<float> v(kVectorDimensions);
  double norm = 0;
  for (float& x : v) {
    x = static_cast<float>(static_cast<double>(rng() % 2001) / 1000.0 - 1.0);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::string text_of(std::mt19937_64& rng, int words) {
  std::string t;
  for (int w = 0; w < words; ++w) t += (w ? " " : "") + word(skewed(rng));
  if (rng() % 5 == 0) t += ". Then " + word(skewed(rng)) + " again on 2027-01-1" + std::to_string(rng() % 10) + ".";
  return t;
}

void seed(StoreHome& h) {
  std::mt19937_64 rng(314159);
  auto db = Db::open(h.store_file());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("BEGIN").ok());
  auto memory = db->prepare(
      "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
      "created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at,used_at,source_seq) "
      "VALUES(?1,?2,?3,'local',?4,?5,?6,?7,?8,?9,?9,?10,?11,NULL,1,?9,?9,?12,?13)");
  auto origin = db->prepare(
      "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,role,source_at,"
      "source_seq) VALUES(?1,?2,?3,?4,?5,'f','r',?6,?7,?8)");
  auto vector = db->prepare("INSERT INTO shared_vectors(memory_id,vector) VALUES(?1,?2)");
  ASSERT_TRUE(memory.ok() && origin.ok() && vector.ok());
  static const char* const kCategories[] = {"semantic", "procedural", "episodic", "working", "context", "context"};
  static const char* const kRoles[] = {"user", "user", "user", "assistant", "Alice"};
  for (int id = 1; id <= 3'000; ++id) {
    const std::string harness = id % 3 == 0 ? "codex" : "quonvelli";
    const std::string project = id % 5 == 0 ? "q" : "p";
    const std::string session = fmt::format("s{}", rng() % 40);
    const std::string source = "live:" + session;
    const std::string category = kCategories[rng() % 6];
    const std::string subject =
        rng() % 9 == 0 ? fmt::format("conversation:{}", id % 50) : fmt::format("{}:{}", category, id % 700);
    const std::int64_t at = static_cast<std::int64_t>(kNow) - static_cast<std::int64_t>(rng() % (24 * 40)) * kHour;
    const std::int64_t seq = static_cast<std::int64_t>(rng() % 60) * 513 + static_cast<std::int64_t>(rng() % 4);
    memory->bind_all(id, harness, project, session, source, category, text_of(rng, 4 + static_cast<int>(rng() % 14)),
                     subject, at);
    if (rng() % 6 == 0) memory->bind(10, at + static_cast<std::int64_t>(rng() % 50) * 24 * kHour);
    else memory->bind(10, std::nullopt);
    memory->bind(11, static_cast<std::int64_t>(1 + rng() % 3));
    memory->bind(12, static_cast<std::int64_t>(kNow) - static_cast<std::int64_t>(rng() % 60) * 24 * kHour);
    memory->bind(13, seq);
    const std::string role = category == "context" ? kRoles[rng() % 5] : (rng() % 8 == 0 ? "assistant" : "user");
    origin->bind_all(id, harness, source, session, fmt::format("t{}", id), role, at, seq);
    ASSERT_TRUE(memory->run().ok()) << id;
    ASSERT_TRUE(origin->run().ok()) << id;
    memory->reset();
    origin->reset();
    if (rng() % 3 != 0) {
      vector->bind(1, id).bind(2, vector_blob(vector_of(rng)));
      ASSERT_TRUE(vector->run().ok());
      vector->reset();
    }
  }
  ASSERT_TRUE(db->exec("COMMIT").ok());
}

TEST(RecallDigest, TheFasterRecallAnswersExactlyAsTheStraightOne) {
  StoreHome h;
  seed(h);
  Runtime runtime = h.open();
  const std::string root = h.folder("work");
  edit_preferences(runtime, [&](Preferences& p) {
    p.enabled = p.injection = p.transcript_context = p.conversation_facts = p.semantic_model = p.sharing = true;
    p.retention_days = 30;
    for (const char* id : {"quonvelli", "codex"})
      p.harnesses[id] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                          .contribute = true, .query = true, .share = true};
    p.projects.push_back(ProjectPermission{.id = "p", .root = root, .organization = "local",
                                           .harness_ids = {"quonvelli", "codex"}, .share_with = {}});
    p.projects.push_back(ProjectPermission{.id = "q", .root = root + "/other", .organization = "local",
                                           .harness_ids = {"quonvelli", "codex"}, .share_with = {"p"}});
    p.companion_project = "p";
  });
  std::mt19937_64 rng(2718);
  std::string answers;
  for (int i = 0; i < 48; ++i) {
    std::string prompt = i % 4 == 0 ? "What did I decide about" : "How do we";
    for (int w = 0, n = 2 + static_cast<int>(rng() % 6); w < n; ++w) prompt += " " + word(skewed(rng));
    if (i % 6 == 1) prompt += " in January 2027";
    if (i % 6 == 2) prompt += " on 2027-01-14";
    std::optional<std::vector<float>> query;
    if (i % 2 == 1) query = vector_of(rng);
    const std::size_t budget = i % 5 == 0 ? 1'500 : 8'000;
    auto found = retrieve_shared_memories(runtime, i % 7 == 6 ? "codex" : "quonvelli", root, prompt, query, budget);
    ASSERT_TRUE(found.ok()) << found.error().message;
    answers += prompt + "\n" + *found + "\n";
  }
  EXPECT_GT(answers.size(), 48u * 2'000u);  // the prompts found plenty
#ifdef NDEBUG
  constexpr std::string_view kDigest = "77311e8eff6e2e448cee5fad2fefc75212f9b5caf452dbfa4f4f199842c70407";
#else
  // An unoptimised build rounds a few scores differently in the last place, which settles
  // some ties the other way; its digest was taken from the same code built that way.
  constexpr std::string_view kDigest = "0506d6bb69b0b74bd76d3f833891d65048a9093d82f1aa94fac650881c26ff84";
#endif
  EXPECT_EQ(sha256_hex(answers), kDigest) << answers.substr(0, 4'000);
}

// More memories with a vector than a recall reads, all updated at the same moment: the ten
// thousand it reads break that tie by project, then id, as they always did. The memories past
// the cut are the newest by their origins and would be offered first if a recall read them.
TEST(RecallDigest, TheTenThousandNewestWithAVectorBreakTheirTiesByProjectThenId) {
  StoreHome h;
  std::mt19937_64 rng(99);
  const std::vector<float> query = vector_of(rng);
  {
    auto db = Db::open(h.store_file());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("BEGIN").ok());
    auto memory = db->prepare(
        "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
        "created_at,updated_at,version,active,source_at,indexed_at,used_at,source_seq) "
        "VALUES(?1,'quonvelli',?2,'local',?3,?4,'semantic',?5,?6,?7,?7,1,1,?8,?7,?7,0)");
    auto origin = db->prepare(
        "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,role,source_at,"
        "source_seq) VALUES(?1,'quonvelli',?2,?3,?4,'f','r','user',?5,0)");
    auto vector = db->prepare("INSERT INTO shared_vectors(memory_id,vector) VALUES(?1,?2)");
    ASSERT_TRUE(memory.ok() && origin.ok() && vector.ok());
    const auto blob = vector_blob(query);
    const std::int64_t updated = static_cast<std::int64_t>(kNow) - 48 * kHour;
    auto add = [&](std::int64_t id, const std::string& project) {
      const std::string session = fmt::format("s{}", id), source = "live:" + session;
      const std::int64_t at = updated + id * 1'000;
      memory->bind_all(id, project, session, source, fmt::format("entry k{:05d} kept", id), fmt::format("semantic:{}", id),
                       updated, at);
      origin->bind_all(id, source, session, fmt::format("t{}", id), at);
      vector->bind(1, id).bind(2, std::span<const std::uint8_t>(blob));
      ASSERT_TRUE(memory->run().ok() && origin->run().ok() && vector->run().ok()) << id;
      memory->reset();
      origin->reset();
      vector->reset();
    };
    // Inserted out of id order, so the file's order is not the tie's.
    for (std::int64_t id = 10'040; id >= 1; --id) add(id, "p");
    for (std::int64_t id = 20'001; id <= 20'005; ++id) add(id, "q");
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }
  Runtime runtime = h.open();
  const std::string root = h.folder("work");
  edit_preferences(runtime, [&](Preferences& p) {
    p.enabled = p.injection = p.semantic_model = p.sharing = true;
    p.retention_days = 30;
    p.harnesses["quonvelli"] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                                 .contribute = true, .query = true, .share = true};
    p.projects.push_back(ProjectPermission{.id = "p", .root = root, .organization = "local",
                                           .harness_ids = {"quonvelli"}, .share_with = {}});
    p.projects.push_back(ProjectPermission{.id = "q", .root = root + "/other", .organization = "local",
                                           .harness_ids = {"quonvelli"}, .share_with = {"p"}});
    p.companion_project = "p";
  });
  auto offered = [&] {
    auto found = retrieve_shared_memories(runtime, "quonvelli", root, "How do we zebra", query, 8'000);
    EXPECT_TRUE(found.ok()) << found.error().message;
    std::vector<std::int64_t> ids;
    if (!found.ok()) return ids;
    const Json doc = Json::parse(*found);
    for (const auto& m : doc["memories"]) ids.push_back(m["id"].get<std::int64_t>());
    return ids;
  };
  std::vector<std::int64_t> expected;
  for (std::int64_t id = 10'000; id > 9'980; --id) expected.push_back(id);
  // Two projects in scope, then the requesting one alone.
  const auto shared = offered();
  ASSERT_GE(shared.size(), 10u);
  EXPECT_EQ(shared, std::vector<std::int64_t>(expected.begin(), expected.begin() + static_cast<long>(shared.size())));
  edit_preferences(runtime, [](Preferences& p) { p.sharing = false; });
  const auto alone = offered();
  ASSERT_GE(alone.size(), 10u);
  EXPECT_EQ(alone, std::vector<std::int64_t>(expected.begin(), expected.begin() + static_cast<long>(alone.size())));
}

}  // namespace
}  // namespace qv::shared_memory
