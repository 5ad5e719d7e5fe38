// meetings.db over a temporary data folder: creation and upgrade of its schema, including
// files that sqlite3 builds at older and newer versions and two first openings at once; then
// saving snapshots into it and mixing the recording, with the refusals of each step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_draft.h"
#include "app/meetings/meeting_records.h"
#include "app/meetings/meeting_save.h"
#include "app/meetings/meeting_store.h"
#include "tests/support/temp_dir.h"

namespace qv::meetings {
namespace {

// Worked out on every call, so it follows the folder that app_data_dir() returns during the
// running test.
std::filesystem::path db_path() { return app_data_dir() / "meetings.db"; }

// Runs SQL text through the sqlite3 program on meetings.db.
void sqlite3_run(const std::string& sql) {
  // The folder may not exist yet, since this can run before the first open_meetings_db(). A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(create_private_dirs(app_data_dir()));
  const auto script = app_data_dir() / "fixture.sql";
  ASSERT_TRUE(write_file_atomic(script, sql));
  // The SQL is fed from a file because its own single quotes would end the quoting of a shell
  // argument.
  const std::string command = "sqlite3 '" + db_path().string() + "' < '" + script.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Names come back in the order the columns are declared, so callers compare order as well as
// content. The table name is pasted into the SQL text, so pass literals only. A statement that
// cannot be prepared gives an empty list.
std::vector<std::string> column_names(Db& db, const char* table) {
  auto st = db.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
  std::vector<std::string> out;
  while (st && *st->step()) out.push_back(st->text(0));
  return out;
}

std::int64_t count(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st);
  if (!st || !*st->step()) return -1;
  return st->int64(0);
}

// The tables lack answers_json, audio_duration_ms and speaker_name, which the upgrade has to add.
// The rows hold the awkward cases: a pinned value of 2, ids b and B with the same start time, and
// speaker lists that are valid, not JSON, and JSON with a negative number.
constexpr const char* kVersion3 = R"(
CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, note TEXT NOT NULL, started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, revision INTEGER NOT NULL,
  folder TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, insights_json TEXT NOT NULL DEFAULT '{}');
CREATE TABLE meeting_segments (meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  segment_id TEXT NOT NULL, source TEXT NOT NULL CHECK(source IN ('system', 'mic')), started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL, text TEXT NOT NULL, translation TEXT NOT NULL, translated_source TEXT NOT NULL,
  translated_language TEXT NOT NULL, speaker_ids TEXT NOT NULL DEFAULT '[]', PRIMARY KEY(meeting_id, segment_id));
INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision, pinned)
  VALUES ('old', 'Old one', 'n', 1, 2, 3, 4, 2);
INSERT INTO meeting_segments VALUES ('old', 'b', 'system', 5, 6, 'later', '', '', '', '[3]');
INSERT INTO meeting_segments VALUES ('old', 'B', 'mic', 5, 6, 'upper', '', '', '', 'not json');
INSERT INTO meeting_segments VALUES ('old', 'a', 'mic', 1, 2, 'first', 'primeiro', 'first', 'pt', '[-1]');
PRAGMA user_version = 3;
)";

// gtest builds a new fixture object for each test, so the temporary folders are made anew and no
// test sees the database of another.
class MeetingStore : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
};

