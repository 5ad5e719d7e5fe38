// Recall over a seeded synthetic shared-memory store: 100,000 memories (or the first
// argument) in four projects from three harnesses, their texts drawn from a Zipf vocabulary
// of 5,000 words, each with a vector. Recalls (200, or the second argument) with prompts from
// the same vocabulary, once without and once with a query vector, give p50/p95 and the
// longest hold of the store lock (a retrieval holds it throughout), and the same prompts again
// once nothing is left to touch (no write, no disk sync). Then one sync each of a
// live source with 1, 100 and 8,192 marked statements into the same store: its time and the
// longest wait of a probe that takes the store lock meanwhile. Goals: recall p50 under
// 10 ms; no lock hold over 50 ms.
//
// Two vocabularies, each over its own store:
// - "language": the head of the ranks is the search's stop words, as the most frequent
//   words of natural language are its function words; the content words after them mix
//   short words (searched as quoted phrases) and longer ones (searched as prefixes). A prompt
//   asks about at least one content word.
// - "letters": every word three letters, none a stop word, so every word of a prompt is a
//   term and the head words match most of the store (the vocabulary of earlier runs).
//
//   bench_shared_memory [memories] [recalls] [recall|sync|both] [language|letters|both]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/sqlite.h"
#include "app/shared_memory/ranking.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/shared_memory.h"
#include "app/shared_memory/source_sync.h"
#include "app/shared_memory/vectors.h"

