// The meeting recorder over a temporary local folder: sessions admitted per meeting, samples
// as the tracks store them, the sweep of stale tracks by their last-write time, and the
// description of a final recording.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/meetings/meeting_audio.h"
#include "app/platform/system_audio.h"
#include "app/speech/system_audio_worker.h"
#include "tests/support/fake_time.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::meetings {
namespace {

// Reads a track back as little-endian 16-bit samples, put together byte by byte so the result does
// not depend on the machine: bytes 00 20 give 0x2000, or 8192. The casts to uint8_t stop a
// negative char from spreading its sign. A missing file gives an empty list, so tests that care
// about the file itself check for it separately.
std::vector<std::int16_t> track(std::string_view id, std::string_view source) {
  auto bytes = read_file(meeting_track_path(id, source));
  if (!bytes) return {};
  std::vector<std::int16_t> out(bytes->size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>((*bytes)[2 * i]) |
                                       (static_cast<std::uint8_t>((*bytes)[2 * i + 1]) << 8));
  return out;
}

// Sets both the access and the write time of a file. The assertion inside leaves only this helper
// when it fails; the calling test goes on.
void set_mtime(const std::filesystem::path& path, std::uint64_t unix_ms) {
  timeval times[2];
  for (auto& t : times) {
    t.tv_sec = static_cast<time_t>(unix_ms / 1000);
    // The milliseconds left over after whole seconds, as microseconds: a time ending in 599,999 ms
    // gives 999 ms, stored as 999,000. Dropping them would blur the sweep's limit, which is tested
    // to the millisecond.
    t.tv_usec = static_cast<suseconds_t>(unix_ms % 1000 * 1000);
  }
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Each test gets a new fixture and so its own temporary folders; no track from one test can be
// found by another.
class MeetingAudio : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
};

TEST_F(MeetingAudio, SamplesAreStoredClampedAndRoundedHalfAwayFromZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Samples are clamped to -1 to 1, multiplied by 32767 and rounded. 0.5 gives 16383.5 and becomes
  // 16384, -0.5 becomes -16384, and 0.25 gives 8191.75 and becomes 8192. Since -1.0 maps to
  // -32767, the value -32768 does not occur. Infinity clamps like any large value, and NaN is
  // stored as silence.
  const std::vector<Case> cases = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {1.0f, 32767}, {-1.0f, -32767},
      {0.0f, 0}, {0.25f, 8192}, {std::numeric_limits<float>::infinity(), 32767},
      {std::nanf(""), 0},
  };
  MeetingRecorder recorder;
  ASSERT_TRUE(recorder.begin("m1", "s1"));
  std::vector<float> in;
  std::vector<std::int16_t> expected;
  for (const auto& c : cases) {
    // Checks the conversion alone while collecting the same values into one batch, which is then
    // compared with what append writes to disk.
    EXPECT_EQ(track_sample(c.in), c.out) << c.in;
    in.push_back(c.in);
    expected.push_back(c.out);
  }
  recorder.append("mic", "s1", in);
  recorder.append("system", "s1", std::vector<float>{0.25f});
  EXPECT_EQ(track("m1", "mic"), expected);
  // The system track holds its single sample and none of the microphone's: the source name picks
  // the file, and each track keeps its own count.
  EXPECT_EQ(track("m1", "system"), std::vector<std::int16_t>{8192});
  EXPECT_EQ(recorder.current()->mic_samples, cases.size());
  EXPECT_EQ(recorder.current()->system_samples, 1u);
}