TEST_F(MeetingStore, AFreshFileIsCreatedAtTheCurrentVersion) {
  auto db = open_meetings_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->user_version(), 6);
  EXPECT_EQ(column_names(*db, "meetings"),
            (std::vector<std::string>{"id", "title", "note", "started_at", "ended_at", "updated_at", "revision", "folder",
                                      "pinned", "insights_json", "answers_json", "audio_duration_ms"}));
  EXPECT_EQ(column_names(*db, "meeting_segments"),
            (std::vector<std::string>{"meeting_id", "segment_id", "source", "started_at", "ended_at", "text",
                                      "translation", "translated_source", "translated_language", "speaker_ids",
                                      "speaker_name"}));
  // The query counts the three names it lists, so one missing index lowers the result to 2.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_meetings_updated', "
                       "'idx_meeting_segments_time', 'idx_meetings_folder')"),
            3);
  // SQLite keeps this setting per connection, not in the file. Without it the ON DELETE CASCADE of
  // the segments would do nothing.
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  // The engine refuses a source other than the two.
  ASSERT_TRUE(db->exec("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                       "VALUES ('m', 't', '', 1, 2, 3, 4)"));
  // 'Mic' differs from an allowed source by case alone. Its parent row 'm' was inserted just
  // before, so a broken foreign key cannot be the reason for the refusal.
  EXPECT_FALSE(db->exec("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, "
                        "translation, translated_source, translated_language) VALUES ('m', 's', 'Mic', 1, 2, 't', '', '', '')"));
}

TEST_F(MeetingStore, AFileAtVersionThreeIsUpgradedAndReadsWithTheNewDefaults) {
  // The old file has to be in place before the first opening; otherwise the tables would exist
  // already and the script would fail.
  sqlite3_run(kVersion3);
  auto db = open_meetings_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->user_version(), 6);
  auto read = read_meeting(*db, "old");
  ASSERT_TRUE(read) << read.error().message;
  // Two layers are checked: the outer result says whether the read worked, the inner optional
  // whether there is such a meeting.
  ASSERT_TRUE(read->has_value());
  const OrderedJson m = saved_meeting_json(**read);
  // The column holds 2, and the JSON must carry a plain true.
  EXPECT_EQ(m["pinned"], true);
  EXPECT_EQ(m["durationMs"], 0);
  EXPECT_TRUE(m["answers"].empty());
  ASSERT_EQ(m["segments"].size(), 3u);
  // By start time, then id in byte order; unreadable speaker lists read as none.
  EXPECT_EQ(m["segments"][0]["id"], "a");
  // Both start at 5, so the id decides: 'B' is byte 0x42 and 'b' is 0x62. An order that ignored
  // case would leave the two tied.
  EXPECT_EQ(m["segments"][1]["id"], "B");
  EXPECT_EQ(m["segments"][2]["id"], "b");
  // [-1] parses as JSON, but a negative number is no speaker id, so the list reads as empty just
  // like the text that does not parse.
  EXPECT_EQ(m["segments"][0]["speakerIds"].dump(), "[]");
  EXPECT_EQ(m["segments"][1]["speakerIds"].dump(), "[]");
  EXPECT_EQ(m["segments"][2]["speakerIds"].dump(), "[3]");
  EXPECT_EQ(m["segments"][0]["speakerName"], "");
  EXPECT_EQ(m["segments"][0]["translation"], "primeiro");
  // The table has no column for this. A stored segment reads as final because saving drops the
  // unfinished ones.
  EXPECT_EQ(m["segments"][0]["final"], true);
  // Deleting the meeting takes its segments with it.
  ASSERT_TRUE(db->exec("DELETE FROM meetings WHERE id = 'old'"));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM meeting_segments"), 0);
}

TEST_F(MeetingStore, AFileOfANewerVersionIsRefusedUntouched) {
  // Version 7 is one above the current 6, and the keep table is there to show whether the refused
  // opening altered anything.
  sqlite3_run("CREATE TABLE keep (x); INSERT INTO keep VALUES (1); PRAGMA user_version = 7;");
  auto db = open_meetings_db();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "This meeting database was created by a newer Quonvelli version.");
  // Db::open skips the schema work of open_meetings_db(), so the file can be looked at as the
  // refusal left it.
  auto raw = Db::open(db_path());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->user_version(), 7);
  EXPECT_EQ(count(*raw, "SELECT count(*) FROM sqlite_master WHERE name = 'meetings'"), 0);
  EXPECT_EQ(count(*raw, "SELECT x FROM keep"), 1);
}

// Two windows asking at once (a listing beside the folders) both open the new file.
TEST_F(MeetingStore, FirstOpeningsAtTheSameTimeAllSucceed) {
  // A race need not show on one try, so the opening is repeated.
  for (int round = 0; round < 5; ++round) {
    // Removing the folder makes every round a true first creation. The connections of the round
    // before are closed by then, since each lived inside a thread that has been joined.
    std::filesystem::remove_all(app_data_dir());
    std::atomic<int> ready{0};
    // Each thread writes only its own slot and the vector is not resized, so no lock is needed;
    // the strings are read after the joins.
    std::vector<std::string> failures(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i)
      threads.emplace_back([&, i] {
        // The counter works as a starting gate: a thread spins until all six have arrived, so the
        // openings overlap instead of following the order of thread creation.
        ++ready;
        while (ready.load() < static_cast<int>(failures.size())) std::this_thread::yield();
        auto db = open_meetings_db();
        if (!db) failures[i] = db.error().message;
      });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
  }
}

