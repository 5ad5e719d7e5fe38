#pragma once
// The speech area's front-end commands: `speech_cache_info`, `speech_models_on_disk` and
// `voice_download`.

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::speech {

void register_commands(ipc::CommandRegistry& registry);

// {"baseUrl"} of the speech-model server, or why it cannot run.
Task<Result<OrderedJson>> speech_cache_info(const ipc::Caller& caller);
// Island only: fetches the local voice into the store through the speech-model server,
// with "voice-download-progress" events to the island.
Task<Result<OrderedJson>> voice_download(const ipc::Caller& caller);
// Settings and workspace only: the speech models on disk.
Task<Result<OrderedJson>> speech_models_on_disk(const ipc::Caller& caller);

}  // namespace qv::speech
