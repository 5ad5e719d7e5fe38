// Work a page hands back to the core, and a statistics read: the embedding answer, the
// system-audio reset and the decision statistics.
#include "app/async/runtime.h"
#include "app/decision/decision_stats.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/runtime.h"
#include "app/speech/system_audio.h"
#include "app/shell/window_commands/commands_internal.h"
#include "app/shell/window_commands/window_commands.h"

namespace qv::shell::window_commands {

Result<Json> shared_memory_embedding_result(const ipc::Caller& caller, std::string id,
                                            std::vector<std::vector<double>> vectors, std::optional<std::string> error) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings can manage shared memory.");
  // Without the runtime nothing can be waiting for an answer.
  if (auto* runtime = caller.state().find<shared_memory::Runtime>())
    shared_memory::answer_embedding(*runtime, id, vectors, error);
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
