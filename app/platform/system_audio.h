#pragma once
// What the system is playing, as mono 32-bit float samples at the output device's own rate:
// the monitor of the sound server's default sink (PulseAudio, or PipeWire's PulseAudio
// server). The source knows nothing of sessions, resampling or events.
//
// Thread safety: a source is opened, run and destroyed on one thread; only the stop flag is
// shared with others.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/core/result.h"

namespace qv::platform {

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  virtual std::uint32_t sample_rate() const = 0;
  // Hands every packet's mono samples to `on_samples` until `stop` is set (success) or the
  // device is lost, a read fails or the callback fails (its text, unchanged).
  virtual Result<void> run(const std::atomic<bool>& stop,
                           const std::function<Result<void>(std::span<const float>)>& on_samples) = 0;
};

// Opens the default sink's monitor at the sink's own rate, channels and sample width (any
// byte order; 24-bit samples in 32-bit containers read as 32-bit integers) and starts it. The
// connection to the sound server and the start of the stream each give up after `limit`.
Result<std::unique_ptr<SystemAudioSource>> open_system_audio_source(std::chrono::milliseconds limit);

// The integer and float sample layouts a device may deliver, little-endian.
enum class SampleEncoding { u8, s16, s24, s32, f32, f64 };

// Each frame of `channels` samples becomes one sample: the mean of its finite channel values
// (a non-finite one is skipped but still counts in the divisor), clamped to -1..1.
void downmix_frames(SampleEncoding encoding, unsigned channels, const unsigned char* data, std::size_t frames,
                    std::vector<float>& out);

}  // namespace qv::platform
