/*
 * Builds the worker that carries sound from the playback source through the chunker to the
 * recording and the island, and hands it to the capture slot to run. The worker opens the source,
 * checks its rate, reports startup, then runs until it is stopped or fails. A failure goes out as
 * an event and is also the worker's result, so a later stop for that session still returns it.
 */
#include "app/speech/system_audio_worker.h"

#include <cmath>

#include <fmt/format.h>

#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/speech/system_audio_chunker.h"

namespace qv::speech {

namespace {

OrderedJson error_json(std::string_view session_id, const std::string& error) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = session_id;
  j["error"] = error;
  return j;
}

}  // namespace

namespace {

class DefaultOutput final : public SystemAudioOutput {
 public:
  Result<std::unique_ptr<platform::SystemAudioSource>> open() const override {
    return platform::open_system_audio_source(std::chrono::seconds(5));
  }
};

}  // namespace

SystemAudioDevice default_system_audio_device() { return SystemAudioDevice{std::make_shared<DefaultOutput>()}; }

bool valid_system_audio_session(std::string_view session_id) {
  // The limit counts the bytes as given, before trimming: 256 pass and 257 do not, even if some
  // are blanks.
  return session_id.size() <= kMaxSystemAudioSessionIdBytes && !trim(session_id).empty();
}

OrderedJson system_audio_chunk_json(std::string_view session_id, std::span<const float> samples, std::int64_t captured_at) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = session_id;
  OrderedJson list = OrderedJson::array();
  for (float s : samples) {
    if (!std::isfinite(s)) {
      // JSON has no NaN or infinity; a null keeps the later samples at their positions.
      list.push_back(nullptr);
      continue;
    }
    // The double nearest to the float's shortest decimal prints as that decimal.
    list.push_back(std::stod(fmt::format("{}", s)));
  }
  j["samples"] = std::move(list);
  j["sampleRate"] = kSystemAudioOutputRate;
  j["capturedAt"] = captured_at;
  return j;
}

Result<void> start_system_audio(SystemAudioCapture& capture, std::string session_id, ipc::EventSink& events,
                                SystemAudioDevice device, MeetingAudioRecord record) {
  if (!valid_system_audio_session(session_id))
    return fail("A nonempty system-audio session ID (at most 256 bytes) is required");
  // The worker keeps this bare pointer, so the sink must outlive the capture.
  ipc::EventSink* sink = &events;
  auto work = [session_id, sink, device = std::move(device), record = std::move(record)](const std::atomic<bool>& stop,
                                                             const StartupReport& report) -> Result<Json> {
    auto ended = [&](const std::string& error) {
      sink->emit_to("island", "system-audio-error", error_json(session_id, error));
      return Result<Json>(fail(error));
    };
    auto source = device.output->open();
    if (!source) {
      // The report releases the waiting starter with the reason; it then joins this worker, so the
      // error event is out before the start returns.
      report(fail(source.error().message));
      return ended(source.error().message);
    }
    const std::uint32_t rate = (*source)->sample_rate();
    if (rate < 8'000 || rate > 384'000) {
      const std::string error = fmt::format("Unsupported system playback sample rate: {} Hz", rate);
      report(fail(error));
      return ended(error);
    }
    // The recording holds a chunk before the island hears of it, and the stamp is read after
    // that write, when the chunk goes out.
    SystemAudioChunker chunker(rate, [&](std::span<const float> chunk) -> Result<void> {
      if (record) record(session_id, chunk);
      const auto now = static_cast<std::int64_t>(device.time->unix_ms());
      // Steps back from now to the chunk's first sample: at 16 samples per millisecond, 960
      // samples are 60 ms. The result is held at 0 for a clock near zero.
      const std::int64_t captured = std::max<std::int64_t>(0, now - static_cast<std::int64_t>(chunk.size() / 16));
      sink->emit_to("island", "system-audio-chunk", system_audio_chunk_json(session_id, chunk, captured));
      return ok();
    });
    // The starter blocks until this report, so it must come before run, which lasts as long as the
    // capture.
    report(ok());
    Result<void> ran = (*source)->run(stop, [&](std::span<const float> samples) { return chunker.push(samples); });
    // Runs even when run failed, so the last partial chunk goes out ahead of the error event.
    Result<void> drained = chunker.finish();
    source->reset();
    // The capture's own error takes precedence over one from draining the chunker.
    const Result<void>& outcome = !ran ? ran : drained;
    if (!outcome) return ended(outcome.error().message);
    return Json(nullptr);
  };
  // The worker holds its own copy of the id, so moving the original here does not affect it.
  return capture.begin(std::move(session_id), std::move(work));
}

Result<void> stop_system_audio(SystemAudioCapture& capture, std::string_view session_id) {
  auto outcome = capture.stop(session_id);
  if (!outcome || outcome->ok()) return ok();
  return fail(outcome->error().message);
}

}  // namespace qv::speech
