#pragma once
// The cloud voice: the user's own ElevenLabs key turns recorded speech into text, text into
// 24 kHz speech, lists the account's voices and tests a pasted key. The front-end commands
// `elevenlabs_transcribe`, `elevenlabs_speak`, `elevenlabs_voices` and `elevenlabs_key_test`.
//
// Every call makes its own HTTP client and drops it with the call; nothing is stored or
// retried, and the key never appears in an address, an error text or the log.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/runtime.h"
#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/ipc/commands.h"

namespace qv::settings {
class StoredKeys;
}

namespace qv::speech {

inline constexpr std::string_view kElevenLabsBase = "https://api.elevenlabs.io";

struct CloudVoiceLimits {
  std::chrono::milliseconds transcribe{60'000};
  std::chrono::milliseconds speak{30'000};
  std::chrono::milliseconds voices{10'000};  // the voice list and the key test
};

// What the commands reach ElevenLabs with; managed state of the running program.
struct CloudVoice {
  std::string base = std::string(kElevenLabsBase);
  http::HttpClientOptions options;
  CloudVoiceLimits limits;
  // Where the `elevenlabs-api-key` is stored (read on the blocking pool); null: no key.
  const settings::StoredKeys* keys = nullptr;
};

// The production record; QUONVELLI_ELEVENLABS_URL points it at a test peer. `keys` outlives it.
CloudVoice cloud_voice_from_env(const settings::StoredKeys* keys);

// ---- shared pieces ----

Result<void> require_cloud_voice_window(std::string_view label);
// "pt-BR" and "PT_br" give "pt"; "fil", "" and "1a" give none.
std::optional<std::string> two_letter_language(std::string_view tag);
// Clamped to [-1, 1], scaled by 32767, rounded half away from zero, little-endian.
std::string pcm16_from_samples(const std::vector<float>& samples);
std::string build_multipart_body(std::string_view boundary,
                                 const std::vector<std::pair<std::string, std::string>>& fields, std::string_view pcm);
// "quonvelli" and 16 hex digits of the clock's nanoseconds folded to 64 bits.
std::string multipart_boundary(std::chrono::system_clock::time_point now);
// The sentence for a reply outside 200-299.
std::string elevenlabs_error_text(int status, std::string_view body);

// ---- the key test's answer, shared in form with the providers' key test ----

struct KeyTestOutcome {
  std::string label;
  std::string outcome;
  std::optional<int> status;
  bool ok = false;
};
KeyTestOutcome key_test_outcome_name(std::string label, int status);
std::string key_test_outcome_json(const KeyTestOutcome& outcome);  // {"ok","outcome","status","label"}

// ---- the operations, as the commands run them ----

struct SpeakRequest {
  std::string text, voice, model, locale, previous, next;
};
// The command argument: `text`, `voice` and `model` required, the others texts or absent.
void from_json(const Json& j, SpeakRequest& request);
std::string speech_model(std::string_view model);
OrderedJson speech_request_body(std::string_view text, std::string_view model, const std::optional<std::string>& language,
                                std::string_view previous, std::string_view next);
bool is_voice_id(std::string_view text);
// The voice list of the fetched pages, converted, ordered and without neighbouring repeats.
OrderedJson voice_list_json(const std::vector<Json>& pages);

// `samples` as `read_audio_body` gave them; `language` the `x-language` header.
Task<Result<std::string>> transcribe_speech(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window,
                                            Result<std::vector<float>> samples, std::optional<std::string> language);
// The PCM bytes (an even count).
Task<Result<std::string>> speak_text(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window,
                                     SpeakRequest request);
Task<Result<OrderedJson>> list_voices(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window);
Task<Result<std::string>> test_key(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window,
                                   std::string key);

void register_cloud_voice_commands(ipc::CommandRegistry& registry);

}  // namespace qv::speech
