// System-audio capture: the 16 kHz chunker, the downmix of every sample layout, the capture
// slot with a scripted source, and the default sink's monitor of a real PulseAudio server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>

#include "app/platform/system_audio.h"
#include "app/speech/system_audio_chunker.h"
#include "app/speech/system_audio_worker.h"
#include "tests/speech/pulse_peer.h"
#include "tests/support/fake_time.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

using namespace std::chrono_literals;

// Feeds made-up tones and scripted packets through the steps that turn a playback device's sound
// into mono 16 kHz chunks, and checks the samples and the events sent to the island. The chunker
// tests run a whole signal through `resample` and judge it by level and pitch. The capture tests
// open a `ScriptedSource` in place of a device, with a fake clock, and read the sink while a
// worker may still be writing to it. The tests that open a real source set PULSE_SERVER for the
// whole process, so they must unset it again.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

// Pushes the whole input at once, then finishes the chunker so that the rest, shorter than a full
// chunk, comes out too. When `chunks` is given it receives the chunk sizes in order of arrival.
std::vector<float> resample(std::uint32_t rate, const std::vector<float>& input, std::vector<std::size_t>* chunks = nullptr) {
  std::vector<float> out;
  SystemAudioChunker chunker(rate, [&](std::span<const float> chunk) -> Result<void> {
    out.insert(out.end(), chunk.begin(), chunk.end());
    if (chunks) chunks->push_back(chunk.size());
    return ok();
  });
  EXPECT_TRUE(chunker.push(input).ok());
  EXPECT_TRUE(chunker.finish().ok());
  return out;
}

// A sine of amplitude 0.5 gives 0.5 / sqrt(2), about 0.354. The span must not be empty, since the
// mean would then be 0 / 0.
double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return std::sqrt(sum / s.size());
}

// The strongest frequency of `s` at 16 kHz, to 10 Hz, by a direct scan.
double peak_hz(std::span<const float> s) {
  // Starting below zero lets the first frequency win even over silence, where the power is 0;
  // silence therefore reports 50 Hz.
  double best = 0, best_power = -1;
  for (double f = 50; f < 8000; f += 10) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Correlating with both cosine and sine makes the sum of squares independent of the tone's
      // phase, so a delay in the filter does not move the peak.
      re += s[i] * std::cos(2 * std::numbers::pi * f * i / 16000);
      im += s[i] * std::sin(2 * std::numbers::pi * f * i / 16000);
    }
    if (re * re + im * im > best_power) best_power = re * re + im * im, best = f;
  }
  return best;
}

// In the 8 kHz case the last input sample has no successor to form a midpoint with, so 1.0 is
// repeated and three samples still become six.
TEST(SystemAudioChunker, ResamplesTo16kHzInChunksOf960) {
  // 8 kHz: each input sample, then the midpoint to the next.
  EXPECT_EQ(resample(8000, {0.0f, 0.5f, 1.0f}), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
  // 16 kHz passes through unchanged.
  const auto same = sine(440, 16000, 100);
  EXPECT_EQ(resample(16000, same), same);
  // One second at 48 kHz is 16,000 samples: sixteen full chunks and a last short one.
  std::vector<std::size_t> chunks;
  const auto out = resample(48000, sine(1000, 48000, 48000), &chunks);
  EXPECT_EQ(out.size(), 16000u);
  // 16 * 960 is 15,360, which leaves 640 samples for the seventeenth chunk.
  ASSERT_EQ(chunks.size(), 17u);
  EXPECT_EQ(chunks.front(), 960u);
  EXPECT_EQ(chunks.back(), 16000u - 16 * 960);
}

TEST(SystemAudioChunker, ToneAbove8kHzIsFilteredOutNotFolded) {
  struct Case {
    double hz;
    std::uint32_t rate;
    bool passes;
  };
  // Output at 16 kHz can carry tones up to 8 kHz. Without a filter 10 kHz would fold to 6 kHz and
  // 20 kHz to 4 kHz, both well inside the audible output.
  const std::vector<Case> cases = {{1000, 48000, true}, {3000, 44100, true}, {12000, 48000, false},
                                   {10000, 44100, false}, {20000, 96000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.rate));
    auto out = resample(c.rate, sine(c.hz, c.rate, c.rate / 2));
    // Half a second of input gives about 8000 output samples. The window from 400 to 4400 leaves
    // out the filter's start and the end of the signal, where the level is not steady.
    std::span<const float> steady(out.data() + 400, 4000);
    // A passing tone must keep both its level and its pitch, the latter within two steps of the 10
    // Hz scan. A blocked one must fall below 0.005, about a seventieth of the input's 0.354.
    if (c.passes) {
      EXPECT_NEAR(rms(steady), 0.5 / std::sqrt(2.0), 0.02);
      EXPECT_NEAR(peak_hz(steady), c.hz, 20);
    } else {
      // Unfiltered, 12 kHz at 48 kHz comes out as a full-strength 4 kHz tone.
      EXPECT_LT(rms(steady), 0.005);
    }
  }
}

