// system_audio: what the system-audio capture costs and how late its chunks are.
//
// 1. Resampling and chunking 60 s of 48 kHz float audio to 16 kHz chunks of 960 samples, best
//    of five, printed as a share of one core per second of audio (goal: well under 1 %) and
//    as a ratio to sox converting the same file to 16 kHz in the same run.
// 2. With a PulseAudio server of its own and a null sink: a tone written into pacat's input
//    at a noted moment, and the first chunk event that carries it; p50 and p95 of that delay
//    (goal: under 100 ms beyond the chunk's own 60 ms), after one uncounted warm-up burst.
//
//   system_audio [bursts]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "app/ipc/events.h"
#include "app/speech/system_audio_chunker.h"
#include "app/speech/system_audio_worker.h"
#include "tests/speech/pulse_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void resampling() {
  constexpr std::uint32_t kRate = 48'000;
  constexpr std::size_t kSeconds = 60;
  std::vector<float> audio(kRate * kSeconds);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * i / kRate) +
                                  0.2 * std::sin(2 * std::numbers::pi * 3100 * i / kRate));
  double best = 1e9;
  std::size_t chunks = 0;
  for (int round = 0; round < 5; ++round) {
    chunks = 0;
    qv::speech::SystemAudioChunker chunker(kRate, [&](std::span<const float>) -> qv::Result<void> {
      ++chunks;
      return qv::ok();
    });
    const auto t = Clock::now();
    // Packets of 10 ms, as the sound server hands them over.
    for (std::size_t at = 0; at < audio.size(); at += kRate / 100)
      (void)chunker.push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(kRate / 100, audio.size() - at)));
    (void)chunker.finish();
    best = std::min(best, seconds_since(t));
  }
  std::printf("resample+chunk 60 s of 48 kHz: %.1f ms (%zu chunks), %.3f %% of one core per second of audio (goal < 1 %%)\n",
              best * 1000, chunks, best / kSeconds * 100);

  if (!qv::test::have_program("sox")) {
    std::printf("sox is not installed: no ratio\n");
    return;
  }
  qv::test::TempDir dir;
  const auto in = dir.path() / "in.raw", out = dir.path() / "out.raw";
  {
    std::FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(audio.data(), sizeof(float), audio.size(), f);
    std::fclose(f);
  }
  const std::string cmd = "sox -q -t raw -r 48000 -e float -b 32 -c 1 " + in.string() + " -t raw -r 16000 -e float -b 32 " +
                          out.string();
  double sox_best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::printf("sox failed\n");
      return;
    }
    sox_best = std::min(sox_best, seconds_since(t));
  }
  std::printf("sox, same file: %.1f ms; ours / sox = %.3f\n", sox_best * 1000, best / sox_best);
}

class TimedSink : public qv::ipc::EventSink {
 public:
  void emit_all(std::string_view, const qv::OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view event, const qv::OrderedJson& payload) override {
    if (event != "system-audio-chunk") return;
    double energy = 0;
    for (const auto& v : payload["samples"]) energy += v.get<double>() * v.get<double>();
    std::lock_guard hold(mu);
    if (energy / payload["samples"].size() > 0.005 && !loud_at) loud_at = Clock::now();
  }
  std::mutex mu;
  std::optional<Clock::time_point> loud_at;
};

void latency(int bursts) {
  if (auto why = qv::test::PulsePeer::missing(); !why.empty()) {
    std::printf("latency: skipped, %s\n", why.c_str());
    return;
  }
  qv::test::PulsePeer pulse;
  if (!pulse.ready()) {
    std::printf("latency: pulseaudio did not start\n");
    return;
  }
  pulse.add_sink("bench", "float32le", 48000, 1);
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  const std::string cmd = "PULSE_SERVER=" + pulse.server() +
                          " pacat --raw --rate 48000 --channels 1 --format float32le --latency-msec=10 -d bench";
  std::FILE* pacat = ::popen(cmd.c_str(), "w");
  qv::speech::SystemAudioCapture capture;
  TimedSink sink;
  if (auto r = qv::speech::start_system_audio(capture, "bench", sink, qv::speech::default_system_audio_device()); !r) {
    std::printf("latency: %s\n", r.error().message.c_str());
    return;
  }
  std::vector<float> block(480);  // 10 ms
  std::vector<double> delays;
  auto next = Clock::now();
  auto write_blocks = [&](int n, bool tone) {
    for (int b = 0; b < n; ++b) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = tone ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 48000)) : 0.0f;
      std::fwrite(block.data(), sizeof(float), block.size(), pacat);
      std::fflush(pacat);
      next += 10ms;  // real-time pace, without drift
      std::this_thread::sleep_until(next);
    }
  };
  write_blocks(100, false);
  // The first burst also pays for the playback stream's start; it is not counted.
  for (int i = -1; i < bursts; ++i) {
    {
      std::lock_guard hold(sink.mu);
      sink.loud_at.reset();
    }
    const auto t0 = Clock::now();
    write_blocks(20, true);
    write_blocks(30, false);
    std::lock_guard hold(sink.mu);
    if (sink.loud_at && i >= 0) delays.push_back(std::chrono::duration<double, std::milli>(*sink.loud_at - t0).count());
  }
  capture.reset();
  ::pclose(pacat);
  ::unsetenv("PULSE_SERVER");
  if (delays.empty()) {
    std::printf("latency: no tone arrived\n");
    return;
  }
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))]; };
  // A chunk holding the tone's first samples goes out when the chunk is full, so the delay
  // from the write includes up to the chunk's own 60 ms.
  std::printf("pacat write to chunk event, %zu bursts: p50 %.1f ms, p95 %.1f ms (goal < 160 ms: 100 ms beyond the chunk's 60 ms)\n",
              delays.size(), at(0.5), at(0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int bursts = argc > 1 ? std::atoi(argv[1]) : 20;
  resampling();
  latency(bursts);
  return 0;
}
