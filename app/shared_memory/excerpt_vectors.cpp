/*
 * Fills in the missing vectors of one companion's stored excerpts. One store call reads the
 * excerpts that lack a vector; each batch is then embedded and written back in a store call of its
 * own. Progress is kept in the database alone, where an excerpt is done once its vector row
 * exists, so a run that stops midway keeps the batches it has written.
 */
#include "app/shared_memory/excerpt_vectors.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/vectors.h"

namespace qv::shared_memory {
namespace {

struct Excerpt {
  std::int64_t id = 0;
  std::string text;
};

// The model is part of the join condition, so an excerpt whose only vector came from another model
// is returned as missing too.
Result<std::vector<Excerpt>> excerpts_without_vectors(Db& db, const std::string& companion_id) {
  // Asked after every turn.
  auto st = db.cached(
      "SELECT e.id, e.text FROM memory_excerpts AS e LEFT JOIN memory_excerpt_vectors AS v ON v.id=e.id AND "
      "v.model=?2 WHERE e.companion_id=?1 AND v.id IS NULL ORDER BY e.at DESC, e.id DESC LIMIT ?3");
  if (!st) return std::move(st).error();
  (*st)->bind(1, companion_id).bind(2, kVectorModel).bind(3, static_cast<std::int64_t>(kExcerptVectorsPerRun));
  std::vector<Excerpt> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back({(*st)->int64(0), (*st)->text(1)});
  }
}

// Reads vectors by the position of the excerpt, so both lists must have the same length; the
// caller checks that. Inserting through a SELECT on memory_excerpts means that an excerpt deleted
// during the embedding wait gets no vector row.
Result<void> store_batch(Db& db, const std::vector<Excerpt>& batch, const EmbeddingVectors& vectors) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A skipped excerpt gets no row, so a later run can select it again.
    if (!usable_vector(vectors[i], VectorCheck::excerpt)) continue;
    RETURN_IF_ERROR(db.run(
        "INSERT OR REPLACE INTO memory_excerpt_vectors(id,model,vector) SELECT id,?2,?3 FROM memory_excerpts WHERE id=?1",
        batch[i].id, kVectorModel, vector_blob(vectors[i])));
  }
  return ok();
}

}  // namespace

bool excerpt_vectors_wanted(Runtime& runtime, std::string_view learning_mode) {
  if (learning_mode == "off") return false;
  auto preferences = runtime.preferences();
  // Preferences that cannot be read count as not wanted.
  return preferences && preferences->enabled && preferences->semantic_model && !preferences->paused;
}

Task<void> embed_companion_excerpts(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, UseChatStore use,
                                    std::string companion_id, std::string learning_mode) {
  // Asking the store is wasted while no vector could be made: this follows every turn.
  if (!use || !excerpt_vectors_wanted(runtime, learning_mode)) co_return;
  // Both store steps run on the blocking pool: this follows every turn.
  std::vector<Excerpt> excerpts;
  auto read_excerpts = [&]() -> Result<void> {
    return use([&](Db& db) -> Result<void> {
      ASSIGN_OR_RETURN(excerpts, excerpts_without_vectors(db, companion_id));
      return ok();
    });
  };
  auto read = co_await run_blocking_on(&async, std::move(read_excerpts));
  if (!read) co_return;
  // Forty excerpts make batches of 16, 16 and 8; a full run of 64 makes four.
  for (std::size_t start = 0; start < excerpts.size(); start += kExcerptVectorBatch) {
    const std::size_t end = std::min(excerpts.size(), start + kExcerptVectorBatch);
    std::vector<Excerpt> batch(excerpts.begin() + static_cast<std::ptrdiff_t>(start),
                               excerpts.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::string> texts;
    for (const auto& e : batch) texts.push_back(e.text);
    auto vectors = co_await runtime_embed(runtime, events, async, std::move(texts), kExcerptWait);
    // A short or failed answer ends the whole run, as the following batches would ask the same
    // model.
    if (!vectors || vectors->size() != batch.size()) co_return;
    auto store = [&]() -> Result<void> { return use([&](Db& db) { return store_batch(db, batch, *vectors); }); };
    auto stored = co_await run_blocking_on(&async, std::move(store));
    if (!stored) {
      append_app_log(fmt::format("companion excerpt vectors unavailable: {}", stored.error().message));
      co_return;
    }
  }
}

}  // namespace qv::shared_memory