// Speaker ids and name are left out, so these snapshots also rely on the reader accepting segments
// without them. The end is 500 ms after the start.
Json segment(std::string id, std::string text, bool final = true, std::uint64_t start = 1000) {
  return Json{{"id", id},          {"source", "system"},     {"startedAt", start},
              {"endedAt", start + 500}, {"text", text},      {"final", final},
              {"translation", ""}, {"translatedSource", ""}, {"translatedLanguage", ""}};
}

// Passes the JSON through the real snapshot reader, so the saves get the form that it produces.
// The result is dereferenced unchecked: the arguments have to make a valid snapshot. A case that
// needs a broken one changes the returned value afterwards.
OrderedJson live(std::uint64_t revision, Json segments, Json answers = Json::array(), std::string status = "idle") {
  Json s = {{"revision", revision},     {"meetingId", "m1"}, {"startedAt", 100}, {"status", status},
            {"sources", {{"system", "idle"}, {"mic", "idle"}}},
            {"segments", std::move(segments)}, {"answers", std::move(answers)}, {"error", ""},
            {"speechModel", "base"},   {"translationLanguage", ""}, {"translating", false}};
  return *read_listening_snapshot(s);
}

// Starts from a snapshot that could be saved and spoils it in one way per case, so each message
// can be traced to a single cause. The long title is the exception, as it also lacks a start time
// to show which check comes first.
TEST_F(MeetingStore, ASaveIsRefusedBeforeAnythingIsWritten) {
  const Json one = Json::array({segment("s1", "hello")});
  struct Case {
    const char* name;
    // Edits the snapshot after it has been read, which allows states that the reader might not let
    // through.
    std::function<void(OrderedJson&)> change;
    std::string title;
    std::string complaint;
  };
  // Values that do not fit the database carry this prefix, while the other refusals are given as
  // bare sentences.
  const std::string store = "Meeting notes could not be saved or read: ";
  // The limits are tested just past their edge: a title of 161 characters against 160, and
  // 9223372036854775808, which is one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"still listening", [](OrderedJson& s) { s["status"] = "listening"; }, "t",
       "Stop capture and wait for final transcription before saving."},
      {"no meeting", [](OrderedJson& s) { s["meetingId"] = nullptr; }, "t", "Start a meeting before saving its note."},
      {"65-byte id", [](OrderedJson& s) { s["meetingId"] = std::string(65, 'm'); }, "t",
       "Start a meeting before saving its note."},
      {"non-ASCII id", [](OrderedJson& s) { s["meetingId"] = "réunion"; }, "t", "Start a meeting before saving its note."},
      {"nothing final", [](OrderedJson& s) { s["segments"][0]["final"] = false; }, "t",
       "There is no finalized transcript to save yet."},
      {"only blank text", [](OrderedJson& s) { s["segments"][0]["text"] = " \t"; }, "t",
       "There is no finalized transcript to save yet."},
      {"long title before the missing start", [](OrderedJson& s) { s["startedAt"] = nullptr; }, std::string(161, 't'),
       "The meeting title is too long (160 characters maximum)."},
      {"no start", [](OrderedJson& s) { s["startedAt"] = nullptr; }, "t", "Meeting start time is missing."},
      {"revision past the signed range", [](OrderedJson& s) { s["revision"] = 9223372036854775808ull; }, "t",
       store + "the revision 9223372036854775808 is larger than the store can keep"},
      {"start past the signed range", [](OrderedJson& s) { s["startedAt"] = 18446744073709551615ull; }, "t",
       store + "the start time 18446744073709551615 is larger than the store can keep"},
      {"end past the signed range", [](OrderedJson& s) { s["segments"][0]["endedAt"] = 9223372036854775808ull; }, "t",
       store + "the end time 9223372036854775808 is larger than the store can keep"},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that the changes do not add up.
    OrderedJson s = live(5, one);
    c.change(s);
    auto saved = save_meeting_snapshot(s, c.title, "", nullptr);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message, c.complaint) << c.name;
  }
  // One look after the whole loop is enough: a row written by any of the refused saves would still
  // be there.
  auto db = open_meetings_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM meetings"), 0);
}