TEST(SystemAudioSource, EveryLayoutBecomesOneMonoSample) {
  struct Case {
    const char* name;
    platform::SampleEncoding encoding;
    unsigned channels;
    std::vector<unsigned char> bytes;
    float expected;
  };
  // Copies the floats in the machine's own byte order, while the integer cases below spell out
  // their bytes with the lowest first.
  auto f32 = [](std::initializer_list<float> v) {
    std::vector<unsigned char> out;
    for (float x : v) {
      unsigned char b[4];
      std::memcpy(b, &x, 4);
      out.insert(out.end(), b, b + 4);
    }
    return out;
  };
  auto f64 = [](double x) {
    std::vector<unsigned char> out(8);
    std::memcpy(out.data(), &x, 8);
    return out;
  };
  // Integers are divided by half their range: 0x4000 is 16384 / 32768 = 0.5, and 0x20000000 is
  // 2^29 / 2^31 = 0.25. Unsigned 8-bit is centred on 128 first, so 0xC0 is 64 / 128 = 0.5. A NaN
  // counts as silence but its channel still counts in the mean: (0.5 + 0) / 2 = 0.25.
  const std::vector<Case> cases = {
      {"stereo with a NaN", platform::SampleEncoding::f32, 2, f32({0.5f, std::nanf("")}), 0.25f},
      {"24-bit minimum", platform::SampleEncoding::s24, 1, {0x00, 0x00, 0x80}, -1.0f},
      {"8-bit middle", platform::SampleEncoding::u8, 1, {0x80}, 0.0f},
      {"8-bit top", platform::SampleEncoding::u8, 1, {0xC0}, 0.5f},
      {"16-bit half", platform::SampleEncoding::s16, 1, {0x00, 0x40}, 0.5f},
      {"32-bit quarter", platform::SampleEncoding::s32, 1, {0x00, 0x00, 0x00, 0x20}, 0.25f},
      {"64-bit float clamped", platform::SampleEncoding::f64, 1, f64(2.0), 1.0f},
      {"stereo 16-bit mean", platform::SampleEncoding::s16, 2, {0x00, 0x40, 0x00, 0xC0}, 0.0f},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    // The 1 is the number of frames, so a stereo case must also yield a single value, not one for
    // each channel.
    platform::downmix_frames(c.encoding, c.channels, c.bytes.data(), 1, out);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_FLOAT_EQ(out[0], c.expected) << c.name;
  }
}

