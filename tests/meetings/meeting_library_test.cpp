// Saved meetings as the meetings window browses, edits and exports them, over a meetings.db
// fixture in a temporary data folder; then the commands through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_library.h"
#include "app/meetings/meeting_store.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Meetings m000..m{n-1}, updated in that order, each with `segments` segments.
void seed(Db& db, int n, int segments = 0) {
  // A failed ASSERT leaves this helper, not the test that called it. One transaction around all
  // rows means they are committed once, at the end, and other connections see either no meetings
  // or all n.
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int i = 0; i < n; ++i) {
    // Three digits keep the text order of ids equal to their number order, so m005 sorts before
    // m010.
    const std::string id = fmt::format("m{:03}", i);
    // The update time grows with the number: with n = 120, m119 has 10119 and is the newest. The
    // note stays empty, so a preview has to come from the segments.
    ASSERT_TRUE(db.run("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                       "VALUES (?1, ?2, '', 1000, 2000, ?3, 1)",
                       id, "Meeting " + id, static_cast<std::int64_t>(10'000 + i)));
    // Segment s starts at 1000 * (s + 1) and lasts 500 ms, so s1 runs from 2000 to 2500. Its text
    // names both the segment and the meeting, which lets a search for "words 1 of m002" hit a
    // single meeting.
    for (int s = 0; s < segments; ++s)
      ASSERT_TRUE(db.run("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, "
                         "translation, translated_source, translated_language) VALUES (?1, ?2, 'mic', ?3, ?4, ?5, '', '', '')",
                         id, fmt::format("s{}", s), static_cast<std::int64_t>(1000 * (s + 1)),
                         static_cast<std::int64_t>(1000 * (s + 1) + 500), fmt::format("words {} of {}", s, id)));
  }
  ASSERT_TRUE(db.exec("COMMIT"));
}

// The order of the items is kept, so comparing the result with a list checks the ranking as well
// as the members.
std::vector<std::string> ids(const std::vector<MeetingListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Gives each test an empty store in its own data folder. The library functions under test take no
// handle, so they have to find the same store through that folder, while db lets a test write rows
// and read them back without going through them.
class Library : public ::testing::Test {
 protected:
  // Fatal assertions return from the function they stand in, which a constructor does not permit,
  // hence EXPECT here.
  Library() {
    auto opened = open_meetings_db();
    EXPECT_TRUE(opened.ok());
    db.emplace(std::move(*opened));
  }
  // A column name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // literals. The value is bound, which lets it hold %, _ or a backslash unchanged. updated_at is
  // not touched, so the order of the list stays as seeded.
  void set(const std::string& id, const std::string& column, const std::string& value) {
    ASSERT_TRUE(db->run("UPDATE meetings SET " + column + " = ?2 WHERE id = ?1", id, value));
  }
  // Declared before db because members are destroyed in reverse: the connection closes first and
  // the folder goes afterwards. In the other order the database file would still be open when its
  // folder is removed.
  test::TempAppDirs dirs;
  std::optional<Db> db;
};

// 120 meetings fill two pages of 50 and leave 20 for a third.
TEST_F(Library, PagesComeNewestFirstWithPinnedOnTopAndFoldersFilterExactly) {
  seed(*db, 120);
  // m005 was updated at 10005, among the oldest, so nothing but the pin can bring it to the top.
  ASSERT_TRUE(db->run("UPDATE meetings SET pinned = 1 WHERE id = 'm005'"));
  // 20000 is later than the newest seeded time, 10119. The two equal times force the tie rule to
  // decide, which puts m011 before m010.
  ASSERT_TRUE(db->run("UPDATE meetings SET updated_at = 20000 WHERE id IN ('m010', 'm011')"));
  auto first = list_saved_meetings("", 0, "");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Fatal, because the check below reads the first four entries and would run past the end of a
  // shorter page.
  ASSERT_EQ(first->size(), 50u);
  const auto order = ids(*first);
  EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 4)),
            (std::vector<std::string>{"m005", "m011", "m010", "m119"}))
      << "pinned, then newest, then id descending for equal times";
  // The second argument counts meetings to skip, not pages: 100 skipped of 120 leaves 20, and
  // skipping more than there are gives an empty page rather than an error.
  EXPECT_EQ(list_saved_meetings("", 50, "")->size(), 50u);
  EXPECT_EQ(list_saved_meetings("", 100, "")->size(), 20u);
  EXPECT_TRUE(list_saved_meetings("", 500, "")->empty());
  EXPECT_EQ(list_saved_meetings(" \n\t ", 0, "")->size(), 50u) << "white space only is no search";

  set("m001", "folder", "Work");
  set("m002", "folder", "work");
  set("m003", "folder", "Alpha");
  // Folder names are compared with their case, so "Work" does not bring m002 along and "WORK"
  // finds nothing.
  EXPECT_EQ(ids(*list_saved_meetings("", 0, "Work")), (std::vector<std::string>{"m001"}));
  EXPECT_TRUE(list_saved_meetings("", 0, "WORK")->empty());
  // Capitals sort before small letters here, and the two spellings stay separate folders. The 117
  // meetings without a folder add no empty entry.
  EXPECT_EQ(*saved_meeting_folders(), (std::vector<std::string>{"Alpha", "Work", "work"}));

  // The item is copied out, since the list it sits in is a temporary that ends with this
  // statement.
  const auto item = list_saved_meetings("", 0, "Alpha")->front();
  // Comparing the dumped text fixes the order of the keys too. durationMs is 0 although the
  // meeting runs from 1000 to 2000, so it is not worked out from those two times.
  EXPECT_EQ(meeting_list_json({item}).dump(),
            R"([{"id":"m003","title":"Meeting m003","preview":"","startedAt":1000,"updatedAt":10003,"segmentCount":0,)"
            R"("folder":"Alpha","pinned":false,"hasSummary":false,"durationMs":0}])");
}

