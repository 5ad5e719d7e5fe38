/*
 * Gives stored memories of one harness the embedding vectors they lack, provided consent has not
 * changed since the caller noted its revision. Candidates are chosen in one visit to the store,
 * then embedded and saved in batches, with the embedder running between store visits. Because
 * settings can change in those gaps, the revision is compared again before each embedding, before
 * writing and before commit. Finished batches stay saved when a later one fails, and the next run
 * passes over them since they now have vectors.
 */
#include "app/shared_memory/backfill.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>

#include "app/shared_memory/embedding.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/redaction.h"
#include "app/shared_memory/vectors.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScanLimit = 2048;
constexpr std::size_t kKeepLimit = 512;
constexpr std::size_t kBatch = 32;
constexpr std::int64_t kDayMs = 86'400'000;

struct Candidate {
  std::int64_t id = 0;
  std::string text;
};

// The path lies at or below the root, compared component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps "/a/bc" from counting as under "/a/b", which a plain string
  // prefix would allow.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Sources starting with "live:" need no history permission. Others are file paths: `canonical`
// resolves symbolic links and fails for a missing file, which is then refused. The roots are
// compared as stored, so they need to be in resolved form to match.
bool source_allowed(std::string_view source, const HarnessPermission& grant) {
  if (source.starts_with("live:")) return true;
  if (!grant.import_history) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(source)), ec);
  if (ec) return false;
  return std::any_of(grant.roots.begin(), grant.roots.end(),
                     [&](const std::string& root) { return lies_under(canonical, fs::path(root)); });
}

Result<std::vector<Candidate>> read_candidates(SharedStore& store, std::string_view harness_id,
                                               const HarnessPermission& grant, std::int64_t now) {
  const Preferences& p = store.preferences;
  // Picks unexpired user memories that have no vector yet, most recently updated first. The later
  // of `indexed_at` and `used_at` must fall within retention: 30 days puts the cutoff
  // 2,592,000,000 ms before `now`. Subjects starting with "conversation:" need
  // `conversation_facts`.
  auto st = store.connection.prepare(
      "SELECT m.id,m.text,m.project_id,m.organization,o.source FROM shared_memories m JOIN shared_origins o ON "
      "o.memory_id=m.id WHERE o.harness_id=?1 AND o.role='user' AND m.category!='context' AND (m.subject NOT LIKE "
      "'conversation:%' OR ?4) AND NOT EXISTS(SELECT 1 FROM shared_vectors v WHERE v.memory_id=m.id) AND "
      "MAX(m.indexed_at,m.used_at)>?2 AND (m.expires_at IS NULL OR m.expires_at>?3) ORDER BY m.updated_at DESC LIMIT "
      "2048");
  if (!st) return store_error();
  st->bind(1, harness_id)
      .bind(2, now - static_cast<std::int64_t>(p.retention_days) * kDayMs)
      .bind(3, now)
      .bind(4, p.conversation_facts);
  std::vector<Candidate> kept;
  // Rows refused below count towards the scan limit but not the keep limit, so a run examines at
  // most 2048 rows and keeps at most 512.
  for (std::size_t scanned = 0; scanned < kScanLimit && kept.size() < kKeepLimit; ++scanned) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) break;
    const std::string project = st->text(2);
    const std::string organization = st->text(3);
    // Project and organization must match in the same grant, and that grant must name this
    // harness.
    const bool granted = std::any_of(p.projects.begin(), p.projects.end(), [&](const ProjectPermission& g) {
      return g.id == project && g.organization == organization &&
             std::find(g.harness_ids.begin(), g.harness_ids.end(), harness_id) != g.harness_ids.end();
    });
    if (!granted) continue;
    // The application's own harness is further limited to the companion project.
    if (harness_id == kOwnHarness && project != p.companion_project) continue;
    if (!source_allowed(st->text(4), grant)) continue;
    std::string text = st->text(1);
    if (must_not_remember(text)) continue;
    kept.push_back({st->int64(0), std::move(text)});
  }
  return kept;
}

