#pragma once
// The program's side of the local diarization model run by the native runtime: its assets
// (runtime and model, verified), the entry points, the options record that creates a
// diarizer, speaker segments with wall-clock times, and the check behind
// `diarization_prepare`.
//
// Thread safety: everything blocks; `ensure_diarization_assets` holds `runtime_prepare_lock`.
// A `Diarizer` belongs to one thread at a time.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/speech/native_runtime.h"

namespace qv::speech {

inline constexpr std::uint64_t kDiarizationModelLimit = 157'286'400;
inline constexpr const char* kDiarizationModelFile = "Nemotron-3-Diarization.q8_0.gguf";

struct DiarizationAssets {
  std::filesystem::path library;
  std::filesystem::path model;
};

// Where the assets come from: the runtime build, the model's address and pinned digest (empty
// while none is pinned), and the client options (tests' trust and routes).
struct DiarizationSources {
  NativeRuntimeBuild runtime;
  std::string model_url;
  std::string model_sha256;
  http::HttpClientOptions options;
};
DiarizationSources default_diarization_sources();

struct DiarizationSegment {
  std::string source;  // "mic" or "system"
  std::int32_t speaker_id = 0;
  std::uint64_t start_time = 0;  // Unix ms
  std::uint64_t end_time = 0;
  bool operator==(const DiarizationSegment&) const = default;
};
OrderedJson diarization_segment_json(const DiarizationSegment& segment);

// The raw record the runtime fills, 24 bytes.
struct RawDiarizationSegment {
  double start;
  double end;
  std::int32_t speaker;
  std::int32_t padding;
};
static_assert(sizeof(RawDiarizationSegment) == 24);

struct DiarizerApi {
  int (*create)(const void* options, void** handle) = nullptr;
  void (*destroy)(void* handle) = nullptr;
  int (*stream_open)(void* handle, void** stream) = nullptr;
  int (*stream_push_f32)(void* stream, const float* samples, std::uint64_t count, std::uint32_t rate) = nullptr;
  int (*stream_finish)(void* stream) = nullptr;
  void (*stream_close)(void* stream) = nullptr;
  int (*segments)(void* stream, int zero, RawDiarizationSegment* out, std::uint64_t capacity, std::uint64_t* count) = nullptr;
  std::uint64_t (*frame_count)(void* stream) = nullptr;
  const char* (*last_error)() = nullptr;
};

struct Diarizer {
  DiarizerApi api;
  void* handle = nullptr;
};

// The runtime's libraries, loaded once for the life of this object (the program keeps one for
// the process): a failed load is answered again without a new attempt.
class DiarizerRuntime {
 public:
  Result<Diarizer> open(const DiarizationAssets& assets, const NativeRuntimeBuild& build);

 private:
  std::mutex mu_;
  std::optional<Result<LoadedRuntime>> loaded_;
};
DiarizerRuntime& process_diarizer_runtime();

// Downloads and unpacks what is missing, under `runtime_prepare_lock`.
Result<DiarizationAssets> ensure_diarization_assets(const std::filesystem::path& folder, const DiarizationSources& sources);
std::string diarizer_error_text(const char* (*last_error)(), int status);
Result<std::vector<DiarizationSegment>> read_diarization_segments(const DiarizerApi& api, void* stream,
                                                                  const std::string& source, std::uint64_t start_ms);
// Prepares the assets, opens a diarizer and destroys it again.
Result<void> check_diarizer(const std::filesystem::path& folder, const DiarizationSources& sources, DiarizerRuntime& runtime);

}  // namespace qv::speech