TEST_F(MeetingAudio, OnlyAdmittedSessionsOfTheCurrentMeetingAreRecorded) {
  MeetingRecorder recorder;
  const std::vector<float> one = {0.5f};
  recorder.append("mic", "s1", one);  // no recording yet: dropped
  ASSERT_TRUE(recorder.begin("meet-A", "s1"));
  ASSERT_TRUE(recorder.begin("meet-A", "s1"));
  ASSERT_TRUE(recorder.begin("meet-A", "s2"));
  // Admitting s1 twice lists it once, and sessions stay in the order they were admitted.
  EXPECT_EQ(recorder.current()->sessions, (std::vector<std::string>{"s1", "s2"}));
  recorder.append("mic", "s1", one);
  recorder.append("mic", "s2", one);
  recorder.append("mic", "s3", one);  // never admitted
  recorder.append("mic", "s1", {});
  // One sample each from s1 and s2. The append before any begin, the one from s3 and the empty
  // batch have left nothing behind.
  EXPECT_EQ(track("meet-A", "mic").size(), 2u);

  // Another meeting ends this one and deletes its tracks.
  ASSERT_TRUE(recorder.begin("meet-B", "s3"));
  EXPECT_FALSE(std::filesystem::exists(meeting_track_path("meet-A", "mic")));
  EXPECT_FALSE(std::filesystem::exists(meeting_track_path("meet-A", "system")));
  // The list starts afresh for the new meeting: s3, turned away during the first one, is admitted
  // now, and s1 and s2 are gone.
  EXPECT_EQ(recorder.current()->sessions, std::vector<std::string>{"s3"});
  recorder.append("mic", "s1", one);  // admitted for A only
  EXPECT_TRUE(track("meet-B", "mic").empty());

  recorder.discard("meet-A");  // not the current one
  EXPECT_TRUE(recorder.current());
  // Meeting IDs are compared exactly, so a difference in case leaves the recording running.
  recorder.discard("meet-b");
  EXPECT_TRUE(recorder.current());
  recorder.discard("meet-B");
  EXPECT_FALSE(recorder.current());
  EXPECT_FALSE(std::filesystem::exists(meeting_track_path("meet-B", "mic")));
}

TEST_F(MeetingAudio, IdsOutsideTheFileNameAlphabetAreRefused) {
  MeetingRecorder recorder;
  const std::string sentence = "A meeting ID and capture session ID are required to record audio.";
  // IDs become file names, so they must be 1 to 64 characters from a small set. The cases cover
  // both empty IDs, 65 characters, path separators, a space, a dot, a newline and a letter outside
  // ASCII.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "s"}, {"m", ""}, {std::string(65, 'm'), "s"}, {"m", std::string(65, 's')}, {"../m", "s"},
      {"a/b", "s"}, {"a b", "s"}, {"m.1", "s"}, {"m", "s\n"}, {"m\xc3\xa9", "s"},
  };
  for (const auto& [meeting, session] : refused) {
    auto begun = recorder.begin(meeting, session);
    ASSERT_FALSE(begun) << meeting << "/" << session;
    EXPECT_EQ(begun.error().message, sentence);
    // Reading refuses these as well, including the rows whose meeting ID is fine but has no files.
    EXPECT_FALSE(read_meeting_audio_info(meeting));
  }
  // The checks run before anything is written, so ten refused calls have not even created the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(meeting_audio_dir()));
  // The upper limit itself is allowed, and so are capitals, digits, the underscore and the hyphen.
  EXPECT_TRUE(recorder.begin(std::string(64, 'm'), "Session_9-x"));
}

