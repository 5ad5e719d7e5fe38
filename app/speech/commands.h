#pragma once
// The speech area's front-end commands: `speech_cache_info`, `speech_models_on_disk` and
// `voice_download`, `system_audio_start` and `system_audio_stop`.

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include <vector>

#include "app/ipc/commands.h"
#include "app/speech/system_audio.h"

namespace qv::speech {

void register_commands(ipc::CommandRegistry& registry);

// {"baseUrl"} of the speech-model server, or why it cannot run.
Task<Result<OrderedJson>> speech_cache_info(const ipc::Caller& caller);
// Any window: the system-audio capture of a session, started or stopped.
Task<Result<OrderedJson>> system_audio_start(const ipc::Caller& caller, SystemAudioCapture& capture,
                                             std::string session_id);
Task<Result<OrderedJson>> system_audio_stop(const ipc::Caller& caller, SystemAudioCapture& capture,
                                            std::string session_id);
// Island only: makes the diarization runtime and model ready and proves it by opening one
// diarizer.
Task<Result<OrderedJson>> diarization_prepare(const ipc::Caller& caller);
// Island only: the diarization worker of a capture, started, fed (raw body of little-endian
// 32-bit floats, headers x-session, x-source, x-captured-at), finished per source, stopped.
Result<OrderedJson> diarization_start(const ipc::Caller& caller, std::string session_id);
Result<OrderedJson> diarization_push(const ipc::Caller& caller, const ipc::RawRequest& request);
Result<OrderedJson> diarization_stop(const ipc::Caller& caller, std::string session_id);
Task<Result<OrderedJson>> diarization_finish(const ipc::Caller& caller, std::string session_id, std::string source);
// A raw body as 32-bit float samples, or "Invalid audio body." (JSON, or not a multiple of 4).
Result<std::vector<float>> read_audio_body(const ipc::RawRequest& request);
// Island only: fetches the local voice into the store through the speech-model server,
// with "voice-download-progress" events to the island.
Task<Result<OrderedJson>> voice_download(const ipc::Caller& caller);
// Settings and workspace only: the speech models on disk.
Task<Result<OrderedJson>> speech_models_on_disk(const ipc::Caller& caller);

}  // namespace qv::speech
