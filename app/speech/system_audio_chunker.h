#pragma once
// What the system plays, from the device's own rate to 16 kHz mono in chunks of 960 samples
// (60 ms). Above 16 kHz a low-pass filter comes first, so what lies between 8 kHz and the
// device's Nyquist frequency is taken out instead of folding into the speech band; then each
// output sample is read off the line between the two input samples around it.
//
// Thread safety: one chunker per capture, used on the capture thread only.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "app/core/result.h"

namespace qv::speech {

inline constexpr std::uint32_t kSystemAudioOutputRate = 16'000;
inline constexpr std::size_t kSystemAudioChunkSamples = 960;

class SystemAudioChunker {
 public:
  // Called with each full chunk, and with the last one (shorter, never empty) at `finish`.
  using Deliver = std::function<Result<void>(std::span<const float>)>;
  SystemAudioChunker(std::uint32_t input_rate, Deliver deliver);

  // Resamples `input`; a failing delivery stops it and is its result.
  Result<void> push(std::span<const float> input);
  // Puts out the samples still due before the last input sample, then whatever the chunk holds.
  Result<void> finish();

 private:
  float filtered(float x);
  Result<void> emit(float y);

  std::uint32_t rate_;
  Deliver deliver_;
  std::vector<float> chunk_;
  bool has_previous_ = false;
  float previous_ = 0.0f;
  std::uint32_t phase_ = 0;
  std::vector<float> taps_;     // empty at 16 kHz and below
  std::vector<float> history_;  // twice the taps, so the window is always contiguous
  std::size_t at_ = 0;
};

}  // namespace qv::speech