// The notes come in pairs, one that holds the searched character and one that matches only if the
// character acts as a wildcard. With % open, "50%" would also find "up 500"; with _ open, "b_c"
// would also find "abXcd".
TEST_F(Library, SearchMatchesTitlesNotesAndSegmentsWithLikeCharactersTakenLiterally) {
  seed(*db, 6, 2);
  set("m000", "note", "up 50% this year");
  set("m001", "note", "up 500 this year");
  set("m002", "note", "ab_cd and a\\b");
  set("m003", "note", "abXcd");
  set("m004", "title", "Caf\xC3\x89 plans");
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  // Upper and lower case are equal for ASCII letters alone: "WORDS 1 OF M005" finds its segment,
  // but the small é does not find the capital É. The backslash must match itself even though such
  // a character often serves as the escape in LIKE. 200 characters is the longest search accepted,
  // and finding nothing is a success.
  const std::vector<Case> cases = {
      {"50%", {"m000"}},
      {"b_c", {"m002"}},
      {"\\", {"m002"}},
      {"WORDS 1 OF M005", {"m005"}},
      {"caf\xC3\xA9", {}},
      {"Caf\xC3\x89", {"m004"}},
      {std::string(200, 'z'), {}},
  };
  for (const auto& c : cases) {
    auto got = list_saved_meetings(c.query, 0, "");
    ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().message;
    EXPECT_EQ(ids(*got), c.found) << c.query;
  }
  // 100 + 1 + 100 makes 201 characters, one over the limit; the blank in the middle counts.
  EXPECT_EQ(list_saved_meetings(std::string(100, 'a') + " " + std::string(100, 'b'), 0, "").error().message,
            "Search is limited to 200 characters.");
  // 204 characters as typed, 200 once the two blanks at either end are gone, so the limit must be
  // applied after trimming.
  EXPECT_TRUE(list_saved_meetings("  " + std::string(200, 'a') + "  ", 0, "").ok()) << "only the ends are trimmed";
}

