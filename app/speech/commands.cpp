#include "app/speech/commands.h"

#include "app/async/runtime.h"
#include "app/speech/model_store.h"

namespace qv::speech {

// The front end's workers fetch their model files from a loopback server of the speech-model
// store; that server is not in this build, so no page can be given its address.
Task<Result<OrderedJson>> speech_cache_info(const ipc::Caller&) {
  co_return fail("The speech-model server is not part of this build.");
}

Task<Result<OrderedJson>> speech_models_on_disk(const ipc::Caller& caller) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    co_return fail("Only Settings can manage speech models.");
  auto job = [] { return list_speech_models_on_disk(); };
  std::vector<SpeechModelOnDisk> models = co_await caller.runtime().run_blocking(std::move(job));
  co_return speech_models_json(models);
}

void register_commands(ipc::CommandRegistry& r) {
  r.async<&speech_cache_info>("speech_cache_info", {});
  r.async<&speech_models_on_disk>("speech_models_on_disk", {});
}

}  // namespace qv::speech
