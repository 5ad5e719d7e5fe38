/*
 * Turns a stream of input samples into fixed-size 16 kHz chunks. Each sample passes the low-pass
 * filter, then the interpolator, then the chunk buffer, and filter history, phase and last sample
 * carry over between pushes, so block borders leave no mark. finish comes after the last push, to
 * deliver the partial chunk.
 */
#include "app/speech/system_audio_chunker.h"

#include <cmath>
#include <numbers>

namespace qv::speech {

namespace {

// A Blackman-windowed sinc, flat to about 6 kHz and below -70 dB from about 9 kHz: components
// that would fold to 7 kHz or below are gone before decimation. 89 taps at 48 kHz.
std::vector<float> low_pass_taps(std::uint32_t rate) {
  constexpr double kCutoff = 7'500.0, kTransition = 3'000.0;
  // The low bit makes the count odd, so one tap sits exactly at mid, where t is 0. At 48 kHz, 5.5
  // * 48000 / 3000 = 88 becomes 89.
  std::size_t n = static_cast<std::size_t>(std::ceil(5.5 * rate / kTransition)) | 1u;
  std::vector<float> taps(n);
  const double fc = kCutoff / rate, mid = (n - 1) / 2.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i - mid;
    const double sinc = t == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1)) + 0.08 * std::cos(4.0 * std::numbers::pi * i / (n - 1));
    taps[i] = static_cast<float>(sinc * w);
    sum += taps[i];
  }
  // Scaling the taps to a sum of 1 keeps a constant signal at its level.
  for (auto& t : taps) t = static_cast<float>(t / sum);
  return taps;
}

}  // namespace

SystemAudioChunker::SystemAudioChunker(std::uint32_t input_rate, Deliver deliver)
    : rate_(input_rate), deliver_(std::move(deliver)) {
  chunk_.reserve(kSystemAudioChunkSamples);
  if (rate_ > kSystemAudioOutputRate) {
    taps_ = low_pass_taps(rate_);
    history_.assign(2 * taps_.size(), 0.0f);
  }
}

float SystemAudioChunker::filtered(float x) {
  if (taps_.empty()) return x;
  const std::size_t n = taps_.size();
  // Each sample is stored twice, n apart, so the n latest lie in one run from at_, oldest first.
  // With n = 3, a write at 0 also fills 3, and the window is 1 to 3.
  history_[at_] = history_[at_ + n] = x;
  at_ = at_ + 1 == n ? 0 : at_ + 1;
  const float* window = history_.data() + at_;
  float y = 0.0f;
  for (std::size_t i = 0; i < n; ++i) y += taps_[i] * window[i];
  return y;
}

Result<void> SystemAudioChunker::emit(float y) {
  chunk_.push_back(y);
  if (chunk_.size() < kSystemAudioChunkSamples) return ok();
  auto r = deliver_(chunk_);
  // The buffer is reused, so the span given to deliver_ holds good during that call only.
  chunk_.clear();
  return r;
}

Result<void> SystemAudioChunker::push(std::span<const float> input) {
  for (float raw : input) {
    const float x = filtered(raw);
    if (!has_previous_) {
      if (auto r = emit(x); !r) return r;
      // phase_ is the distance from the previous input sample to the next output, with an input
      // step counted as 16000 and an output step as rate_. At 48 kHz it goes 48000, 32000, 16000,
      // so every third sample is put out; at 8 kHz each later input gives a midpoint and itself.
      phase_ = rate_;
    } else if (phase_ <= kSystemAudioOutputRate) {
      while (phase_ <= kSystemAudioOutputRate) {
        const float y = phase_ == kSystemAudioOutputRate
                            ? x
                            : previous_ + (static_cast<float>(phase_) / 16000.0f) * (x - previous_);
        if (auto r = emit(y); !r) return r;
        phase_ += rate_;
      }
      phase_ -= kSystemAudioOutputRate;
    } else {
      phase_ -= kSystemAudioOutputRate;
    }
    previous_ = x;
    has_previous_ = true;
  }
  return ok();
}

Result<void> SystemAudioChunker::finish() {
  if (has_previous_ && phase_ < kSystemAudioOutputRate) {
    // Outputs due less than one input step after the last sample have no right-hand neighbour, so
    // they repeat that sample. At 8 kHz this adds one, making two outputs for each input.
    while (phase_ < kSystemAudioOutputRate) {
      if (auto r = emit(previous_); !r) return r;
      phase_ += rate_;
    }
  }
  if (chunk_.empty()) return ok();
  auto r = deliver_(chunk_);
  chunk_.clear();
  return r;
}

}  // namespace qv::speech