namespace {

using namespace qv;
using namespace qv::shared_memory;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr int kWords = 5'000;
const char* const kHarnesses[] = {"quonvelli", "claude", "codex"};

// Word r of the letters vocabulary: three letters only, so the tokenizer keeps each whole.
std::string letters_word(int r) {
  std::string w;
  for (int n = r + 26 * 26; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
  return w;
}

// The words by rank, and the first rank that is a content word.
struct Vocabulary {
  std::vector<std::string> words;
  int first_content = 0;
};

Vocabulary letters_vocabulary() {
  Vocabulary v;
  for (int r = 0; r < kWords; ++r) v.words.push_back(letters_word(r));
  return v;
}

// The stop words in their listed order, then content words: every third of three letters,
// the others of four to eight, their letters drawn from a fixed seed.
Vocabulary language_vocabulary() {
  Vocabulary v;
  std::set<std::string> taken;
  for (std::string_view w : search_stop_words()) {
    v.words.emplace_back(w);
    taken.emplace(w);
  }
  v.first_content = static_cast<int>(v.words.size());
  std::mt19937_64 letters(5'000);
  for (int c = 0; static_cast<int>(v.words.size()) < kWords; ++c) {
    const std::size_t length = c % 3 == 0 ? 3 : 4 + static_cast<std::size_t>(c % 5);
    std::string w;
    while (w.empty() || taken.count(w)) {
      w.clear();
      for (std::size_t i = 0; i < length; ++i) w += static_cast<char>('a' + letters() % 26);
    }
    taken.insert(w);
    v.words.push_back(std::move(w));
  }
  return v;
}

class Zipf {
 public:
  explicit Zipf(int n) {
    double sum = 0;
    for (int r = 1; r <= n; ++r) cumulative_.push_back(sum += 1.0 / r);
  }
  int operator()(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    return static_cast<int>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng)) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

std::vector<float> unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kVectorDimensions);
  double norm = 0;
  for (float& x : v) {
    x = g(rng);
    norm += static_cast<double>(x) * x;
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= scale;
  return v;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

namespace {

int run(const Vocabulary& vocabulary, const char* name, int memories, int recalls, const std::string& only) {
  char tmpl[] = "/tmp/qv-bench-shared-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) return 1;
  setenv("HOME", root, 1);
  setenv("APPDATA", (std::string(root) + "/data").c_str(), 1);
  setenv("LOCALAPPDATA", (std::string(root) + "/local").c_str(), 1);
  const std::string work = std::string(root) + "/work";
  for (int i = 0; i < 4; ++i) std::filesystem::create_directories(fmt::format("{}/p{}", work, i));

  if (auto created = open_shared_memory_store(); !created) {
    std::fprintf(stderr, "store: %s\n", created.error().message.c_str());
    return 1;
  }
  std::mt19937_64 rng(20261219);
  Zipf zipf(kWords);
  const auto seed_started = SteadyClock::now();
  {
    auto db = Db::open(std::filesystem::path(root) / "data" / "Quonvelli" / "shared-memory.db");
    if (!db) return std::fprintf(stderr, "seed: %s\n", db.error().message.c_str()), 1;
    (void)db->exec("BEGIN");
    auto memory = db->prepare(
        "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
        "created_at,updated_at,version,active,source_at,indexed_at,used_at,source_seq) "
        "VALUES(?1,?2,?3,'local',?4,?5,?6,?7,?8,?9,?9,1,1,?9,?9,?10,?1)");
    auto origin = db->prepare(
        "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,role,source_at,"
        "source_seq) VALUES(?1,?2,?3,?4,?5,'f','r','user',?6,?1)");
    auto vector = db->prepare("INSERT INTO shared_vectors(memory_id,vector) VALUES(?1,?2)");
    if (!memory || !origin || !vector) return std::fprintf(stderr, "seed statements\n"), 1;
    for (int id = 1; id <= memories; ++id) {
      const std::string harness = kHarnesses[id % 3];
      const std::string project = fmt::format("p{}", id % 4);
      const std::string session = fmt::format("{}-s{}", project, (id / 4) % 250);
      const std::string source = fmt::format("live:{}", session);
      std::string text;
      const int length = 8 + static_cast<int>(rng() % 13);
      for (int w = 0; w < length; ++w) text += (w ? " " : "") + vocabulary.words[zipf(rng)];
      const std::int64_t at = static_cast<std::int64_t>(kNow) - static_cast<std::int64_t>(rng() % (24 * 30)) * kHour;
      const std::string category = id % 10 == 0 ? "context" : (id % 3 == 0 ? "procedural" : "semantic");
      memory->bind_all(id, harness, project, session, source, category, text,
                       fmt::format("{}:s{}", category, id % 20'000), at, at);
      origin->bind_all(id, harness, source, session, fmt::format("t{}", id), at);
      const auto blob = vector_blob(unit_vector(rng));
      vector->bind(1, id).bind(2, std::span<const std::uint8_t>(blob));
      if (!memory->run() || !origin->run() || !vector->run()) return std::fprintf(stderr, "seed row %d\n", id), 1;
      memory->reset();
      origin->reset();
      vector->reset();
    }
    if (!db->exec("COMMIT")) return std::fprintf(stderr, "seed commit\n"), 1;
  }
  const double seed_s = std::chrono::duration<double>(SteadyClock::now() - seed_started).count();

  Runtime runtime(open_shared_memory_store(), Clock{.now_ms = [] { return kNow; }});
  if (auto failure = runtime.failure()) return std::fprintf(stderr, "runtime: %s\n", failure->c_str()), 1;
  (void)runtime.with_store([&](SharedStore& store) {
    Preferences& p = store.preferences;
    p.enabled = p.injection = p.transcript_context = p.sharing = p.semantic_model = true;
    p.retention_days = 90;
    for (const char* id : kHarnesses)
      p.harnesses[id] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                          .contribute = true, .query = true, .share = true};
    for (int i = 0; i < 4; ++i)
      p.projects.push_back(ProjectPermission{.id = fmt::format("p{}", i), .root = fmt::format("{}/p{}", work, i),
                                             .organization = "local",
                                             .harness_ids = {"quonvelli", "claude", "codex"}});
    p.companion_project = "p0";
    return ok();
  });

  auto measure = [&](bool with_vector, bool again) {
    std::vector<double> times;
    std::size_t offered = 0, bytes = 0;
    std::mt19937_64 prompts(7);
    for (int i = 0; i < recalls; ++i) {
      std::string prompt = "How do we";
      const int length = 4 + static_cast<int>(prompts() % 6);
      bool content = false;
      for (int w = 0; w < length || !content; ++w) {
        const int r = zipf(prompts);
        prompt += " " + vocabulary.words[r];
        content = content || r >= vocabulary.first_content;
      }
      std::optional<std::vector<float>> query;
      if (with_vector) query = unit_vector(prompts);
      const std::string folder = fmt::format("{}/p0", work);  // the companion's project
      const auto started = SteadyClock::now();
      auto found = retrieve_shared_memories(runtime, "quonvelli", folder, prompt, query, kMaxRecallBudget);
      times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
      if (!found) {
        std::fprintf(stderr, "recall: %s\n", found.error().message.c_str());
        std::exit(1);
      }
      offered += !found->empty();
      bytes += found->size();
    }
    const char* label = with_vector ? (again ? "  again, no touch" : "with a query vector")
                                    : (again ? "  again, no touch" : "full text only");
    std::printf("  %-20s p50 %7.2f ms  p95 %7.2f ms  longest lock hold %7.2f ms  (%zu of %d offered, %zu bytes avg)\n",
                label, percentile(times, 0.5), percentile(times, 0.95),
                *std::max_element(times.begin(), times.end()), offered, recalls,
                offered ? bytes / offered : std::size_t{0});
    return percentile(times, 0.5);
  };

  std::printf("shared memory recall, %s vocabulary, %d memories (seeded in %.1f s), %d recalls each\n", name,
              memories, seed_s, recalls);
  if (only != "sync") {
    // Each mode runs its prompts twice. The first pass touches the memories it offers, which
    // under the rollback journal is a write with its disk syncs inside the lock; the clock
    // stands still, so the second pass finds them touched today and writes nothing.
    const double text_p50 = measure(false, false);
    (void)measure(false, true);
    const double vector_p50 = measure(true, false);
    (void)measure(true, true);
    std::printf("  ratio to the 10 ms goal: %.2f (full text), %.2f (with vector)\n", text_p50 / 10.0, vector_p50 / 10.0);
  }

  // One sync of a live source with `statements` marked statements, while a probe takes the
  // store lock every 200 microseconds; the probe's longest wait is the sync's longest hold.
  std::mt19937_64 vectors_rng(11);
  const Embedder page = [&vectors_rng](const std::vector<std::string>& texts) -> Result<EmbeddingVectors> {
    EmbeddingVectors out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(unit_vector(vectors_rng));
    return out;
  };
  auto sync = [&](int statements) {
    SourceRevision revision;
    revision.harness_id = "claude";
    revision.session = fmt::format("bench-{}", statements);
    revision.source = fmt::format("live:bench-{}", statements);
    revision.project_folder = fmt::format("{}/p0", work);
    revision.revision = "r1";
    std::mt19937_64 words(statements);
    for (int i = 0; i < statements; ++i) {
      std::string text = "Decision:";
      for (int w = 0; w < 8; ++w) text += " " + vocabulary.words[zipf(words)];
      revision.turns.push_back({fmt::format("u{}", i), "user", text + ".", static_cast<std::int64_t>(kNow / 1000) - 3600});
    }
    std::atomic<bool> done{false};
    double longest_wait = 0;
    std::thread probe([&] {
      while (!done.load()) {
        const auto asked = SteadyClock::now();
        (void)runtime.with_store([](SharedStore&) { return ok(); });
        longest_wait = std::max(longest_wait, std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto started = SteadyClock::now();
    auto synced = sync_source_revision(runtime, revision, 0, page);
    const double took = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    done.store(true);
    probe.join();
    if (!synced) std::fprintf(stderr, "sync: %s\n", synced.error().message.c_str());
    std::printf("  sync of %5d statements %9.1f ms  longest lock hold %8.2f ms  (ratio to 50 ms: %.2f)\n", statements,
                took, longest_wait, longest_wait / 50.0);
  };
  // Only the statements are candidates: no context excerpts of the turns.
  (void)runtime.with_store([](SharedStore& store) {
    store.preferences.transcript_context = false;
    return ok();
  });
  if (only != "recall")
    for (int statements : {1, 100, 8'192}) sync(statements);

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int memories = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100'000;
  const int recalls = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  const std::string only = argc > 3 ? argv[3] : "both";
  const std::string vocabulary = argc > 4 ? argv[4] : "both";
  if ((only != "recall" && only != "sync" && only != "both") ||
      (vocabulary != "language" && vocabulary != "letters" && vocabulary != "both")) {
    std::fprintf(stderr, "usage: bench_shared_memory [memories] [recalls] [recall|sync|both] [language|letters|both]\n");
    return 2;
  }
  if (vocabulary != "letters")
    if (int failed = run(language_vocabulary(), "language", memories, recalls, only)) return failed;
  if (vocabulary != "language")
    if (int failed = run(letters_vocabulary(), "letters", memories, recalls, only)) return failed;
  return 0;
}