TEST_F(MeetingAudio, OpeningARecordingSweepsTracksUnwrittenForADayAndContinuesTheRest) {
  // A fixed time shared by the file ages and the recorder's clock makes the one-day limit exact,
  // however long the test runs.
  const std::uint64_t now = 1'900'000'000'000;
  ASSERT_TRUE(create_private_dirs(meeting_audio_dir()));
  struct File {
    std::string name;
    std::uint64_t age_ms;
    bool kept;
  };
  // A track is swept only when it is older than 86,400,000 ms; exactly one day is kept. The name
  // must also start with a dot and end in .pcm, which spares the finished .wav and the .bak file
  // whatever their age. A bare .pcm meets both conditions and goes.
  const std::vector<File> files = {
      {".old.mic.pcm", 25 * 3'600'000ull, false},
      {".old.system.pcm", 86'400'001ull, false},
      {".edge.mic.pcm", 86'400'000ull, true},
      {".fresh.mic.pcm", 3'600'000ull, true},
      {"old.wav", 30 * 86'400'000ull, true},
      {".old.pcm.bak", 30 * 86'400'000ull, true},
      {".pcm", 30 * 86'400'000ull, false},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(write_file_atomic(meeting_audio_dir() / f.name, std::string(10, 'x')));
    // The time has to be set after the write, since writing gives the file the real current time.
    set_mtime(meeting_audio_dir() / f.name, now - f.age_ms);
  }
  // The same meeting, crashed an hour ago: its mic track continues from 3 samples.
  ASSERT_TRUE(write_file_atomic(meeting_track_path("m1", "mic"), std::string(7, '\0')));
  set_mtime(meeting_track_path("m1", "mic"), now - 3'600'000);

  // The recorder takes its time from this clock, while the ages come from the write times set
  // above. With the real clock the two would not fit together.
  MeetingRecorder recorder(Clock{[&] { return now; }});
  ASSERT_TRUE(recorder.begin("m1", "s1"));
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(meeting_audio_dir() / f.name), f.kept) << f.name;
  EXPECT_EQ(recorder.current()->mic_samples, 3u);
  EXPECT_EQ(recorder.current()->system_samples, 0u);
  recorder.append("mic", "s1", std::vector<float>{1.0f});
  EXPECT_EQ(std::filesystem::file_size(meeting_track_path("m1", "mic")), 9u);  // appended, never truncated

  // A begin that only admits another session sweeps nothing.
  ASSERT_TRUE(write_file_atomic(meeting_audio_dir() / ".later.mic.pcm", "x"));
  // Two days old, so a sweep would remove it. That it survives the second begin shows sweeping
  // belongs to opening a recording, not to admitting a session.
  set_mtime(meeting_audio_dir() / ".later.mic.pcm", now - 2 * 86'400'000ull);
  ASSERT_TRUE(recorder.begin("m1", "s2"));
  EXPECT_TRUE(std::filesystem::exists(meeting_audio_dir() / ".later.mic.pcm"));
}

TEST_F(MeetingAudio, TheDescriptionIsReadOnlyBesideItsRecording) {
  ASSERT_TRUE(create_private_dirs(meeting_audio_dir()));
  struct Case {
    const char* name;
    // Empty means no description file is written at all, which is a different case from a file
    // with broken content.
    std::optional<std::string> description;
    bool wave;
    bool answered;
  };
  // Only a complete description next to a recording is answered. A missing file, missing peaks, a
  // repeated key, a negative duration and broken JSON all give no answer instead of a partial one.
  const std::vector<Case> cases = {
      {"both files", R"({"durationMs":1000,"peaks":[0,1000,3],"extra":true})", true, true},
      {"no recording", R"({"durationMs":1000,"peaks":[0]})", false, false},
      {"no description", std::nullopt, true, false},
      {"no peaks", R"({"durationMs":1000})", true, false},
      {"repeated key", R"({"durationMs":1000,"peaks":[],"durationMs":2})", true, false},
      {"negative duration", R"({"durationMs":-1,"peaks":[]})", true, false},
      {"not JSON", "{", true, false},
  };
  for (const auto& c : cases) {
    // Both files are removed first so that one case cannot pass on what the last one left.
    // Removing a file that is not there is no error.
    std::filesystem::remove(meeting_audio_description_path("m1"));
    std::filesystem::remove(meeting_wave_path("m1"));
    if (c.description) {
      ASSERT_TRUE(write_file_atomic(meeting_audio_description_path("m1"), *c.description));
    }
    if (c.wave) {
      // Four bytes are enough here: the case still gets its answer, so the audio itself need not
      // be valid to be described.
      ASSERT_TRUE(write_file_atomic(meeting_wave_path("m1"), "RIFF"));
    }
    auto info = read_meeting_audio_info("m1");
    ASSERT_EQ(info.has_value(), c.answered) << c.name;
    if (info) {
      // The answer is built anew, not passed through: the extra key is gone and the recording's
      // path is added at the end. The expected path goes through the JSON writer so that it is
      // quoted and escaped in the same way.
      EXPECT_EQ(dump_json(*info), R"({"durationMs":1000,"peaks":[0,1000,3],"path":)" +
                                      dump_json(OrderedJson(meeting_wave_path("m1").string())) + "}");
    }
  }
}

