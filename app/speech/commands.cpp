#include "app/speech/commands.h"

#include "app/async/runtime.h"
#include "app/speech/cache_server.h"
#include "app/speech/diarizer.h"
#include "app/speech/model_store.h"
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

Task<Result<OrderedJson>> system_audio_start(const ipc::Caller& caller, SystemAudioCapture& capture,
                                             std::string session_id) {
  ipc::EventSink* events = &caller.events();
  auto job = [&capture, events, session_id = std::move(session_id)]() mutable {
    return start_system_audio(capture, std::move(session_id), *events, default_system_audio_device());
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

Task<Result<OrderedJson>> diarization_prepare(const ipc::Caller& caller) {
  if (caller.label() != "island") co_return fail("Only the island can send meeting audio to the local diarizer.");
  auto job = [] { return check_diarizer(diarization_dir(), default_diarization_sources(), process_diarizer_runtime()); };
  Result<void> ready = co_await caller.runtime().run_blocking(std::move(job));
  if (!ready) co_return std::move(ready).error();
  co_return OrderedJson();
}

void register_commands(ipc::CommandRegistry& r) {
  r.async<&diarization_prepare>("diarization_prepare", {});
  r.async<&system_audio_start>("system_audio_start", {"sessionId"});
  r.async<&system_audio_stop>("system_audio_stop", {"sessionId"});
  r.async<&speech_cache_info>("speech_cache_info", {});
  r.async<&speech_models_on_disk>("speech_models_on_disk", {});
  r.async<&voice_download>("voice_download", {});
}

}  // namespace qv::speech
