#pragma once
// The system-audio capture as the island drives it: `system_audio_start` opens the default
// output's monitor on a worker thread of its own and answers once capture runs; chunks of
// 960 samples at 16 kHz go to the island as "system-audio-chunk", a failure as
// "system-audio-error"; `system_audio_stop` ends its session's capture and answers how it
// ended.
//
// Thread safety: the operations run on the blocking pool; the capture slot serialises them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/events.h"
#include "app/platform/system_audio.h"
#include "app/speech/system_audio.h"

namespace qv::speech {

inline constexpr std::size_t kMaxSystemAudioSessionIdBytes = 256;

// Opens a capture of what the system plays; called on the capture's worker thread.
class SystemAudioOutput {
 public:
  virtual ~SystemAudioOutput() = default;
  virtual Result<std::unique_ptr<platform::SystemAudioSource>> open() const = 0;
};

// Where captures come from and what time it is; tests give their own. `time` outlives the
// capture.
struct SystemAudioDevice {
  std::shared_ptr<const SystemAudioOutput> output;  // required
  const TimeSource* time = &system_time();
};
// The sound server's default output, 5 s for the connect and for the stream start each.
SystemAudioDevice default_system_audio_device();

// Non-empty after trimming white space, at most 256 bytes.
bool valid_system_audio_session(std::string_view session_id);

// Each chunk also goes to `record` when it is set.
Result<void> start_system_audio(SystemAudioCapture& capture, std::string session_id, ipc::EventSink& events,
                                SystemAudioDevice device, MeetingAudioRecord record = {});
// Success when nothing of this session runs; else how its capture ended.
Result<void> stop_system_audio(SystemAudioCapture& capture, std::string_view session_id);

// {"sessionId","samples","sampleRate","capturedAt"}, each sample in its shortest float form.
OrderedJson system_audio_chunk_json(std::string_view session_id, std::span<const float> samples, std::int64_t captured_at);

}  // namespace qv::speech
