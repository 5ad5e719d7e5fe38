#pragma once
// Native speech recognition: the runtime's recognizer entry points and the records passed to
// them, one worker thread that holds the loaded recognizer and answers transcriptions one at a
// time from a queue of 16, released after 300 idle seconds and loaded again on the next
// transcription, and the model file with its verified download.
//
// Thread safety: `NativeSpeech` may be used from any thread; its operations block (downloads,
// loads, waits) and run on the blocking pool. Loads, resets and releases are serialised by
// one lock; the worker slot's lock is only held for short reads and writes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/core/clock.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/ipc/events.h"
#include "app/speech/native_runtime.h"

namespace qv::speech {

inline constexpr std::string_view kNativeSpeechModelId = "nvidia/parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kNativeSpeechModelFile = "parakeet-tdt-0.6b-v3.q8_0.gguf";
inline constexpr std::string_view kNativeSpeechModelLabel = "Parakeet v3 (714 MB)";
inline constexpr std::uint64_t kNativeSpeechModelLimit = 838'860'800;
inline constexpr std::size_t kNativeSpeechQueueRequests = 16;
inline constexpr std::size_t kNativeSpeechMaxSamples = 1'920'000;  // 120 s at 16 kHz
inline constexpr std::uint64_t kNativeSpeechIdleMs = 300'000;
inline constexpr std::uint64_t kNativeSpeechReadyWaitMs = 180'000;
inline constexpr std::uint64_t kNativeSpeechReplyWaitMs = 180'000;

// The records the recognizer takes, in the runtime's C layout; each starts with its size.
struct NativeAsrDeviceOptions {
  std::uint64_t size = 16;
  std::int32_t device = -1;  // 0: the GPU, -1: the CPU
  std::uint32_t padding = 0;
};
struct NativeAsrModelOptions {
  std::uint64_t size = 24;
  const char* path = nullptr;  // NUL-terminated UTF-8
  std::uint64_t zero = 0;
};
struct NativeAsrCreateOptions {
  std::uint64_t size = 80;
  const NativeAsrDeviceOptions* device = nullptr;
  const NativeAsrModelOptions* model = nullptr;
  std::uint64_t zero[7] = {};
};
struct NativeAsrRecognizeOptions {
  std::uint64_t size = 72;
  std::uint64_t zero_8 = 0;
  std::uint64_t zero_16 = 0;
  std::uint32_t value_24 = 65536;
  std::uint8_t flag_28 = 0;
  std::uint8_t padding_29[3] = {};
  std::uint32_t zero_32 = 0;
  std::uint32_t padding_36 = 0;
  std::uint64_t zero_40 = 0;
  std::uint64_t zero_48 = 0;
  std::uint32_t value_56 = 1;
  std::uint8_t flag_60 = 0;
  std::uint8_t padding_61[3] = {};
  std::uint32_t zero_64 = 0;
  std::uint32_t padding_68 = 0;
};
static_assert(sizeof(NativeAsrDeviceOptions) == 16 && offsetof(NativeAsrDeviceOptions, device) == 8);
static_assert(sizeof(NativeAsrModelOptions) == 24 && offsetof(NativeAsrModelOptions, path) == 8 &&
              offsetof(NativeAsrModelOptions, zero) == 16);
static_assert(sizeof(NativeAsrCreateOptions) == 80 && offsetof(NativeAsrCreateOptions, device) == 8 &&
              offsetof(NativeAsrCreateOptions, model) == 16 && offsetof(NativeAsrCreateOptions, zero) == 24);
static_assert(sizeof(NativeAsrRecognizeOptions) == 72 && offsetof(NativeAsrRecognizeOptions, value_24) == 24 &&
              offsetof(NativeAsrRecognizeOptions, flag_28) == 28 && offsetof(NativeAsrRecognizeOptions, zero_32) == 32 &&
              offsetof(NativeAsrRecognizeOptions, zero_40) == 40 && offsetof(NativeAsrRecognizeOptions, value_56) == 56 &&
              offsetof(NativeAsrRecognizeOptions, flag_60) == 60 && offsetof(NativeAsrRecognizeOptions, zero_64) == 64);

struct NativeAsrEngine {
  void (*destroy)(void* handle) = nullptr;
  const char* (*result_transcript)(void* result, int zero) = nullptr;
  void (*result_destroy)(void* result) = nullptr;
  const char* (*last_error)() = nullptr;
  int (*recognize)(void* handle, const NativeAsrRecognizeOptions* options, const float* samples, std::size_t count,
                   std::int32_t rate, void** result) = nullptr;
  void* handle = nullptr;
};

// The recognition libraries, loaded once by the first open that loads them all and kept for
// the process; a failed load is tried again from the start by the next open.
class NativeAsrRuntime {
 public:
  Result<NativeAsrEngine> open(const std::filesystem::path& library, const std::filesystem::path& model,
                               std::int32_t device, const NativeRuntimeBuild& build);

