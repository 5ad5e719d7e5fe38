#pragma once
// Embedding texts with the shared-memory runtime's semantic model. The vectors come from
// the front end's embedding worker; with no worker started every call fails with
// "The semantic model is not ready."
//
// Thread safety: may be called from any task.

#include <chrono>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/core/result.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

inline constexpr std::string_view kSemanticModelNotReady = "The semantic model is not ready.";

// One vector per text, or the failure when they cannot be had within `limit`.
Task<Result<std::vector<std::vector<float>>>> runtime_embed(Runtime& runtime, std::vector<std::string> texts,
                                                            std::chrono::milliseconds limit);

}  // namespace qv::shared_memory
