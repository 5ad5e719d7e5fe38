#pragma once
// The native speech commands (prepare, download, transcribe, reset), the removal of a
// downloaded speech model, and the Portuguese phoneme commands.

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"
#include "app/speech/native_speech.h"

namespace qv::speech {

void register_native_speech_commands(ipc::CommandRegistry& registry);

// The samples of a transcription body: raw little-endian 32-bit floats, at most 120 s at
// 16 kHz, each finite and within ±1.5; otherwise "Invalid native speech request.".
Result<std::vector<float>> native_speech_samples(const ipc::RawRequest& request);

// Deletes a store model's folder (every revision) or the native model's file; a model that
// is not on disk is removed already. The native model is kept while a worker holds it.
Result<void> remove_speech_model(std::string_view model_id, NativeSpeech& native,
                                 const std::filesystem::path& store_root, const std::filesystem::path& native_folder);

}  // namespace qv::speech
