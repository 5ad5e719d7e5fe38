// Saving a meeting through the real program: the island records and publishes the idle
// meeting, the meetings window saves it, and the results are read with the peers' own tools:
// sqlite3 on meetings.db, soxi and sox on the WAVE file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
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

// Runs a shell command and returns what it writes to standard output. The exit status is dropped
// and a failed popen gives an empty string, so a tool that is not installed shows up as a text
// mismatch in the caller. Error output is not collected unless the command redirects it, as the
// sox stat call below does.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// Copies four bytes in the byte order of the host, which agrees with the little-endian sizes of a
// WAVE header on a little-endian machine. There is no bounds check: the caller has to know that at
// + 4 lies within the string.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Escapes slashes and nothing else, so "/tmp/a.wav" becomes "/scheme/asset/%2Ftmp%2Fa.wav". A path
// with spaces, percent signs or question marks would need more escaping than this gives.
std::string asset_target(const std::filesystem::path& file) {
  std::string out = "/scheme/asset/";
  for (char c : file.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// Each segment ends 900 ms after its start, which is where the expected end time of the saved
// meeting comes from.
Json segment(std::string id, std::string text, bool final, std::uint64_t start) {
  return Json{{"id", id},     {"source", "mic"}, {"startedAt", start}, {"endedAt", start + 900},
              {"text", text}, {"final", final},  {"translation", ""},  {"translatedSource", ""},
              {"translatedLanguage", ""}, {"speakerIds", {2}}, {"speakerName", "Ana"}};
}

TEST(MeetingSaveEndToEnd, TheIdleMeetingIsStoredWithItsMixedRecording) {
  test::TempDir fixtures;
  const auto tone = fixtures.path() / "tone.f32";
  // One second at 16,000 mono samples of four bytes gives the 64,000 bytes checked below. The raw
  // little-endian form has no header, so the floats can be overwritten in place.
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -e floating-point -b 32 -L -t raw '" + tone.string() +
                         "' synth 1 sine 440 2>/dev/null").c_str()),
            0);
  auto samples = read_file(tone);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 64'000u);
  // The two values beyond 1.0 have to be clamped, and 0.5 × 32767 = 16383.5 has to be rounded up,
  // so a conversion that wraps or truncates fails on these samples.
  const float loud[3] = {1.5f, -1.5f, 0.5f};  // the first three become 32767, -32767 and 16384
  std::memcpy(samples->data(), loud, sizeof loud);

  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  // The name given to connect decides what a connection may do: further down the same save request
  // is refused for the island and accepted for the transcript window.
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  ASSERT_TRUE(island && meetings);

  // Opens the recording session that the push on the next line names in its x-session header.
  ASSERT_TRUE(island->call("meeting_audio_begin", {{"meetingId", "meet-7"}, {"sessionId", "cap-1"}}).contains("ok"));
  ASSERT_TRUE(island->call_raw("meeting_audio_push", {{"x-session", "cap-1"}}, *samples).contains("ok"));

  // The segments are out of time order on purpose, s2 before s1, with one blank and one unfinished
  // entry among them, so that sorting and filtering both show in the saved meeting.
  Json snapshot = {{"revision", 12},
                   {"meetingId", "meet-7"},
                   {"startedAt", 1'700'000'000'000ull},
                   {"status", "listening"},
                   {"sources", {{"system", "idle"}, {"mic", "listening"}}},
                   {"segments",
                    {segment("s2", "Could you send the budget by Friday?", true, 1'700'000'002'000ull),
                     segment("s1", "Hello all.", true, 1'700'000'001'000ull), segment("s3", "  ", true, 1'700'000'003'000ull),
                     segment("s4", "still talking", false, 1'700'000'004'000ull)}},
                   {"answers",
                    {{{"id", "a1"}, {"meetingId", "meet-7"}, {"segmentId", "s2"}, {"question", "Budget by Friday?"},
                      {"companionName", "Quon"}, {"text", "Yes, I will send it Thursday."}, {"status", "complete"},
                      {"error", ""}}}},
                   {"error", ""},
                   {"speechModel", "base"},
                   {"translationLanguage", ""},
                   {"translating", false}};
  // Leaves a draft on disk, so that the missing draft files after the save prove a removal.
  ASSERT_TRUE(island->call("save_meeting_draft", {{"snapshot", snapshot}}, 20s).contains("ok"));
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot}}).contains("ok"));
  EXPECT_EQ(meetings->call("save_meeting", {{"title", "Budget"}, {"note", ""}}, 20s)["error"],
            "Stop capture and wait for final transcription before saving.");
  // The meeting is still listening here, yet the island gets the message about the window: the
  // caller is checked before the state of the meeting.
  EXPECT_EQ(island->call("save_meeting", {{"title", "Budget"}, {"note", ""}}, 20s)["error"],
            "Only the transcription window can manage meeting notes.");

  // The save request carries only a title and a note, so the transcript and its state have to
  // reach the program through another publish.
  snapshot["revision"] = 13;
  snapshot["status"] = "idle";
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot}}).contains("ok"));
  // The ordered call keeps the keys as they were sent, which the key list below depends on. The
  // padded title checks trimming.
  const OrderedJson saved = meetings->call_ordered("save_meeting", {{"title", "  Budget review  "}, {"note", "Agenda"}}, 30s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 500);
  const OrderedJson& m = saved["ok"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "note", "startedAt", "endedAt", "updatedAt", "segments",
                                            "answers", "folder", "pinned", "insights", "durationMs"}));
  EXPECT_EQ(m["title"], "Budget review");
  EXPECT_EQ(m["note"], "Agenda\n\n### Suggested reply · Quon\n\nQuestion: Budget by Friday?\n\nYes, I will send it Thursday.");
  EXPECT_EQ(m["startedAt"], 1'700'000'000'000ll);
  // The end comes from the last segment that is kept: s2 starts at 2,000 ms past the meeting start
  // and lasts 900. Counting s4 would have given 4,900.
  EXPECT_EQ(m["endedAt"], 1'700'000'002'900ll);
  ASSERT_EQ(m["segments"].size(), 2u);  // the blank and the unfinished ones are not kept
  // s1 was second in the snapshot but starts one second earlier than s2.
  EXPECT_EQ(m["segments"][0]["id"], "s1");
  EXPECT_EQ(m["segments"][1]["speakerIds"].dump(), "[2]");
  EXPECT_EQ(m["answers"].size(), 1u);
  EXPECT_EQ(m["insights"].dump(), R"({"overview":"","decisions":[],"actions":[],"highlights":[]})");
  EXPECT_EQ(m["durationMs"], 1000);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "Quonvelli" / "meeting-draft-a.json"));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "Quonvelli" / "meeting-draft-b.json"));

  const auto db = home.data() / "Quonvelli" / "meetings.db";
  // sqlite3 puts a bar between columns, so the empty folder at the end of the meeting row leaves a
  // trailing bar.
  EXPECT_EQ(output_of("sqlite3 '" + db.string() + "' 'PRAGMA user_version; SELECT id, title, revision, audio_duration_ms, "
                      "pinned, folder FROM meetings; SELECT segment_id, source, speaker_ids, speaker_name FROM "
                      "meeting_segments ORDER BY segment_id;'"),
            "6\nmeet-7|Budget review|13|1000|0|\ns1|mic|[2]|Ana\ns2|mic|[2]|Ana\n");

  const auto folder = home.local() / "Quonvelli" / "meeting-audio";
  const auto wave = folder / "meet-7.wav";
  EXPECT_EQ(output_of("soxi -r '" + wave.string() + "'; soxi -c '" + wave.string() + "'; soxi -b '" + wave.string() +
                      "'; soxi -s '" + wave.string() + "'"),
            "16000\n1\n16\n16000\n");
  const std::string stat = output_of("sox '" + wave.string() + "' -n stat 2>&1");
  EXPECT_NE(stat.find("Samples read:             16000"), std::string::npos) << stat;
  // 32767 / 32768 = 0.999969. The minimum has the same size because the float conversion clamps to
  // -32767, not to -32768.
  EXPECT_NE(stat.find("Maximum amplitude:     0.999969"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Minimum amplitude:    -0.999969"), std::string::npos) << stat;
  auto bytes = read_file(wave);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 44u + 32'000u);
  // The size at offset 4 leaves out the first eight bytes of the file: 32,044 - 8 = 32,036. The
  // one at offset 40 counts sample bytes alone.
  EXPECT_EQ(u32_at(*bytes, 4), 32'036u);
  EXPECT_EQ(u32_at(*bytes, 40), 32'000u);
  std::int16_t first[3];
  std::memcpy(first, bytes->data() + 44, sizeof first);
  EXPECT_EQ(first[0], 32767);
  EXPECT_EQ(first[1], -32767);
  EXPECT_EQ(first[2], 16384);
  EXPECT_FALSE(std::filesystem::exists(folder / ".meet-7.mic.pcm"));

  const OrderedJson info = meetings->call_ordered("meeting_audio_info", {{"meetingId", "meet-7"}});
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["durationMs"], 1000);
  EXPECT_EQ(info["ok"]["peaks"].size(), 8u);
  // Peaks are in thousandths of full scale, and the clamped samples at the start reach it.
  EXPECT_EQ(info["ok"]["peaks"][0], 1000);
  EXPECT_EQ(info["ok"]["path"], wave.string());

  // The front end plays the final recording and reads its description; a track in progress is
  // not served, nor is anything without the scheme token.
  const std::string token = program.info()["schemeToken"];
  auto played = test::scheme_get(program.port(), token, asset_target(wave));
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, *bytes);
  // Puts a file back under the name of a live track, so the 403 is a refusal and not a missing
  // file.
  ASSERT_TRUE(write_file_atomic(folder / ".meet-7.mic.pcm", "live track"));
  EXPECT_EQ(test::scheme_get(program.port(), token, asset_target(folder / ".meet-7.mic.pcm")).status, 403);
  // The test never writes this file, so the 200 also shows that saving left a description beside
  // the recording.
  EXPECT_EQ(test::scheme_get(program.port(), token, asset_target(folder / "meet-7.json")).status, 200);
  EXPECT_NE(test::scheme_get(program.port(), std::string(64, '0'), asset_target(wave)).status, 200);
  // The saves below run with no track in place, which lets the stored duration be checked for
  // staying as it was.
  std::filesystem::remove(folder / ".meet-7.mic.pcm");

  // The same snapshot saves again; an older one is refused.
  ASSERT_TRUE(meetings->call("save_meeting", {{"title", "Budget review"}, {"note", m["note"]}}, 30s).contains("ok"));
  snapshot["revision"] = 14;
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot}}).contains("ok"));
  ASSERT_TRUE(meetings->call("save_meeting", {{"title", "Budget review"}, {"note", ""}}, 30s).contains("ok"));
  // The revision moves on to 14 while the duration stays at 1000, though this save had no new
  // audio.
  EXPECT_EQ(output_of("sqlite3 '" + db.string() + "' 'SELECT revision, audio_duration_ms FROM meetings'"), "14|1000\n");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
