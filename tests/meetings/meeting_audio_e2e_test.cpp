// The meeting recording through the real program: the island opens it and pushes microphone
// samples made by sox; only admitted sessions reach the track, malformed pushes are refused,
// and only the island records while the meetings windows may read a final recording's
// description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/core/files.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Packs samples as the raw 32-bit floats a push body carries, in the machine's own byte order.
// That agrees with the sox output, which is written little-endian, on a little-endian machine.
std::string floats(std::initializer_list<float> samples) {
  std::string bytes(samples.size() * 4, '\0');
  std::memcpy(bytes.data(), std::data(samples), bytes.size());
  return bytes;
}

// Copies the bytes instead of casting the pointer, which avoids reading 16-bit values through a
// char buffer. An odd last byte would be ignored.
std::vector<std::int16_t> shorts(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

TEST(MeetingAudioEndToEnd, TheIslandRecordsItsMicrophoneIntoTheMeetingTrack) {
  test::TempDir fixtures;
  const auto tone = fixtures.path() / "tone.f32";
  // One second of mono sound at 16,000 Hz as headerless floats, so the file can be sent as a push
  // body unchanged. The test needs sox to be installed.
  const std::string make = "sox -n -r 16000 -c 1 -e floating-point -b 32 -L -t raw '" + tone.string() +
                           "' synth 1 sine 440 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  auto tone_bytes = read_file(tone);
  ASSERT_TRUE(tone_bytes);
  // 16,000 samples of 4 bytes make 64,000. The exact size is checked first because the track
  // lengths further down depend on it.
  ASSERT_EQ(tone_bytes->size(), 16'000u * 4);

  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  // The name given on connecting is the window the program takes the client for, and it decides
  // which calls are allowed.
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  ASSERT_TRUE(island && meetings);
  const auto folder = home.local() / "Quonvelli" / "meeting-audio";
  const auto mic = folder / ".meet-1.mic.pcm";

  EXPECT_EQ(meetings->call("meeting_audio_begin", {{"meetingId", "meet-1"}, {"sessionId", "cap-1"}})["error"],
            "Only the island can record meeting audio.");
  // Checked before any admitted begin: a refused call must leave nothing on disk, not even the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The meeting ID becomes part of a file name, so one that could lead out of the folder is
  // refused with the same sentence as a missing one.
  EXPECT_EQ(island->call("meeting_audio_begin", {{"meetingId", "../x"}, {"sessionId", "cap-1"}})["error"],
            "A meeting ID and capture session ID are required to record audio.");
  ASSERT_TRUE(island->call("meeting_audio_begin", {{"meetingId", "meet-1"}, {"sessionId", "cap-1"}}).contains("ok"));
  // Begin creates both tracks at once, so the system track exists though this test never sends
  // computer audio.
  EXPECT_TRUE(std::filesystem::exists(folder / ".meet-1.system.pcm"));

  // The session travels in a header because the body is nothing but samples.
  const std::map<std::string, std::string> session = {{"x-session", "cap-1"}};
  // Two values lie outside the range from -1 to 1 to show that loud input is clamped, not refused.
  // The stored results are checked below.
  Json pushed = island->call_raw("meeting_audio_push", session, floats({1.5f, -1.5f, 0.5f}));
  ASSERT_TRUE(pushed.contains("ok")) << pushed.dump();
  ASSERT_TRUE(island->call_raw("meeting_audio_push", session, *tone_bytes).contains("ok"));
  // Audio of a session never admitted is dropped without an error.
  EXPECT_TRUE(island->call_raw("meeting_audio_push", {{"x-session", "cap-2"}}, floats({0.25f})).contains("ok"));

  struct Refusal {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string error;
  };
  // Each row breaks one rule: no session, a length that is not a multiple of 4, and one sample
  // more than the 200,000 a batch may hold.
  const std::vector<Refusal> refusals = {
      {"no session header", {}, floats({0.1f}), "Invalid meeting session."},
      {"a body of 6 bytes", session, std::string(6, '\0'), "Invalid audio body."},
      {"200,001 samples", session, std::string(200'001 * 4, '\0'), "The microphone batch is too large to record."},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(island->call_raw("meeting_audio_push", r.headers, r.body, 20s)["error"], r.error) << r.name;
  // Session and body are both valid here, so the window is the only reason left to refuse.
  EXPECT_EQ(meetings->call_raw("meeting_audio_push", session, floats({0.1f}))["error"],
            "Only the island can record meeting audio.");

  auto track = read_file(mic);
  ASSERT_TRUE(track);
  const auto samples = shorts(*track);
  // Read after all the refusals on purpose: exactly 3 + 16,000 samples show that neither the
  // refused pushes nor the unknown session left anything in the track.
  ASSERT_EQ(samples.size(), 3u + 16'000u);
  EXPECT_EQ(samples[0], 32767);
  EXPECT_EQ(samples[1], -32767);
  EXPECT_EQ(samples[2], 16384);
  float first_tone_sample = 0;
  std::memcpy(&first_tone_sample, tone_bytes->data() + 4 * 100, 4);
  // Tone sample 100 sits behind the three samples pushed first. Its expected value is worked out
  // from the float sox wrote, so the test does not depend on how sox computes a sine.
  EXPECT_EQ(samples[3 + 100], static_cast<std::int16_t>(std::lround(first_tone_sample * 32767.0)));

  // 200,000 samples are taken whole.
  ASSERT_TRUE(island->call_raw("meeting_audio_push", session, std::string(200'000 * 4, '\0'), 20s).contains("ok"));
  // 216,003 samples of 2 bytes each make 432,006 bytes, so the largest batch is added in full
  // behind the earlier audio.
  EXPECT_EQ(std::filesystem::file_size(mic), (3u + 16'000u + 200'000u) * 2);

  // No final recording yet; the settings window may not even ask.
  EXPECT_TRUE(meetings->call("meeting_audio_info", {{"meetingId", "meet-1"}})["ok"].is_null());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // Unlike the meetings window, which gets an empty answer when there is no recording, this window
  // gets an error.
  EXPECT_EQ(settings->call("meeting_audio_info", {{"meetingId", "meet-1"}})["error"],
            "This window cannot read meeting audio.");

  ASSERT_TRUE(island->call("meeting_audio_discard", {{"meetingId", "meet-1"}}).contains("ok"));
  EXPECT_FALSE(std::filesystem::exists(mic));
  // Stopping must still end with exit code 0 after the refusals and the discard.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