// A monitor that delivers its packets once, then idles until stopped.
class ScriptedMonitor : public platform::SystemAudioSource {
 public:
  // Keeps its own copy of the packet, because run may read it after the code that made it has
  // moved on.
  explicit ScriptedMonitor(std::vector<float> packet) : packet_(std::move(packet)) {}
  std::uint32_t sample_rate() const override { return 16000; }
  // Delivers the packet before it looks at the stop flag, so even a capture stopped at once gets
  // all its samples. An error from the receiver ends the run and is passed on.
  Result<void> run(const std::atomic<bool>& stop,
                   const std::function<Result<void>(std::span<const float>)>& on_samples) override {
    if (auto r = on_samples(packet_); !r) return r;
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ok();
  }

 private:
  std::vector<float> packet_;
};

// The system-audio capture records each chunk into the system track of an admitted session.
TEST_F(MeetingAudio, TheSystemAudioCaptureFeedsTheSystemTrack) {
  // Shared so that the callback below holds its own reference and the recorder lives as long as
  // anything can still record into it.
  auto recorder = std::make_shared<MeetingRecorder>();
  ASSERT_TRUE(recorder->begin("m1", "cap-1"));
  // The link between capture and recorder: the capture knows its session and samples, and this
  // adds the track's name. Whether the session is admitted is left to append.
  speech::MeetingAudioRecord record = [recorder](std::string_view session, std::span<const float> samples) {
    recorder->append("system", session, samples);
  };
  test::RecordingSink sink;
  // Plays 2,000 samples of one level.
  struct LevelOutput final : speech::SystemAudioOutput {
    explicit LevelOutput(float level) : level(level) {}
    Result<std::unique_ptr<platform::SystemAudioSource>> open() const override {
      // Each open makes a new monitor with its own 2,000 samples, so both captures in the loop
      // have a full packet to play.
      return std::unique_ptr<platform::SystemAudioSource>(std::make_unique<ScriptedMonitor>(std::vector<float>(2000, level)));
    }
    float level;
  };
  test::FakeTime time{1'000'000};
  // The device holds a pointer to the fake time, so the time is declared first and outlives both
  // captures.
  auto device = [&time](float level) { return speech::SystemAudioDevice{std::make_shared<LevelOutput>(level), &time}; };
  // Only cap-1 was admitted. The two sessions play different levels, so a leak from cap-9 would
  // show as samples of 8192 among those of 16384 as well as in the count.
  for (const std::string session : {"cap-1", "cap-9"}) {
    speech::SystemAudioCapture capture;
    ASSERT_TRUE(speech::start_system_audio(capture, session, sink, device(session == "cap-1" ? 0.5f : 0.25f), record));
    // The tracks are read right after the loop with no waiting, so the test relies on all chunks
    // having been recorded by the time this call returns.
    ASSERT_TRUE(speech::stop_system_audio(capture, session));
  }
  // 2,000 samples of the admitted session, in chunks; nothing of the other; the mic untouched.
  EXPECT_EQ(track("m1", "system"), std::vector<std::int16_t>(2000, 16384));
  EXPECT_TRUE(track("m1", "mic").empty());
  EXPECT_EQ(recorder->current()->system_samples, 2000u);
}

}  // namespace
}  // namespace qv::meetings