TEST_F(Library, PreviewsComeFromTheNoteOrTheEarliestSegment) {
  // Seeded without segments, so m000 has just the two inserted below and the others have none.
  seed(*db, 3);
  // The later segment is inserted first, so a preview that followed insertion order would show
  // 'later words'. The earlier text has 130 characters, ten more than a preview holds.
  ASSERT_TRUE(db->run("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
                      "translated_source, translated_language) VALUES ('m000', 'late', 'mic', 5000, 6000, 'later words', '', '', ''),"
                      " ('m000', 'early', 'mic', 1000, 2000, ?1, '', '', '')",
                      std::string(130, 'e')));
  set("m001", "note", "   ");
  ASSERT_TRUE(db->run("UPDATE meetings SET insights_json = '{\"overview\":\"x\"}' WHERE id = 'm002'"));
  auto items = *list_saved_meetings("", 0, "");
  // Keyed by id so that the checks do not depend on the order of the list. A meeting missing from
  // the list would appear as a default item, which the checks below do not accept.
  std::map<std::string, MeetingListItem> by_id;
  for (auto& i : items) by_id[i.id] = i;
  EXPECT_EQ(by_id["m000"].preview, std::string(120, 'e'));
  EXPECT_EQ(by_id["m000"].segment_count, 2);
  EXPECT_EQ(by_id["m001"].preview, "   ") << "a blank note is still the note";
  // m002 has an overview but neither note nor segments: the overview sets has_summary and is not
  // used as a preview.
  EXPECT_EQ(by_id["m002"].preview, "");
  EXPECT_TRUE(by_id["m002"].has_summary);
  EXPECT_FALSE(by_id["m001"].has_summary);
}