// Writes one batch in a single transaction. `vectors` needs an entry for each batch item, in the
// same order, which the caller checks beforehand.
Result<void> store_batch(SharedStore& store, std::uint64_t consent_revision, std::span<const Candidate> batch,
                         const EmbeddingVectors& vectors) {
  RETURN_IF_ERROR(ensure_consent_revision(consent_revision, store.revision));
  auto& db = store.connection;
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return store_error();
  // Selecting the id from `shared_memories` inserts nothing if the memory was deleted during
  // embedding, and OR IGNORE passes over one that already has a conflicting row.
  auto insert = db.cached("INSERT OR IGNORE INTO shared_vectors(memory_id,vector) SELECT id,?2 FROM shared_memories WHERE id=?1");
  if (!insert) return store_error();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    (*insert)->reset();
    (*insert)->bind(1, batch[i].id).bind(2, vector_blob(vectors[i]));
    if (!(*insert)->run()) return store_error();
  }
  RETURN_IF_ERROR(ensure_consent_revision(consent_revision, store.revision));
  if (!tx->commit()) return store_error();
  return ok();
}

}  // namespace

// Tests equality, not order, so any change of revision stops the work, even one that widens
// consent.
Result<void> ensure_consent_revision(std::uint64_t noted, std::uint64_t current) {
  if (noted != current) return fail(std::string(kConsentMoved));
  return ok();
}

// The general switches and the harness's own must all be on. `background` and `history` each add
// one more condition; on success the harness's roots are returned.
Result<std::vector<std::string>> require_harness_consent(const Preferences& p, std::string_view harness_id,
                                                         bool background, bool history) {
  auto grant = p.harnesses.find(std::string(harness_id));
  if (grant == p.harnesses.end()) return fail("This harness has no shared memory consent.");
  const HarnessPermission& g = grant->second;
  const bool allowed = p.enabled && p.extraction && !p.paused && (!background || p.background_sync) && g.enabled &&
                       g.read_sessions && g.extract_memories && g.contribute && (!history || g.import_history);
  if (!allowed) return fail("Shared memory collection is disabled for this operation.");
  return g.roots;
}

Result<EmbeddingVectors> embed_for_sync(Runtime& runtime, ipc::EventSink* events, const std::vector<std::string>& texts) {
  return embed_texts(runtime, events, texts, kSyncWait);
}

Result<void> backfill_shared_vectors(Runtime& runtime, std::string_view harness_id, std::uint64_t consent_revision,
                                     const Embedder& embed) {
  const auto now = static_cast<std::int64_t>(runtime.clock().now_ms());
  std::vector<Candidate> candidates;
  // Tells the caller's side why there is nothing to do: with the semantic model off, the run ends
  // as a success before consent is examined.
  bool semantic = true;
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    RETURN_IF_ERROR(ensure_consent_revision(consent_revision, store.revision));
    if (!store.preferences.semantic_model) {
      semantic = false;
      return ok();
    }
    // Also guarantees that the `at` below finds the harness. Passing false twice means neither
    // background sync nor history import has to be on.
    RETURN_IF_ERROR(require_harness_consent(store.preferences, harness_id, false, false));
    const HarnessPermission grant = store.preferences.harnesses.at(std::string(harness_id));
    ASSIGN_OR_RETURN(candidates, read_candidates(store, harness_id, grant, now));
    return ok();
  }));
  if (!semantic) return ok();

  // 70 candidates make batches of 32, 32 and 6.
  for (std::size_t start = 0; start < candidates.size(); start += kBatch) {
    const std::span<const Candidate> batch(candidates.data() + start, std::min(kBatch, candidates.size() - start));
    RETURN_IF_ERROR(runtime.with_store(
        [&](SharedStore& store) { return ensure_consent_revision(consent_revision, store.revision); }));
    std::vector<std::string> texts;
    for (const auto& c : batch) texts.push_back(c.text);
    auto vectors = embed(texts);
    if (!vectors) return fail("Local semantic embedding is unavailable; lexical memory remains available.");
    // The count is checked because `store_batch` indexes the vectors by batch position; one
    // invalid vector rejects the whole batch.
    const bool usable = vectors->size() == batch.size() &&
                        std::all_of(vectors->begin(), vectors->end(), [](const auto& v) { return is_valid_embedding(v); });
    if (!usable) return fail("Local embedding output has an invalid shape or normalization.");
    RETURN_IF_ERROR(runtime.with_store(
        [&](SharedStore& store) { return store_batch(store, consent_revision, batch, *vectors); }));
  }
  return ok();
}

}  // namespace qv::shared_memory