// A source that plays packets from a script, then loses its device or waits for stop.
class ScriptedSource : public platform::SystemAudioSource {
 public:
  ScriptedSource(std::uint32_t rate, std::deque<std::vector<float>> packets, std::optional<std::string> loss)
      : rate_(rate), packets_(std::move(packets)), loss_(std::move(loss)) {}
  std::uint32_t sample_rate() const override { return rate_; }
  Result<void> run(const std::atomic<bool>& stop,
                   const std::function<Result<void>(std::span<const float>)>& on_samples) override {
    // Stop is looked at after a step, not before it, so the first packet is delivered even if stop
    // was set before the run began. A loss is reported once the packets have run out; with no loss
    // the source idles in 1 ms sleeps until stopped. An error from the callback ends the run at
    // once.
    for (;;) {
      if (!packets_.empty()) {
        auto p = std::move(packets_.front());
        packets_.pop_front();
        if (auto r = on_samples(p); !r) return r;
      } else if (loss_) {
        return fail(*loss_);
      } else {
        std::this_thread::sleep_for(1ms);
      }
      if (stop.load()) return ok();
    }
  }

 private:
  std::uint32_t rate_;
  std::deque<std::vector<float>> packets_;
  std::optional<std::string> loss_;
};

class Capture : public ::testing::Test {
 protected:
  // Counts the opens; fails with `open_error` when set, else plays the packets.
  struct ScriptedOutput final : SystemAudioOutput {
    ScriptedOutput(Capture& test, std::uint32_t rate, std::deque<std::vector<float>> packets,
                   std::optional<std::string> loss)
        : test(test), rate(rate), packets(std::move(packets)), loss(std::move(loss)) {}
    Result<std::unique_ptr<platform::SystemAudioSource>> open() const override {
      ++test.opened;
      if (test.open_error) return fail(*test.open_error);
      // The script is copied into the source, not moved, so opening the same output again would
      // play it from the start.
      return std::unique_ptr<platform::SystemAudioSource>(std::make_unique<ScriptedSource>(rate, packets, loss));
    }
    Capture& test;
    std::uint32_t rate;
    std::deque<std::vector<float>> packets;
    std::optional<std::string> loss;
  };
  // The device keeps a reference to the fixture and a pointer to its clock, so it must not be used
  // after the test ends.
  SystemAudioDevice device(std::uint32_t rate, std::deque<std::vector<float>> packets,
                           std::optional<std::string> loss = std::nullopt) {
    return SystemAudioDevice{std::make_shared<ScriptedOutput>(*this, rate, std::move(packets), std::move(loss)), &time};
  }
  // Copies the events under the sink's lock, because the worker may be emitting while the test
  // reads.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard hold(sink.mu);
    return sink.events;
  }

  // The tests here leave the clock where it starts, so capturedAt can be compared with an exact
  // number.
  test::FakeTime time{1'000'000};
  SystemAudioCapture capture;
  test::RecordingSink sink;
  std::atomic<int> opened{0};
  std::optional<std::string> open_error;
};

TEST_F(Capture, SessionIdsAreCheckedAndEchoedUnchanged) {
  const std::string refusal = "A nonempty system-audio session ID (at most 256 bytes) is required";
  // Blank IDs are refused as if empty, yet " a " below is accepted and echoed with its spaces: the
  // trimming serves the check and does not change the ID. 256 bytes is the longest ID that passes.
  for (const std::string& bad : {std::string(), std::string("   "), std::string(257, 'a')})
    EXPECT_EQ(start_system_audio(capture, bad, sink, device(16000, {})).error().message, refusal);
  EXPECT_EQ(opened.load(), 0);
  EXPECT_TRUE(start_system_audio(capture, std::string(256, 'a'), sink, device(16000, {})).ok());
  ASSERT_TRUE(start_system_audio(capture, " a ", sink, device(16000, {std::vector<float>(100, 0.25f)})).ok());
  // 100 samples do not fill a chunk of 960, so they go out when the capture ends. The events are
  // read right after this call, so it must not return before that last chunk was emitted.
  ASSERT_TRUE(stop_system_audio(capture, " a ").ok());
  auto got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, "island:system-audio-chunk");
  EXPECT_EQ(got.back().second["sessionId"], " a ");
  EXPECT_EQ(got.back().second["samples"].size(), 100u);
  // 0.25 has an exact binary form, so the float that went in equals the double read back from the
  // JSON.
  EXPECT_EQ(got.back().second["samples"][0], 0.25);
  EXPECT_EQ(got.back().second["sampleRate"], 16000);
  // At 16 samples a millisecond 100 samples last 6 ms in whole numbers, so the chunk is dated to
  // its first sample: 999,994.
  EXPECT_EQ(got.back().second["capturedAt"], 1'000'000 - 100 / 16);
}