TEST_F(MeetingStore, RevisionsGuardResavesAndAnswersJoinTheNoteOnce) {
  const Json answer = {{"id", "a1"}, {"meetingId", "m1"}, {"segmentId", "s1"}, {"question", "Q?"},
                       {"companionName", "Quon"}, {"text", "A."}, {"status", "complete"}, {"error", ""}};
  // The exact text a finished answer adds to the note; a blank line separates it from what the
  // user typed.
  const std::string block = "### Suggested reply · Quon\n\nQuestion: Q?\n\nA.";
  OrderedJson first = live(5, Json::array({segment("s1", "hello")}), Json::array({answer}));
  // A title of nothing but spaces counts as none and gets the default name.
  auto saved = save_meeting_snapshot(first, "   ", "My note", nullptr);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->title, "Untitled meeting");
  EXPECT_EQ(saved->note, "My note\n\n" + block);
  EXPECT_EQ(saved->answers.size(), 1u);

  // The same revision saves again, and the stored answer is not added a second time even
  // when the user took the block out of the note.
  auto again = save_meeting_snapshot(first, "T", "edited", nullptr);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->note, "edited");

  auto db = open_meetings_db();
  ASSERT_TRUE(db);
  // Written straight into the table, because the saves in this test take no summary as an
  // argument. It gives the next two saves something to keep or to clear.
  ASSERT_TRUE(db->exec(R"(UPDATE meetings SET insights_json = '{"overview":"kept","decisions":[],"actions":[],"highlights":[]}')"));
  // Unchanged transcript: the summary stays; a changed one clears it.
  auto unchanged = save_meeting_snapshot(live(6, Json::array({segment("s1", "hello")})), "T", "", nullptr);
  ASSERT_TRUE(unchanged);
  // The revision went from 5 to 6 but the words are the same, so it is the transcript and not the
  // revision that decides.
  EXPECT_EQ(unchanged->insights["overview"], "kept");
  auto changed = save_meeting_snapshot(live(7, Json::array({segment("s1", "hello there")})), "T", "", nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->insights["overview"], "");
  // This snapshot brought no answers, yet a1 is still stored, since its segment s1 is still
  // present even with new text.
  EXPECT_TRUE(changed->answers.empty() == false);

  // Revision 6 is below the stored 7. An equal revision passed earlier in this test, so the
  // refusal applies to strictly lower ones.
  auto older = save_meeting_snapshot(live(6, Json::array({segment("s1", "old words")})), "T", "", nullptr);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, "A newer transcript has already been saved. Refresh the note and try again.");
  auto kept = read_meeting(*db, "m1");
  ASSERT_TRUE(kept && kept->has_value());
  // The refused save must leave the newer text in place, not just report an error.
  EXPECT_EQ((**kept).segments[0]["text"], "hello there");

  // An answer whose segment left the snapshot leaves the stored list.
  auto moved = save_meeting_snapshot(live(8, Json::array({segment("s9", "new")})), "T", "", nullptr);
  ASSERT_TRUE(moved);
  // a1 pointed at s1, and s9 is now the only segment.
  EXPECT_TRUE(moved->answers.empty());
}

// Writes a track as bare 16-bit samples in host byte order, with no header. The tests create the
// audio folder before calling it.
void write_track(std::string_view id, std::string_view source, const std::vector<std::int16_t>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  ASSERT_TRUE(write_file_atomic(meeting_track_path(id, source), bytes));
}