// The cases run in order against one meeting and the state is read after the last of them, so a
// refused edit that had stored something would show at the end.
TEST_F(Library, EditsAreCheckedStoredAndReadBack) {
  seed(*db, 1, 3);
  // A std::function holds the call, so that edits of the title and of the folder can share one
  // loop.
  struct Case {
    const char* name;
    std::function<Result<OrderedJson>()> run;
    std::string error;  // "" for success
  };
  // The accepted edits store "my note", "Team" and the pin. The refused ones carry an empty note,
  // another folder name and pinned = false, so any of them leaking through would overwrite a value
  // checked below. The lengths are one over their limits: 161 against 160 and 61 against 60.
  const std::vector<Case> cases = {
      {"a blank title", [] { return update_saved_meeting("m000", "   ", "my note"); }, ""},
      {"161 characters", [] { return update_saved_meeting("m000", std::string(161, 't'), ""); }, "The meeting title is too long (160 characters maximum)."},
      {"unknown id", [] { return update_saved_meeting("nope", "T", ""); }, "This saved meeting no longer exists."},
      {"folder with blanks", [] { return organize_saved_meeting("m000", "  Team  ", true); }, ""},
      {"folder with a line break", [] { return organize_saved_meeting("m000", "a\nb", false); },
       "Folder names must fit within 60 characters on one line."},
      {"61 characters", [] { return organize_saved_meeting("m000", std::string(61, 'f'), false); },
       "Folder names must fit within 60 characters on one line."},
      {"unknown id to organize", [] { return organize_saved_meeting("nope", "", false); }, "This saved meeting no longer exists."},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    EXPECT_EQ(got.ok() ? "" : got.error().message, c.error) << c.name;
  }
  // Two layers: the outer result says whether the reading worked, the inner value whether there is
  // such a meeting. The star takes off the first and the next line tests the second.
  auto meeting = *saved_meeting("m000");
  ASSERT_TRUE(meeting);
  // A blank title is accepted and replaced by a stock one, whereas a title that is too long is
  // refused and not shortened.
  EXPECT_EQ((*meeting)["title"], "Untitled meeting");
  EXPECT_EQ((*meeting)["note"], "my note");
  EXPECT_EQ((*meeting)["folder"], "Team");
  EXPECT_EQ((*meeting)["pinned"], true);
  // The meeting was seeded with 10'000 + 0, so any later value shows that editing renewed the time
  // by which the list is ordered.
  EXPECT_GT((*meeting)["updatedAt"].get<std::int64_t>(), 10'000);
  // An empty folder name is valid and takes the meeting out of its folder.
  ASSERT_TRUE(organize_saved_meeting("m000", "", false).ok());
  EXPECT_EQ((*saved_meeting("m000"))->at("folder"), "");
  // Ids are matched exactly, without trimming. An unknown id reads as a successful empty result,
  // unlike in the editing calls, where it is an error.
  EXPECT_FALSE(*saved_meeting("m000 "));
}

// A translation is accepted only as a complete set made from the transcript as it is stored now.
// The refused sets come first, because the check after each of them expects three untranslated
// segments.
TEST_F(Library, TranslationsAreStoredForEverySegmentOrForNone) {
  seed(*db, 1, 3);
  // With no arguments this is a valid set for the three seeded segments. The parameters change the
  // middle element alone, so each bad set differs from the good one in a single point.
  auto full = [](std::string second_original = "words 1 of m000", std::string second_id = "s1") {
    return std::vector<SavedTranslation>{{"s0", "words 0 of m000", " palavras 0"},
                                         {second_id, second_original, "palavras 1"},
                                         {"s2", "words 2 of m000", "palavras 2"}};
  };
  // Read straight from the table and not through the library, so that a partial write could not be
  // hidden by the code under test.
  auto stored = [&] {
    std::vector<std::string> out;
    auto st = db->prepare("SELECT translation FROM meeting_segments ORDER BY segment_id");
    while (*st->step()) out.push_back(st->text(0));
    return out;
  };
  struct Case {
    const char* name;
    std::string language;
    std::vector<SavedTranslation> translations;
    std::string error;
  };
  // The repeated id keeps the count at three while s1 is left out, so comparing counts is not
  // enough to refuse it. "m00X" stands for a segment edited after the translation was made. An
  // empty set has a message of its own, different from the one for a set that is short by one.
  const std::vector<Case> cases = {
      {"one fewer", "pt", {full()[0], full()[1]}, "The saved transcript changed. Reopen the note and translate again."},
      {"a repeated id", "pt", full("words 1 of m000", "s0"), "The translation is incomplete. Nothing was saved."},
      {"an original one character off", "pt", full("words 1 of m00X"),
       "The saved transcript changed. Reopen the note and translate again."},
      {"no language", "  ", full(), "Choose a translation language (80 characters maximum)."},
      {"81 characters", std::string(81, 'l'), full(), "Choose a translation language (80 characters maximum)."},
      {"nothing", "pt", {}, "This note has no transcript to translate."},
  };
  for (const auto& c : cases) {
    auto got = save_saved_meeting_translations("m000", c.language, c.translations);
    EXPECT_EQ(got.ok() ? "" : got.error().message, c.error) << c.name;
    EXPECT_EQ(stored(), (std::vector<std::string>{"", "", ""})) << c.name << " left nothing behind";
  }
  auto saved = save_saved_meeting_translations("m000", "  pt-BR ", full());
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // The blank in front of "palavras 0" survives: the language name is trimmed, the translated text
  // is not.
  EXPECT_EQ(stored(), (std::vector<std::string>{" palavras 0", "palavras 1", "palavras 2"}));
  EXPECT_EQ((*saved)["segments"][0]["translatedLanguage"], "pt-BR");
  // The original is stored beside the translation, which records the wording that was translated.
  EXPECT_EQ((*saved)["segments"][0]["translatedSource"], "words 0 of m000");

  // Both element shapes decode; any other is refused.
  EXPECT_EQ(Json::parse(R"({"id":"a","original":"b","translation":"c","x":1})").get<SavedTranslation>().translation, "c");
  // In an array the position decides: id, original, translation.
  EXPECT_EQ(Json::parse(R"(["a","b","c"])").get<SavedTranslation>().original, "b");
  // Both texts are valid JSON, so the exception comes from the conversion and not from the parser.
  EXPECT_ANY_THROW(Json::parse(R"(["a","b"])").get<SavedTranslation>());
  EXPECT_ANY_THROW(Json::parse(R"({"id":"a","original":"b"})").get<SavedTranslation>());
}

TEST_F(Library, DeletionTakesTheAudioAndTheRecordingOfThatMeetingOnly) {
  seed(*db, 2, 1);
  // The folder has to exist before files are placed in it; nothing has been recorded yet in this
  // data folder.
  ASSERT_TRUE(create_private_dirs(meeting_audio_dir()));
  // m001 gets a file as well, to show that removal goes by meeting and does not empty the folder.
  for (const auto& path : {meeting_wave_path("m000"), meeting_audio_description_path("m000"), meeting_wave_path("m001")})
    ASSERT_TRUE(write_file_atomic(path, "audio"));
  MeetingRecorder recorder;
  // m000 is being recorded while it is deleted, so the deletion has to end the recording too, for
  // which it is handed the recorder.
  ASSERT_TRUE(recorder.begin("m000", "cap-1").ok());
  // The result tells whether there was a meeting to delete. Deleting it again succeeds with false
  // instead of failing.
  EXPECT_TRUE(*delete_saved_meeting("m000", &recorder));
  EXPECT_FALSE(*delete_saved_meeting("m000", &recorder));
  EXPECT_FALSE(fs::exists(meeting_wave_path("m000")));
  EXPECT_FALSE(fs::exists(meeting_audio_description_path("m000")));
  EXPECT_FALSE(fs::exists(meeting_track_path("m000", "mic")));
  EXPECT_FALSE(recorder.current()) << "the recording of the deleted meeting is gone";
  EXPECT_TRUE(fs::exists(meeting_wave_path("m001")));
  // The whole folder is listed, so leftovers that the checks above do not name would show up as
  // well.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(meeting_audio_dir())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"m001.wav"}) << "the deletion is over";
  // Counted in the table itself, since segments without their meeting would not be visible through
  // the library.
  auto st = db->prepare("SELECT COUNT(*) FROM meeting_segments WHERE meeting_id = 'm000'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST_F(Library, ExportsAreMarkdownTextOrIndentedJson) {
  // The start ends in 999 ms and must be written as 13:45:10, so the fraction is dropped and not
  // rounded. The insights have an empty list of highlights and an action without sources, two edge
  // cases of the summary.
  ASSERT_TRUE(db->run("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision, folder, insights_json) "
                      "VALUES ('x', 'Plan', '  indented note', 1714571110999, 1714571200000, 1714571300000, 1, 'Team', ?1)",
                      std::string(R"({"overview":"We agreed.","decisions":[{"text":"Ship","segmentIds":["s1","s4"]}],)"
                                  R"("actions":[{"text":"Write","segmentIds":[]}],"highlights":[]})")));
  // s1 has a speaker name and a translation. s4 has neither, just speaker id 2, so it is headed
  // "Speaker 2" and gets no translated line.
  ASSERT_TRUE(db->run("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
                      "translated_source, translated_language, speaker_ids, speaker_name) VALUES "
                      "('x', 's1', 'mic', 0, 1000, 'hello', 'ol\xC3\xA1', 'hello', 'pt', '[]', 'Ana'),"
                      " ('x', 's4', 'system', 1714571110999, 1714571111999, 'bye', '', '', '', '[2]', '')"));
  const std::string transcript =
      "[1970-01-01 00:00:00 UTC \xC2\xB7 s1] Ana: hello\n  pt: ol\xC3\xA1\n\n"
      "[2024-05-01 13:45:10 UTC \xC2\xB7 s4] Speaker 2: bye\n\n";
  // {h2} marks where a heading sign goes. The two blanks before the note are kept, the empty
  // highlights get no heading, and an action without sources still ends in "[sources: ]".
  const std::string body = "2024-05-01 13:45:10 UTC\n\nFolder: Team\n\n{h2}Notes\n\n  indented note\n\n{h2}Summary\n\nWe agreed.\n\n"
                           "{h2}Decisions\n\n- Ship [sources: s1, s4]\n\n{h2}Actions\n\n- Write [sources: ]\n\n{h2}Transcript\n\n";
  // Builds the expected export for either format from one body, which states that Markdown and
  // text differ in their heading signs and in nothing else.
  auto with = [&](const std::string& h1, const std::string& h2) {
    std::string b = body;
    // Each round replaces the first mark left. The loop ends because the replacement, "## " or
    // nothing, never contains the mark itself.
    for (std::size_t at; (at = b.find("{h2}")) != std::string::npos;) b.replace(at, 4, h2);
    return h1 + "Plan\n" + b + transcript;
  };
  EXPECT_EQ(*export_saved_meeting("x", "markdown"), with("# ", "## "));
  EXPECT_EQ(*export_saved_meeting("x", "text"), with("", ""));
  const std::string json = *export_saved_meeting("x", "json");
  EXPECT_TRUE(json.starts_with("{\n  \"id\": \"x\",\n  \"title\": \"Plan\",\n")) << json;
  // No comma follows, so highlights is the last key of its object, and an empty list stays on one
  // line.
  EXPECT_NE(json.find("\"highlights\": []\n"), std::string::npos) << json;
  // The JSON ends with its brace, without a line break after it.
  EXPECT_EQ(json.back(), '}');
  // Format names are matched with their case, so "Markdown" is refused although "markdown" works.
  EXPECT_EQ(export_saved_meeting("x", "Markdown").error().message, "Choose Markdown, text, or JSON for export.");
  // Both arguments are wrong here; the missing meeting is the one reported.
  EXPECT_EQ(export_saved_meeting("gone", "Markdown").error().message, "This saved meeting no longer exists.");

  // A bare meeting: the head, then the transcript heading.
  seed(*db, 1);
  // Without a folder, note or summary, those sections are left out whole, while the transcript
  // heading stays even with no passages. The start of 1000 ms becomes 00:00:01.
  EXPECT_EQ(*export_saved_meeting("m000", "markdown"), "# Meeting m000\n1970-01-01 00:00:01 UTC\n\n## Transcript\n\n");
  auto bare = *export_saved_meeting("m000", "json");
  EXPECT_NE(bare.find("\"segments\": [],\n"), std::string::npos) << bare;

  EXPECT_EQ(*format_meeting_time(*db, 0), "1970-01-01 00:00:00 UTC");
  // This is the first millisecond of the year 10000. rfind with position 0 can match at the start
  // alone, so the check is that the message begins with this text.
  EXPECT_EQ(format_meeting_time(*db, 253'402'300'800'000).error().message.rfind("Meeting notes could not be saved or read: ", 0), 0u)
      << "a year past 9999";
}

// The meetings window browses, edits, exports and deletes a saved meeting through the program.
TEST(LibraryProgram, TheMeetingsWindowManagesSavedMeetings) {
  test::ProgramHome home;
  {
    // The variable points the test's own opening at the program's data folder. The block closes
    // the database and restores the variable before the program starts.
    test::ScopedEnv data("APPDATA", home.data().string());
    auto db = open_meetings_db();
    ASSERT_TRUE(db.ok()) << db.error().message;
    seed(*db, 3, 2);
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto window = program.connect("transcript");
  auto island = program.connect("island");
  ASSERT_TRUE(window && island);
  // The request itself is well formed, so the refusal can only come from which window sends it.
  EXPECT_EQ(island->call("list_meetings", {{"query", ""}, {"offset", 0}, {"folder", ""}})["error"],
            "Only the transcription window can manage meeting notes.");
  // The ordered call keeps the keys as sent. Were they sorted, durationMs would come first and the
  // check on "id" below would fail.
  const OrderedJson page = window->call_ordered("list_meetings", {{"query", "words 1 of m002"}, {"offset", 0}, {"folder", ""}});
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  ASSERT_EQ(page["ok"].size(), 1u) << page.dump();
  EXPECT_EQ(page["ok"][0].begin().key(), "id");
  EXPECT_EQ(page["ok"][0]["segmentCount"], 2);

  // From here on the steps build on each other: the export below has to show this title, this note
  // and the trimmed folder.
  EXPECT_EQ(window->call("update_meeting", {{"id", "m002"}, {"title", "Retitled"}, {"note", "n"}})["ok"]["title"], "Retitled");
  EXPECT_EQ(window->call("organize_meeting", {{"id", "m002"}, {"folder", " Work "}, {"pinned", true}})["ok"]["folder"], "Work");
  EXPECT_EQ(window->call("meeting_folders")["ok"], Json::array({"Work"}));
  // One request mixes both element shapes, an object for s0 and an array for s1. The two together
  // cover the whole transcript, which saving requires.
  const Json translated = window->call(
      "save_meeting_translations",
      {{"id", "m002"}, {"language", "pt"}, {"translations", Json::array({{{"id", "s0"}, {"original", "words 0 of m002"}, {"translation", "a"}},
                                                                        Json::array({"s1", "words 1 of m002", "b"})})}});
  EXPECT_EQ(translated["ok"]["segments"][1]["translation"], "b") << translated.dump();
  const Json exported = window->call("export_meeting", {{"id", "m002"}, {"format", "text"}});
  EXPECT_TRUE(exported["ok"].get<std::string>().starts_with("Retitled\n1970-01-01 00:00:01 UTC\n\nFolder: Work\n\nNotes\n\nn\n\n"))
      << exported.dump();
  EXPECT_EQ(window->call("get_meeting", {{"id", "m002"}})["ok"]["pinned"], true);
  EXPECT_EQ(window->call("delete_meeting", {{"id", "m002"}})["ok"], true);
  EXPECT_EQ(window->call("delete_meeting", {{"id", "m002"}})["ok"], false);
  // Reading a deleted meeting answers null and not an error.
  EXPECT_EQ(window->call("get_meeting", {{"id", "m002"}})["ok"], nullptr);
  EXPECT_EQ(program.stop(), 0);
}

// A number column that holds something else is a damaged row: the reading names the store,
// never a number made up from the text.
TEST(LibraryProgram, AStoredNumberThatIsNotAnIntegerFailsTheReading) {
  struct Case {
    const char* name;
    const char* damage;
  };
  // SQLite keeps a value that does not fit the column type as it is. The fractions matter: an
  // integer column would turn 2.0 into 2, but 1.5 and 2.5 cannot be converted without loss and
  // stay as they are.
  const Case cases[] = {
      {"start", "UPDATE meetings SET started_at = 'soon' WHERE id = 'm000'"},
      {"end", "UPDATE meetings SET ended_at = 1.5 WHERE id = 'm000'"},
      {"last change", "UPDATE meetings SET updated_at = 'x' WHERE id = 'm000'"},
      {"pinned", "UPDATE meetings SET pinned = 'yes' WHERE id = 'm000'"},
      {"audio length", "UPDATE meetings SET audio_duration_ms = 'long' WHERE id = 'm000'"},
      {"segment start", "UPDATE meeting_segments SET started_at = 'soon' WHERE meeting_id = 'm000'"},
      {"segment end", "UPDATE meeting_segments SET ended_at = 2.5 WHERE meeting_id = 'm000'"},
  };
  test::ProgramHome home;
  {
    test::ScopedEnv data("APPDATA", home.data().string());
    auto db = open_meetings_db();
    ASSERT_TRUE(db.ok()) << db.error().message;
    // One meeting with one segment is enough for each statement above to hit a row.
    seed(*db, 1, 1);
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto window = program.connect("transcript");
  ASSERT_TRUE(window);
  // The undamaged meeting reads well first, so the failures below come from the damage and not
  // from the setup.
  ASSERT_EQ(window->call("get_meeting", {{"id", "m000"}})["ok"]["id"], "m000");
  for (const auto& c : cases) {
    {
      // The test writes through a connection of its own while the program runs, and closes it
      // before asking the program to read.
      test::ScopedEnv data("APPDATA", home.data().string());
      auto db = open_meetings_db();
      ASSERT_TRUE(db.ok()) << db.error().message;
      // Outside a transaction a savepoint opens one, and releasing it commits. The damage is
      // therefore on disk before the program is asked.
      ASSERT_TRUE(db->exec("SAVEPOINT damage"));
      ASSERT_TRUE(db->exec(c.damage)) << c.name;
      ASSERT_TRUE(db->exec("RELEASE damage"));
    }
    const Json got = window->call("get_meeting", {{"id", "m000"}});
    // value() gives "" when there is no error, so a reading that wrongly succeeds fails this
    // comparison and the dump shows what it returned.
    EXPECT_EQ(got.value("error", ""), "Meeting notes could not be saved or read: a stored value is not an integer")
        << c.name << " " << got.dump();
    test::ScopedEnv data("APPDATA", home.data().string());
    auto db = open_meetings_db();
    ASSERT_TRUE(db.ok());
    // Every damaged column goes back to a valid integer, so the next case meets its own damage
    // alone. No WHERE is needed with a single row in each table.
    ASSERT_TRUE(db->exec("UPDATE meetings SET started_at = 1000, ended_at = 2000, updated_at = 10000, pinned = 0, "
                         "audio_duration_ms = 0; UPDATE meeting_segments SET started_at = 1000, ended_at = 1500"));
  }
  EXPECT_EQ(program.stop(), 0);
}

// The exit came during a deletion: once the row of m000 had gone and before its audio did,
// and before the row of m001 went. The next start removes m000's audio; m001 stays whole.
TEST(LibraryProgram, ADeletionCutOffByAnExitLeavesNoAudioOfTheDeletedMeeting) {
  test::ProgramHome home;
  {
    test::ScopedEnv data("APPDATA", home.data().string());
    // The database lies under APPDATA and the audio under LOCALAPPDATA, so both have to point into
    // the program's home.
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = open_meetings_db();
    ASSERT_TRUE(db.ok()) << db.error().message;
    seed(*db, 2, 1);
    // Deleted by plain SQL and not through the library, which would have taken the audio along.
    ASSERT_TRUE(db->run("DELETE FROM meetings WHERE id = 'm000'"));
    ASSERT_TRUE(create_private_dirs(meeting_audio_dir()));
    // Both meetings get the same three files, a marker among them, so the program can tell them
    // apart only by whether the row is still there.
    for (const char* id : {"m000", "m001"})
      for (const auto& path : {meeting_wave_path(id), meeting_audio_description_path(id),
                               meeting_audio_dir() / fmt::format(".{}.deleting", id)})
        ASSERT_TRUE(write_file_atomic(path, "audio"));
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  // Spelled out because the variables have been restored by now, so meeting_audio_dir() would no
  // longer lead into the program's home.
  const fs::path folder = home.local() / "Quonvelli" / "meeting-audio";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  // A directory is listed in no particular order.
  std::sort(left.begin(), left.end());
  // Of six files two remain: m000 loses all three, m001 just its marker, since its deletion had
  // not yet taken the row.
  EXPECT_EQ(left, (std::vector<std::string>{"m001.json", "m001.wav"}));
  auto log = read_file(home.log());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("the deletion of meeting m000 that the last exit cut off was finished"), std::string::npos) << *log;
  auto window = program.connect("transcript");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->call("get_meeting", {{"id", "m001"}})["ok"]["id"], "m001");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::meetings