TEST_F(Capture, TheSameSessionIsLeftRunningAndAnotherReplacesIt) {
  // 960 samples fill exactly one chunk, so it goes out without waiting for the end of the session.
  ASSERT_TRUE(start_system_audio(capture, "one", sink, device(16000, {std::vector<float>(960, 0.1f)})).ok());
  ASSERT_TRUE(start_system_audio(capture, "one", sink, device(16000, {})).ok());
  EXPECT_EQ(opened.load(), 1) << "a second start of the running session does not reopen the device";
  // Stopping an ID that is not running succeeds and leaves the running session alone, so a late
  // stop cannot end its successor.
  EXPECT_TRUE(stop_system_audio(capture, "other").ok());
  EXPECT_EQ(capture.running_session(), "one");
  ASSERT_TRUE(start_system_audio(capture, "two", sink, device(16000, {std::vector<float>(17, 0.2f)})).ok());
  EXPECT_EQ(opened.load(), 2);
  ASSERT_TRUE(stop_system_audio(capture, "two").ok());
  auto got = events();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().second["sessionId"], "one");
  EXPECT_EQ(got.front().second["capturedAt"], 1'000'000 - 60);
  EXPECT_EQ(got.back().second["sessionId"], "two");
  EXPECT_EQ(got.back().second["samples"].size(), 17u);
  // 17 samples are 1 ms in whole numbers, as 960 are 60 ms above.
  EXPECT_EQ(got.back().second["capturedAt"], 1'000'000 - 1);
  EXPECT_FALSE(capture.running_session().has_value());
}

// The meeting recording holds each chunk before the island hears of it, so a chunk the island
// has is never missing from the recording.
TEST_F(Capture, TheRecordingHoldsAChunkBeforeTheIslandHearsOfIt) {
  std::mutex mu;
  std::vector<std::size_t> heard_before;  // chunk events the island had at each write
  // Notes how many chunks the island already has at the moment of each write. The count is
  // finished before `mu` is taken, so the sink's lock and this one are not held together.
  MeetingAudioRecord record = [&](std::string_view, std::span<const float>) {
    std::size_t chunks = 0;
    for (const auto& e : events()) chunks += e.first == "island:system-audio-chunk";
    std::lock_guard hold(mu);
    heard_before.push_back(chunks);
  };
  auto writes = [&] {
    std::lock_guard hold(mu);
    return heard_before.size();
  };
  std::deque<std::vector<float>> packets = {std::vector<float>(960, 0.1f), std::vector<float>(960, 0.2f)};
  ASSERT_TRUE(start_system_audio(capture, "rec", sink, device(16000, std::move(packets)), record).ok());
  // The source can be stopped between packets, so the test waits, for about 4 seconds at most,
  // until both chunks are out before it stops the session.
  for (int i = 0; i < 2000 && events().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(stop_system_audio(capture, "rec").ok());
  ASSERT_EQ(writes(), 2u);
  // Before the first write the island has nothing, before the second it has one chunk. Emitting
  // ahead of the write would give 1 and 2.
  EXPECT_EQ(heard_before, (std::vector<std::size_t>{0, 1}));
}

TEST_F(Capture, AStartFailureAndADeviceLossReachTheIslandAndTheStop) {
  open_error = "No default playback device is available; select an output in the sound settings of PulseAudio or PipeWire: none";
  EXPECT_EQ(start_system_audio(capture, "s", sink, device(16000, {})).error().message, *open_error);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "island:system-audio-error");
  EXPECT_EQ(got[0].second.dump(), Json({{"sessionId", "s"}, {"error", *open_error}}).dump());

  // The failed start did not keep the slot, so the same session ID can be started again.
  open_error.reset();
  const std::string lost = "PulseAudio playback capture stopped; the output may have disconnected: gone";
  ASSERT_TRUE(start_system_audio(capture, "s", sink, device(16000, {std::vector<float>(10, 0.1f)}, lost)).ok());
  // The worker ends by itself; the stop then answers how it ended.
  for (int i = 0; i < 2000 && events().size() < 3; ++i) std::this_thread::sleep_for(2ms);
  got = events();
  // The three events are the failed start from above, the chunk with the 10 leftover samples, and
  // the loss.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2].first, "island:system-audio-chunk") << "the buffered rest still goes out";
  EXPECT_EQ(got.back().second["error"], lost);
  // The outcome of a worker that ended by itself is kept for this stop and given out once; the
  // next stop finds nothing and succeeds.
  EXPECT_EQ(stop_system_audio(capture, "s").error().message, lost);
  EXPECT_TRUE(stop_system_audio(capture, "s").ok()) << "nothing left to stop";
}