TEST_F(MeetingStore, TheTracksAreMixedWithSaturationIntoOneWaveFile) {
  ASSERT_TRUE(create_private_dirs(meeting_audio_dir()));
  // The microphone track is 1,000 samples shorter. The mix takes the length of the longer one and
  // treats the missing end as silence, hence 1000 ms and 32,000 bytes of samples.
  std::vector<std::int16_t> system(16'000, 0), mic(15'000, 0);
  system[0] = 30000;
  mic[0] = 30000;  // clips instead of wrapping
  system[1] = -30000;
  mic[1] = -30000;
  // The lowest 16-bit value has no positive counterpart in 16 bits, so taking its size for the
  // peaks needs a wider type. Mixed with a silent microphone it must come through unchanged.
  system[2] = -32768;
  // With eight peaks over 16,000 samples each covers 2,000, so sample 4,000 is the first one of
  // the peak at index 2.
  mic[4'000] = 1000;
  write_track("m1", "system", system);
  write_track("m1", "mic", mic);
  auto done = finalize_meeting_tracks("m1");
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->duration_ms, 1000u);
  ASSERT_EQ((*done)->peaks.size(), 8u);
  EXPECT_EQ((*done)->peaks[0], 1000);
  EXPECT_EQ((*done)->peaks[1], 0);
  // 1000 / 32767 × 1000 = 30.5, which rounds to 31; cutting off the fraction would give 30.
  EXPECT_EQ((*done)->peaks[2], 31);  // 1000 of 32767
  auto wave = read_file(meeting_wave_path("m1"));
  ASSERT_TRUE(wave);
  ASSERT_EQ(wave->size(), 44u + 32'000u);
  std::uint32_t riff = 0, data = 0;
  std::memcpy(&riff, wave->data() + 4, 4);
  std::memcpy(&data, wave->data() + 40, 4);
  EXPECT_EQ(riff, 32'036u);
  EXPECT_EQ(data, 32'000u);
  EXPECT_EQ(wave->substr(0, 4), "RIFF");
  EXPECT_EQ(wave->substr(8, 8), "WAVEfmt ");
  std::int16_t head[3];
  std::memcpy(head, wave->data() + 44, sizeof head);
  // 30000 + 30000 = 60000 stops at 32767, where 16-bit wrapping would give -5536.
  EXPECT_EQ(head[0], 32767);
  // The sum of -60000 stops at -32768, the full negative range, unlike the conversion from floats,
  // which ends at -32767.
  EXPECT_EQ(head[1], -32768);
  EXPECT_EQ(head[2], -32768);
  // The track is used up by the mix, so a later finalize does not find it again.
  EXPECT_FALSE(std::filesystem::exists(meeting_track_path("m1", "system")));
  auto info = read_meeting_audio_info("m1");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["durationMs"], 1000);
}

// A mix that fails leaves the recording saved before it whole.
TEST_F(MeetingStore, AFailedMixKeepsTheEarlierRecording) {
  ASSERT_TRUE(create_private_dirs(meeting_audio_dir()));
  // Plain text will do, as the file is only compared and never played.
  ASSERT_TRUE(write_file_atomic(meeting_wave_path("m1"), "an earlier recording"));
  // One good track makes sure there is something to mix, so the error has to come from the other.
  write_track("m1", "system", std::vector<std::int16_t>(100, 5));
  // A track that cannot be read: a folder in its place.
  std::filesystem::create_directory(meeting_track_path("m1", "mic"));
  auto done = finalize_meeting_tracks("m1");
  ASSERT_FALSE(done);
  // Only the start is compared, because the rest of the message tells the cause in detail.
  EXPECT_TRUE(done.error().message.starts_with("Meeting audio could not be saved: ")) << done.error().message;
  EXPECT_EQ(*read_file(meeting_wave_path("m1")), "an earlier recording");
  // The good track stays as well, so a failed mix loses neither the old recording nor the new
  // samples.
  EXPECT_TRUE(std::filesystem::exists(meeting_track_path("m1", "system")));
}

TEST_F(MeetingStore, ASavedMeetingTakesItsRecordingAndItsDraft) {
  MeetingRecorder recorder;
  ASSERT_TRUE(recorder.begin("m1", "cap"));
  // 8,000 samples at 16,000 per second make the 500 ms expected below. The session name has to be
  // the one given to begin.
  recorder.append("mic", "cap", std::vector<float>(8'000, 0.5f));
  MeetingDraftSaves saves;
  // Without a draft on disk the check for none after the save would pass for nothing.
  ASSERT_TRUE(save_meeting_draft_task(saves, live(9, Json::array({segment("s1", "hello")}))));
  auto saved = save_meeting_snapshot(live(9, Json::array({segment("s1", "hello")})), "T", "", &recorder);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->duration_ms, 500);
  // The save ends the recording itself: the test never stops the recorder, yet it holds no meeting
  // afterwards.
  EXPECT_FALSE(recorder.current());
  EXPECT_FALSE(read_newest_meeting_draft());
  // Saving again finds no recording and keeps the stored duration and file.
  auto again = save_meeting_snapshot(live(9, Json::array({segment("s1", "hello")})), "T", "", &recorder);
  ASSERT_TRUE(again);
  // No samples came in between, so a save that wrote the duration of an absent recording would
  // show 0 here.
  EXPECT_EQ(again->duration_ms, 500);
  EXPECT_TRUE(std::filesystem::exists(meeting_wave_path("m1")));
}

}  // namespace
}  // namespace qv::meetings
