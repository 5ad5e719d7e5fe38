// Work a page hands back to the core, and a statistics read: the embedding answer, the
// system-audio reset and the decision statistics.
#include <cmath>

#include "app/decision/decision_stats.h"
#include "app/shared_memory/embedding.h"
#include "app/speech/system_audio.h"
#include "app/shell/window_commands/commands_internal.h"
#include "app/shell/window_commands/window_commands.h"

namespace qv::shell::window_commands {

namespace {

constexpr std::size_t kEmbeddingWidth = 384;

bool embedding_vectors_valid(const shared_memory::EmbeddingVectors& vectors) {
  for (const auto& v : vectors) {
    if (v.size() != kEmbeddingWidth) return false;
    float sum = 0.0f;
    for (float x : v) {
      if (!std::isfinite(x)) return false;
      sum += x * x;
    }
    if (!(sum >= 0.9f && sum <= 1.1f)) return false;
  }
  return true;
}

}  // namespace

Result<Json> shared_memory_embedding_result(const ipc::Caller& caller, std::string id,
                                            std::vector<std::vector<double>> vectors, std::optional<std::string> error) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings can manage shared memory.");
  // Without the request map nothing can be waiting for an answer.
  auto* requests = caller.state().find<shared_memory::EmbeddingRequests>();
  if (requests == nullptr) return Json(nullptr);
  auto waiting = requests->take(id);
  if (!waiting) return Json(nullptr);

  const auto status = requests->runtime_status_clone();
  shared_memory::EmbeddingOutcome outcome;
  if (waiting->generation != requests->generation() || status.semantic_model_state != 1 || !status.semantic_consent) {
    outcome = std::string("Shared-memory semantic consent was revoked.");
  } else if (error) {
    outcome = std::string("The local semantic model could not finish its request.");
  } else {
    shared_memory::EmbeddingVectors converted;
    converted.reserve(vectors.size());
    for (const auto& v : vectors) converted.emplace_back(v.begin(), v.end());
    if (converted.size() == waiting->text_count && embedding_vectors_valid(converted))
      outcome = std::move(converted);
    else
      outcome = std::string("The local semantic model returned invalid vectors.");
  }
  shared_memory::deliver_embedding_outcome(*waiting, std::move(outcome));
  return Json(nullptr);
}

Task<Result<Json>> system_audio_reset(const ipc::Caller& caller, speech::SystemAudioCapture& capture) {
  if (caller.label() != "island") co_return fail("Only the island can reset system-audio capture");
  AsyncRuntime& runtime = caller.runtime();
  try {
    co_await runtime.run_blocking([&capture] { capture.reset(); });
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  co_return Json(nullptr);
}

Result<OrderedJson> decision_stats(const ipc::Caller& caller, decision::DecisionStats& stats) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings can read decision results.");
  return decision::key_tallies_json(decision::decision_stats_totals(stats));
}

}  // namespace qv::shell::window_commands