TEST(SystemAudioSource, ASoundServerThatNeverAnswersFailsTheOpenInTime) {
  test::TempDir dir;
  const std::string path = (dir.path() / "silent").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens but is never accepted from: the system completes the connection from the
  // backlog, and the client then waits for a reply that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  const auto began = std::chrono::steady_clock::now();
  auto source = platform::open_system_audio_source(300ms);
  ::unsetenv("PULSE_SERVER");
  ::close(fd);
  // The variable is unset before this assertion, which leaves the test at once on failure and
  // would otherwise let later tests in the process inherit the silent server.
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message,
            "No default playback device is available; select an output in the sound settings of PulseAudio or "
            "PipeWire: the sound server did not answer within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(SystemAudioSource, TheDefaultSinksMonitorInEveryFormat) {
  if (auto why = test::PulsePeer::missing(); !why.empty()) GTEST_SKIP() << why;
  test::PulsePeer pulse;
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  // Every width, in either byte order, and 24-bit samples in 32-bit containers.
  for (const char* format : {"u8", "s16le", "s24le", "s32le", "float32le", "s24-32le", "s16be", "s24be", "s24-32be",
                             "s32be", "float32be"}) {
    SCOPED_TRACE(format);
    const std::string sink = std::string("qv_") + format;
    const std::string module = pulse.add_sink(sink, format, 48000);
    // The open is given no sink name, while the tone is played to the new sink by name, so it is
    // heard only if the open picked that sink's monitor.
    auto source = platform::open_system_audio_source(5s);
    ASSERT_TRUE(source.ok()) << source.error().message;
    EXPECT_EQ((*source)->sample_rate(), 48000u);
    pulse.play(sink, 1000, 3);
    std::vector<float> got;
    std::atomic<bool> stop{false};
    std::size_t loud_at = 0;  // where the tone was first heard
    auto ran = (*source)->run(stop, [&](std::span<const float> s) -> Result<void> {
      got.insert(got.end(), s.begin(), s.end());
      // Half a second must have arrived before the level is judged, which also guarantees the 4800
      // samples that `last` needs. The limit of 0.1 lies between silence and the tone's 0.354.
      if (loud_at == 0 && got.size() > 48000 / 2 && rms(std::span<const float>(got).last(4800)) > 0.1)
        loud_at = got.size();
      // 100 ms past the onset, the last 4800 samples hold the tone alone.
      if (loud_at != 0 && got.size() >= loud_at + 4800) stop = true;
      // Ends the run with an error after 4 seconds of samples, so a monitor that delivers nothing
      // but silence cannot keep the test running forever.
      if (got.size() > 48000 * 4) return fail("no tone arrived");
      return ok();
    });
    EXPECT_TRUE(ran.ok()) << ran.error().message;
    // A sine at half strength: read at the wrong width or byte order it would not be.
    if (got.size() >= 4800) {
      EXPECT_NEAR(rms(std::span<const float>(got).last(4800)), 0.5 / std::sqrt(2.0), 0.05);
    }
    pulse.ctl("unload-module " + module);
  }
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace qv::speech
