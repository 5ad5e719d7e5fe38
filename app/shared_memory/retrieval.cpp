#include "app/shared_memory/retrieval.h"

#include "app/async/runtime.h"
#include "app/core/utf8.h"
#include "app/shared_memory/backfill.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/redaction.h"
#include "app/shared_memory/runtime.h"

namespace qv::shared_memory {
namespace {

constexpr std::size_t kSmallestBudget = 64;

void audit_failure(Runtime& runtime, std::string_view harness_id, std::string_view operation, std::string_view text) {
  (void)runtime.with_store([&](SharedStore& store) {
    (void)shared_audit_log(store.connection, harness_id, operation, "error", text, runtime.clock().now_ms());
    return ok();
  });
}

}  // namespace

Result<std::string> retrieve_shared_memories(Runtime& runtime, std::string_view harness_id, std::string_view folder,
                                             std::string_view prompt, const std::optional<std::vector<float>>& query_vector,
                                             std::size_t budget) {
  (void)query_vector;
  std::string result;
  if (budget < kSmallestBudget || trim(prompt).empty() || must_not_remember(prompt)) return result;
  auto done = runtime.with_store([&](SharedStore& store) -> Result<void> {
    const Preferences& p = store.preferences;
    auto grant = p.harnesses.find(std::string(harness_id));
    if (grant == p.harnesses.end() || !grant->second.enabled || !grant->second.query) return ok();
    if (!p.enabled || !p.injection || p.paused) return ok();
    auto project = project_grant_for_folder(p.projects, harness_id, folder);
    if (!project || (harness_id == kOwnHarness && project->id != p.companion_project)) return ok();
    // Ranking of the candidates is not built yet: nothing is offered.
    return ok();
  });
  if (!done) return std::move(done).error();
  return result;
}

std::string run_recall_job(Runtime& runtime, ipc::EventSink* events, std::string_view harness_id, std::string_view folder,
                           std::string_view prompt, std::size_t budget, bool semantic, std::uint64_t generation) {
  std::optional<std::vector<float>> query_vector;
  if (semantic) {
    auto vectors = embed_texts(runtime, events, {std::string(prompt)}, kRecallWait);
    if (vectors && !vectors->empty()) query_vector = vectors->back();
  }
  if (runtime.generation() != generation) return {};
  auto found = retrieve_shared_memories(runtime, harness_id, folder, prompt, query_vector,
                                        std::min(budget, kMaxRecallBudget));
  if (found) return std::move(*found);
  audit_failure(runtime, harness_id, "retrieve", found.error().message);
  return {};
}

Task<std::string> shared_memory_recall_context(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events,
                                               std::string harness_id, std::string folder, std::string prompt,
                                               std::size_t budget) {
  auto snapshot = runtime.preferences();
  if (!snapshot) co_return std::string();
  const Preferences& p = *snapshot;
  auto grant = p.harnesses.find(harness_id);
  if (!p.enabled || !p.injection || p.paused || must_not_remember(prompt) || grant == p.harnesses.end() ||
      !grant->second.enabled || !grant->second.query)
    co_return std::string();
  const std::uint64_t generation = runtime.generation();
  const bool semantic = p.semantic_model;
  auto job = [&runtime, events, harness_id, folder, prompt = cut_chars(prompt, kRecallPromptChars), budget, semantic,
              generation] { return run_recall_job(runtime, events, harness_id, folder, prompt, budget, semantic, generation); };
  std::string found;
  try {
    found = co_await async.run_blocking(std::move(job));
  } catch (const std::exception&) {
    found.clear();
  }
  if (runtime.generation() != generation) co_return std::string();
  co_return found;
}

}  // namespace qv::shared_memory