 private:
  std::mutex mu_;
  std::shared_ptr<LoadedRuntime> loaded_;
};
NativeAsrRuntime& process_native_asr_runtime();

// The transcript of 16 kHz mono samples, exactly as the runtime wrote it (invalid UTF-8
// replaced), or the runtime's error.
Result<std::string> recognize_native_asr(const NativeAsrEngine& engine, std::span<const float> samples);

// Where the model and the runtime come from.
struct NativeSpeechSources {
  std::filesystem::path model_folder;    // local folder / "speech-native"
  std::filesystem::path runtime_folder;  // the runtime shared with diarization
  NativeRuntimeBuild runtime;
  std::string model_url;
  std::string model_sha256;  // empty while none is pinned: then nothing is downloaded
  http::HttpClientOptions options;
  bool vulkan = false;
};
NativeSpeechSources default_native_speech_sources();

struct NativeSpeechPaths {
  std::filesystem::path library;
  std::filesystem::path model;
};

struct NativeSpeechStatus {
  bool loaded = false;
  std::string model;
  bool gpu = false;
  std::optional<std::uint64_t> idle_ms;  // loaded: since the last use, when one is recorded
  bool released = false;                  // a released model comes back on the next transcription
  std::size_t queued = 0;                 // loaded: requests waiting for the worker
};

class NativeSpeech {
 public:
  // `clock` is monotonic milliseconds for the idle release and the waits; `log` gets the
  // idle line.
  // `wait_slice` bounds each wait between two looks at the clock, so a test's clock that
  // jumps is seen promptly.
  explicit NativeSpeech(NativeSpeechSources sources, Clock clock = steady_clock_ms(),
                        std::function<void(std::string_view)> log = nullptr,
                        NativeAsrRuntime* runtime = &process_native_asr_runtime(),
                        std::chrono::milliseconds wait_slice = std::chrono::milliseconds(1000));
  ~NativeSpeech();
  NativeSpeech(const NativeSpeech&) = delete;
  NativeSpeech& operator=(const NativeSpeech&) = delete;

  // The runtime and a verified model file, downloading what is missing, with progress
  // events to all windows. Two preparations of the model file never run at once.
  Result<NativeSpeechPaths> ensure_model(std::string_view model_id, ipc::EventSink* events);
  // Loads the model into a new worker, unless it is loaded already; gives whether the GPU is used.
  Result<bool> load(std::string_view model_id, ipc::EventSink* events);
  // One passage: reloads a released model first; refuses at once when the queue is full.
  Result<std::string> transcribe(std::vector<float> samples, ipc::EventSink* events);
  // Unloads and forgets the model.
  Result<void> reset();
  // Unloads the model, to be loaded again by the next transcription.
  Result<void> release();

  // The model of the loaded worker, if any.
  std::optional<std::string> loaded_model() const;
  // Forgets that the model's file was verified in this run.
  void forget_verified(std::string_view model_id);
  NativeSpeechStatus status() const;

  // Monotonic milliseconds.
  static Clock steady_clock_ms();

  struct State;

 private:
  Result<void> stop_worker();

  std::shared_ptr<State> state_;
};

}  // namespace qv::speech
