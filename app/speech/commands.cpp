/*
 * Connects the front end's speech commands to the functions that do the work, checking the window
 * label and the arguments where a command requires it. Work that may block is packed into a job
 * and awaited through the caller's runtime, while starting, feeding and stopping the diarizer run
 * directly because those calls only queue work or signal a worker. Failures return as errors with
 * a message, and commands with nothing to report return an empty JSON value. A capture's diarizer
 * is started first, then pushed to, then finished for each source and stopped.
 */
#include "app/speech/commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/async/runtime.h"
#include "app/speech/cache_server.h"
#include "app/speech/cloud_voice.h"
#include "app/speech/diarization_worker.h"
#include "app/speech/microphone.h"
#include "app/speech/diarizer.h"
#include "app/speech/model_store.h"
#include "app/speech/native_speech_commands.h"
#include "app/speech/system_audio_worker.h"
#include "app/speech/voice_prefetch.h"

namespace qv::speech {

Task<Result<OrderedJson>> speech_cache_info(const ipc::Caller& caller) {
  auto job = [] { return speech_cache_url(); };
  Result<std::string> url = co_await caller.runtime().run_blocking(std::move(job));
  if (!url) co_return std::move(url).error();
  OrderedJson out = OrderedJson::object();
  out["baseUrl"] = *url;
  co_return out;
}

// The job captures a plain pointer to the event sink, so the sink must outlive the download. A
// failure to get the server's URL ends the job before any download begins.
Task<Result<OrderedJson>> voice_download(const ipc::Caller& caller) {
  if (caller.label() != "island") co_return fail("Only the island can prepare the local voice.");
  ipc::EventSink* events = &caller.events();
  auto job = [events]() -> Result<void> {
    auto url = speech_cache_url();
    if (!url) return std::move(url).error();
    return download_voice_model(*url, [events](const std::string& text) {
      events->emit_to("island", "voice-download-progress", OrderedJson(text));
    });
  };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

Task<Result<OrderedJson>> speech_models_on_disk(const ipc::Caller& caller) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    co_return fail("Only Settings can manage speech models.");
  auto job = [] { return list_speech_models_on_disk(); };
  std::vector<SpeechModelOnDisk> models = co_await caller.runtime().run_blocking(std::move(job));
  co_return speech_models_json(models);
}

// The capture is held by reference and the sink by pointer across the await, so both must outlive
// the job.
Task<Result<OrderedJson>> system_audio_start(const ipc::Caller& caller, SystemAudioCapture& capture,
                                             std::string session_id) {
  ipc::EventSink* events = &caller.events();
  MeetingAudioRecord record;
  // The tap is optional state. Without one, the record passed on is simply default-constructed and
  // the capture still starts. It is copied here, before the job runs, so the job never looks at
  // the caller's state.
  if (auto* tap = caller.state().find<MeetingAudioTap>()) record = tap->record;
  // The lambda is mutable because it moves its captured record and session id onward, which also
  // means it can run only once.
  auto job = [&capture, events, record = std::move(record), session_id = std::move(session_id)]() mutable {
    return start_system_audio(capture, std::move(session_id), *events, default_system_audio_device(), std::move(record));
  };
  Result<void> started = co_await caller.runtime().run_blocking(std::move(job));
  if (!started) co_return std::move(started).error();
  co_return OrderedJson();
}

Task<Result<OrderedJson>> system_audio_stop(const ipc::Caller& caller, SystemAudioCapture& capture,
                                            std::string session_id) {
  auto job = [&capture, session_id = std::move(session_id)] { return stop_system_audio(capture, session_id); };
  Result<void> stopped = co_await caller.runtime().run_blocking(std::move(job));
  if (!stopped) co_return std::move(stopped).error();
  co_return OrderedJson();
}

namespace {

constexpr const char* kDiarizerWindowOnly = "Only the island can send meeting audio to the local diarizer.";

bool audio_source(std::string_view s) { return s == "mic" || s == "system"; }

// Parses a decimal number strictly: one leading plus is allowed, then digits only. "+1500" gives
// 1500, while "+", "-5", "1 500" and "1.5" give nothing.
std::optional<std::uint64_t> capture_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so a longer text is refused early. Leading zeros count
  // towards the length, the plus does not.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Twelve bytes give three samples, ten bytes are refused, and an empty raw body gives an empty
// vector.
Result<std::vector<float>> read_audio_body(const ipc::RawRequest& request) {
  if (!request.is_raw() || request.bytes().size() % 4 != 0) return fail("Invalid audio body.");
  const std::string_view bytes = request.bytes();
  std::vector<float> out(bytes.size() / 4);
  // Copying avoids reading floats through a pointer that may not be aligned for them. The check
  // for empty keeps null pointers away from memcpy.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());  // little-endian, as the host is
  return out;
}

// Success means only that a worker was launched. Preparing the assets and opening the model happen
// on its thread, and their failures arrive later as a "diarization-update" event.
Result<OrderedJson> diarization_start(const ipc::Caller& caller, std::string session_id) {
  if (caller.label() != "island") return fail(kDiarizerWindowOnly);
  // The limit is 64 bytes, and a set high bit marks a non-ASCII byte. An empty id passes this
  // check.
  if (session_id.size() > 64 || !std::all_of(session_id.begin(), session_id.end(), [](char c) { return (c & 0x80) == 0; }))
    return fail("Invalid meeting session.");
  start_diarization(std::move(session_id), default_diarization_environment(caller.events()));
  return OrderedJson();
}

// The order of the checks decides which message a request with several faults receives. Success is
// also returned for a chunk that was dropped because the queue was full.
Result<OrderedJson> diarization_push(const ipc::Caller& caller, const ipc::RawRequest& request) {
  if (caller.label() != "island") return fail(kDiarizerWindowOnly);
  auto session = request.header("x-session");
  if (!session) return fail("Invalid meeting session.");
  auto source = request.header("x-source");
  if (!source) return fail("Invalid audio source.");
  auto at_text = request.header("x-captured-at");
  // A missing header and an unreadable number both end up as an empty optional, so they share one
  // error.
  auto at = at_text ? capture_time(*at_text) : std::nullopt;
  if (!at) return fail("Invalid capture time.");
  auto samples = read_audio_body(request);
  if (!samples) return std::move(samples).error();
  if (!audio_source(*source)) return fail("Invalid audio source.");
  // 16,000 samples are one second at 16 kHz. NaN and infinity are refused here, before they can
  // reach the native model.
  if (samples->size() > 16'000 || !std::all_of(samples->begin(), samples->end(), [](float v) { return std::isfinite(v); }))
    return fail("Invalid 16 kHz PCM chunk.");
  auto pushed = push_diarization(std::string(*session), DiarizerPush{std::string(*source), std::move(*samples), *at});
  if (!pushed) return std::move(pushed).error();
  return OrderedJson();
}

// Succeeds even if no diarizer runs or another session owns it, and does not wait for the worker
// thread to end.
Result<OrderedJson> diarization_stop(const ipc::Caller& caller, std::string session_id) {
  if (caller.label() != "island") return fail(kDiarizerWindowOnly);
  stop_diarization(session_id);
  return OrderedJson();
}

// Runs as a blocking job because finish_diarization may sleep while the queue is full and then
// wait seconds for the reply.
Task<Result<OrderedJson>> diarization_finish(const ipc::Caller& caller, std::string session_id, std::string source) {
  if (caller.label() != "island") co_return fail(kDiarizerWindowOnly);
  if (!audio_source(source)) co_return fail("Invalid audio source.");
  auto job = [session_id = std::move(session_id), source = std::move(source)] {
    return finish_diarization(session_id, source);
  };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

Task<Result<OrderedJson>> diarization_prepare(const ipc::Caller& caller) {
  if (caller.label() != "island") co_return fail("Only the island can send meeting audio to the local diarizer.");
  // Uses the same process-wide runtime as the workers, so libraries loaded here are already in
  // place when a capture starts.
  auto job = [] { return check_diarizer(diarization_dir(), default_diarization_sources(), process_diarizer_runtime()); };
  Result<void> ready = co_await caller.runtime().run_blocking(std::move(job));
  if (!ready) co_return std::move(ready).error();
  co_return OrderedJson();
}

// The names in braces are the JSON arguments, in the order of each handler's string parameters.
// The caller and the capture are not listed, and diarization_push has no list because it reads
// headers and a raw body.
void register_commands(ipc::CommandRegistry& r) {
  r.async<&diarization_prepare>("diarization_prepare", {});
  r.sync<&diarization_start>("diarization_start", {"sessionId"});
  r.sync<&diarization_push>("diarization_push");
  r.sync<&diarization_stop>("diarization_stop", {"sessionId"});
  r.async<&diarization_finish>("diarization_finish", {"sessionId", "source"});
  r.async<&system_audio_start>("system_audio_start", {"sessionId"});
  r.async<&system_audio_stop>("system_audio_stop", {"sessionId"});
  r.async<&speech_cache_info>("speech_cache_info", {});
  r.async<&speech_models_on_disk>("speech_models_on_disk", {});
  r.async<&voice_download>("voice_download", {});
  register_cloud_voice_commands(r);
  register_microphone_commands(r);
  register_native_speech_commands(r);
}

}  // namespace qv::speech
