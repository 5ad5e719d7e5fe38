#pragma once
// The local voice's prefetch: every file of the Supertonic speech-synthesis model and its ten
// voices, each read to its end from the speech-model server, so the server's download path
// stores them. Files already stored come from disk.
//
// Thread safety: blocks for the whole prefetch; run it on the blocking pool.

#include <functional>
#include <string>
#include <vector>

#include "app/core/result.h"

namespace qv::speech {

// The 19 files: the catalogue row's nine, then voices/F1.bin ... voices/M5.bin.
std::vector<std::string> voice_prefetch_files();

// Fetches each file from the server at `base_url` ("http://127.0.0.1:{port}/{token}/"),
// reporting "{file} ({done}/{total})" before each and "ready" after the last. Stops at the
// first failure with its sentence.
Result<void> download_voice_model(const std::string& base_url, const std::function<void(const std::string&)>& progress);

}  // namespace qv::speech
