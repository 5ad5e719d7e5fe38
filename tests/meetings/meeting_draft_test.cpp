// The listening record's reading rules and the meeting draft save into a temporary data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_draft.h"
#include "tests/support/temp_dir.h"

namespace qv::meetings {
namespace {

// The smallest segment that the reader accepts: `speakerIds` and `speakerName` are left to their
// defaults. The text is built from the id, so segments of one snapshot differ in both.
Json segment(std::string id, bool final) {
  return Json{{"id", id},          {"source", "mic"},           {"startedAt", 1},
              {"endedAt", 2},      {"text", "words of " + id}, {"final", final},
              {"translation", ""}, {"translatedSource", ""},    {"translatedLanguage", ""}};
}

// Carries the required keys and leaves out optional ones such as `note`, `answers` and `mode`, so
// tests can add them or watch the defaults appear. The meeting id is a `Json` so that a caller can
// pass either a string or null.
Json snapshot(std::uint64_t revision, Json meeting_id, Json segments) {
  return Json{{"revision", revision},
              {"meetingId", std::move(meeting_id)},
              {"status", "listening"},
              {"sources", {{"system", "listening"}, {"mic", "idle"}}},
              {"segments", std::move(segments)},
              {"error", ""},
              {"speechModel", "whisper-base"},
              {"translationLanguage", ""},
              {"translating", false}};
}

TEST(ListeningSnapshot, RequiredKeysOnlyGetEveryDefaultInOrder) {
  auto read = read_listening_snapshot(snapshot(3, nullptr, Json::array()));
  ASSERT_TRUE(read) << read.error().message;
  // The whole text is compared, so this pins the order of the keys, the null values that are
  // written out and the form of numbers, such as `0.0` for the backlog. A field added to the
  // written snapshot has to be added here in its place too.
  EXPECT_EQ(listening_snapshot_json(*read),
            R"({"revision":3,"meetingId":null,"note":"","startedAt":null,"status":"listening",)"
            R"("sources":{"system":"listening","mic":"idle"},"segments":[],"answers":[],"error":"","speechProgress":null,)"
            R"("speechModel":"whisper-base","speechModelPreference":"auto","speechLanguage":"",)"
            R"("speakerDiarizationEnabled":false,"diarizationError":"","diarizationPreparing":false,)"
            R"("translationLanguage":"","translating":false,"mode":"takenote","backlogSeconds":0.0,)"
            R"("autoAnswerEnabled":false,"recoveredDraft":false,"meetCapture":false,"paused":false,"elapsedMs":0})");
}

TEST(ListeningSnapshot, RefusesWhatBreaksItsRules) {
  // One rule per case: `change` alters a valid snapshot, and `complaint` is the exact message
  // expected for that change.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string complaint;  // empty: accepted
  };
  // The two state lists differ by one word: `finishing` belongs to the snapshot's status and
  // `stopping` to a source, so each is tried in the other's place. A key with a default may be
  // absent but not null, as `note` shows. A revision of 1.0 is refused although it is a whole
  // number, while whole backlog seconds are accepted. The speaker id 4294967296 is 2^32, one more
  // than a u32 can hold.
  const std::vector<Case> cases = {
      {"no translating", [](Json& s) { s.erase("translating"); }, "missing field `translating`"},
      {"no error", [](Json& s) { s.erase("error"); }, "missing field `error`"},
      {"note null", [](Json& s) { s["note"] = nullptr; }, "invalid type: null, expected a string"},
      {"status of a source", [](Json& s) { s["status"] = "stopping"; },
       "unknown variant `stopping`, expected one of `idle`, `starting`, `listening`, `finishing`"},
      {"source state of the capture", [](Json& s) { s["sources"]["mic"] = "finishing"; },
       "unknown variant `finishing`, expected one of `idle`, `starting`, `listening`, `stopping`"},
      {"revision with a fraction", [](Json& s) { s["revision"] = 1.0; }, "invalid type: floating point `1.0`, expected u64"},
      {"negative revision", [](Json& s) { s["revision"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"segment source in capitals", [](Json& s) { s["segments"][0]["source"] = "Mic"; },
       "unknown variant `Mic`, expected `system` or `mic`"},
      {"segment without translation", [](Json& s) { s["segments"][0].erase("translation"); },
       "missing field `translation`"},
      {"speaker id beyond 32 bits", [](Json& s) { s["segments"][0]["speakerIds"] = {1, 4294967296ULL}; },
       "invalid value: integer `4294967296`, expected u32"},
      {"answer without its error", [](Json& s) {
         // Has the keys of a complete answer except `error`, so the missing key is the one thing
         // to complain about.
         s["answers"] = {{{"id", "a"}, {"meetingId", "m"}, {"segmentId", "s"}, {"question", "q"}, {"companionName", "c"},
                          {"text", "t"}, {"status", "complete"}}};
       }, "missing field `error`"},
      {"unknown keys at any depth", [](Json& s) {
         s["extra"] = 1;
         s["segments"][0]["extra"] = {1, 2};
       }, ""},
      {"whole backlog seconds", [](Json& s) { s["backlogSeconds"] = 2; }, ""},
      {"progress without percent", [](Json& s) { s["speechProgress"] = {{"stage", "loading"}, {"message", "m"}}; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change can't leak into the next. It has one segment because
    // several changes reach into `segments[0]`.
    Json s = snapshot(1, "m1", Json::array({segment("s1", true)}));
    c.change(s);
    auto read = read_listening_snapshot(s);
    if (c.complaint.empty()) {
      // The text after `<<` is evaluated only when the expectation fails, so `error()` is not
      // asked of a successful read.
      EXPECT_TRUE(read) << c.name << ": " << read.error().message;
    } else {
      // Must be an ASSERT: the next line reads the error, which a successful result doesn't have.
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.complaint) << c.name;
    }
  }
  // The loop shows that these inputs are accepted; this part shows what becomes of them when
  // written back. The unknown keys disappear, the whole number 2 comes out as `2.0`, and a null
  // percent is left out instead of being written as null.
  Json s = snapshot(1, "m1", Json::array({segment("s1", true)}));
  s["extra"] = 1;
  s["backlogSeconds"] = 2;
  s["speechProgress"] = {{"stage", "loading"}, {"message", "m"}, {"percent", nullptr}};
  s["segments"][0]["extra"] = 1;
  auto read = read_listening_snapshot(s);
  ASSERT_TRUE(read);
  const std::string text = listening_snapshot_json(*read);
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("speechProgress":{"stage":"loading","message":"m"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("backlogSeconds":2.0)"), std::string::npos) << text;
  // The segment gave no speaker, so the defaults are written, and they stand before `final`.
  EXPECT_NE(text.find(R"("speakerIds":[],"speakerName":"","final":true)"), std::string::npos) << text;
}

// GoogleTest makes a new fixture for each test, so every test starts with its own folder and its
// own `saves`. Members are destroyed in reverse order, so `saves` goes before the folders it was
// used with.
class MeetingDraft : public ::testing::Test {
 protected:
  std::filesystem::path a() const { return meeting_draft_paths()[0]; }
  std::filesystem::path b() const { return meeting_draft_paths()[1]; }
  // Takes the same two steps for every test: read the JSON as a snapshot, then save it. A snapshot
  // that can't be read fails the test and returns its error, so the empty result is never
  // dereferenced. A refusal by the save itself comes back to the caller without failing the test,
  // which the size limit test relies on.
  Result<void> save(const Json& s) {
    auto read = read_listening_snapshot(s);
    EXPECT_TRUE(read) << read.error().message;
    if (!read) return read.error();
    return save_meeting_draft_task(saves, std::move(*read));
  }
  // Gives nothing when the file can't be read. Text that is not JSON makes `parse` throw, which
  // fails the test, so a half-written slot can't pass for an absent one.
  std::optional<Json> slot(const std::filesystem::path& p) const {
    auto text = read_file(p);
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  test::TempAppDirs dirs;
  MeetingDraftSaves saves;
};

TEST_F(MeetingDraft, PathsAreTheTwoSlotsOfTheDataFolder) {
  EXPECT_EQ(a(), app_data_dir() / "meeting-draft-a.json");
  EXPECT_EQ(b(), app_data_dir() / "meeting-draft-b.json");
}

TEST_F(MeetingDraft, NothingToSaveWritesNothing) {
  struct Case {
    const char* name;
    Json snapshot;
  };
  // All three have revision 2, which would go to slot a, yet both slots are checked so that a
  // write to the wrong one shows too.
  const std::vector<Case> cases = {
      {"no meeting id", snapshot(2, nullptr, Json::array({segment("s1", true)}))},
      {"no final segment", snapshot(2, "m1", Json::array({segment("s1", false), segment("s2", false)}))},
      {"no segment", snapshot(2, "m1", Json::array())},
  };
  for (const auto& c : cases) {
    // Having nothing to save counts as success, not as an error.
    ASSERT_TRUE(save(c.snapshot)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(a())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(b())) << c.name;
  }
  Json absent = snapshot(2, nullptr, Json::array({segment("s1", true)}));
  // A missing meeting id has to act like a null one: accepted, with nothing written.
  absent.erase("meetingId");
  ASSERT_TRUE(save(absent));
  EXPECT_FALSE(std::filesystem::exists(a()));
  // An earlier draft stays when a later snapshot has nothing final.
  ASSERT_TRUE(save(snapshot(4, "m1", Json::array({segment("s1", true)}))));
  // Revision 6 is even like 4 and would replace the same slot, so finding 4 afterwards proves that
  // the write was skipped and the old draft was not cleared.
  ASSERT_TRUE(save(snapshot(6, "m1", Json::array({segment("s2", false)}))));
  auto kept = slot(a());
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["revision"], 4);
}

TEST_F(MeetingDraft, RevisionParityPicksTheSlotAndOnlyFinalSegmentsStay) {
  // The segment that isn't final stands between two final ones, so the check covers both its
  // removal and the order of those that remain.
  Json seven = snapshot(7, "m1", Json::array({segment("s1", true), segment("s2", false), segment("s3", true)}));
  // The answer is still pending, yet it must be stored unchanged: the filter applies to segments,
  // not to answers.
  seven["answers"] = {{{"id", "a1"}, {"meetingId", "m1"}, {"segmentId", "s1"}, {"question", "q"}, {"companionName", "Quon"},
                       {"text", "t"}, {"status", "pending"}, {"error", ""}}};
  seven["recoveredDraft"] = true;
  ASSERT_TRUE(save(seven));
  EXPECT_FALSE(std::filesystem::exists(a()));
  auto odd = slot(b());
  ASSERT_TRUE(odd);
  ASSERT_EQ((*odd)["segments"].size(), 2u);
  EXPECT_EQ((*odd)["segments"][0]["id"], "s1");
  EXPECT_EQ((*odd)["segments"][1]["id"], "s3");
  EXPECT_EQ((*odd)["answers"], seven["answers"]);
  EXPECT_EQ((*odd)["recoveredDraft"], true);
  auto text = read_file(b());
  ASSERT_TRUE(text);
  // `note` was never set in this snapshot, but the stored text has it with its default, right
  // after the meeting id.
  EXPECT_TRUE(text->starts_with(R"({"revision":7,"meetingId":"m1","note":"")")) << *text;

  // 8 is even and goes to slot a, so the draft of revision 7 in slot b survives as the older copy.
  ASSERT_TRUE(save(snapshot(8, "m1", Json::array({segment("s4", true)}))));
  auto even = slot(a());
  ASSERT_TRUE(even);
  EXPECT_EQ((*even)["revision"], 8);
  EXPECT_EQ((*slot(b()))["revision"], 7);  // the other slot stays whole
  // 10 has the same parity as 8 and replaces it in slot a.
  ASSERT_TRUE(save(snapshot(10, "m1", Json::array({segment("s5", true)}))));
  EXPECT_EQ((*slot(a()))["revision"], 10);
  // The temporary file must be gone once the slot has been replaced.
  EXPECT_FALSE(std::filesystem::exists(app_data_dir() / "meeting-draft-a.json.tmp"));
}

TEST_F(MeetingDraft, TheSizeLimitCountsTheWholeText) {
  Json s = snapshot(2, "m1", Json::array({segment("s1", true)}));
  s["note"] = "";
  auto read = read_listening_snapshot(s);
  ASSERT_TRUE(read);
  // Length of the text with an empty note. The letter `n` needs no escaping in JSON, so each one
  // adds exactly one byte: a note of `kMeetingDraftLimit - base` letters gives a text of exactly
  // `kMeetingDraftLimit` bytes.
  const std::size_t base = listening_snapshot_json(*read).size();
  s["note"] = std::string(kMeetingDraftLimit - base, 'n');
  ASSERT_TRUE(save(s));
  auto written = read_file(a());
  ASSERT_TRUE(written);
  // A text of exactly the limit is still accepted; the limit is inclusive.
  EXPECT_EQ(written->size(), kMeetingDraftLimit);

  // Revision 3 is as long in text as revision 2, so `base` still holds and one more letter makes
  // the text one byte too long. Being odd, it aims at slot b, which leaves slot a to show that the
  // earlier draft is unharmed.
  s["revision"] = 3;
  s["note"] = std::string(kMeetingDraftLimit - base + 1, 'n');
  auto refused = save(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The meeting draft is too large to save locally.");
  EXPECT_FALSE(std::filesystem::exists(b()));
  EXPECT_EQ((*slot(a()))["revision"], 2);
}

// Each case puts the slot files as a crash may leave them, then loads.
TEST_F(MeetingDraft, TheNewestReadableSlotIsLoaded) {
  // Uses `id` as the meeting id, so the meeting id of the loaded draft tells which file it came
  // from.
  auto text_of = [](std::uint64_t revision, std::string id) {
    auto read = read_listening_snapshot(snapshot(revision, id, Json::array({segment("s" + id, true)})));
    return listening_snapshot_json(*read);
  };
  // Valid JSON with the highest revision of all the cases, but without most of the required keys.
  // It must lose to revision 3 in the other slot, so a high revision doesn't help a slot that
  // can't be read.
  const std::string missing_key = R"({"revision":99,"status":"idle"})";
  struct Case {
    const char* name;
    // An empty optional means that the file is not created at all.
    std::optional<std::string> a, b, temporary;
    std::optional<std::string> loaded_id;  // none: nothing loads
  };
  // For the repeated key, `substr(15)` cuts off `{"revision":20,`, which is 15 characters, so the
  // result is a complete snapshot apart from naming `revision` twice. The temporary holds revision
  // 40, far above the 2 in slot a, so reading it by mistake would change the answer.
  const std::vector<Case> cases = {
      {"higher revision in a", text_of(10, "A"), text_of(9, "B"), {}, "A"},
      {"higher revision in b", text_of(4, "A"), text_of(11, "B"), {}, "B"},
      {"a tie goes to b", text_of(5, "A"), text_of(5, "B"), {}, "B"},
      {"a not JSON", std::string("{\"revision\":12,"), text_of(3, "B"), {}, "B"},
      {"a missing a key", missing_key, text_of(3, "B"), {}, "B"},
      {"a repeats a key", R"({"revision":20,"revision":21,)" + text_of(20, "A").substr(15), text_of(3, "B"), {}, "B"},
      {"only a", text_of(2, "A"), {}, {}, "A"},
      {"neither", {}, {}, {}, {}},
      {"a newer temporary is never read", text_of(2, "A"), {}, text_of(40, "T"), "A"},
  };
  for (const auto& c : cases) {
    // Clears the files of the case before; the folder is removed with them and has to be made
    // again.
    std::filesystem::remove_all(dirs.data());
    std::filesystem::create_directories(dirs.data());
    if (c.a) {
      ASSERT_TRUE(write_file_atomic(a(), *c.a));
    }
    if (c.b) {
      ASSERT_TRUE(write_file_atomic(b(), *c.b));
    }
    if (c.temporary) {
      ASSERT_TRUE(write_file_atomic(dirs.data() / "meeting-draft-b.json.tmp", *c.temporary));
    }
    auto loaded = read_newest_meeting_draft();
    // Stops the test on a mismatch, so below this line a loaded draft always comes with an
    // expected id.
    ASSERT_EQ(loaded.has_value(), c.loaded_id.has_value()) << c.name;
    if (!loaded) continue;
    EXPECT_EQ((*loaded)["meetingId"], *c.loaded_id) << c.name;
    // Given back exactly as stored.
    EXPECT_EQ(listening_snapshot_json(*loaded), *c.loaded_id == "A" ? *c.a : *c.b) << c.name;
  }
}

TEST_F(MeetingDraft, DiscardRemovesBothSlotsOnlyForTheNewestMeeting) {
  struct Case {
    const char* name;
    std::string id;
    bool removed;
  };
  // The newest draft is revision 7 with the id `new`; `old` is present too, but only in revision
  // 6. The last two ids differ from `new` by letter case or by one blank, so the comparison has to
  // be exact.
  const std::vector<Case> cases = {
      {"the newest meeting", "new", true},
      {"only in the older slot", "old", false},
      {"differs in letter case", "NEW", false},
      {"with a blank added", "new ", false},
  };
  for (const auto& c : cases) {
    // Both drafts are saved again for each case, since a case that matches has removed them.
    // Revision 6 goes to slot a and 7 to slot b.
    ASSERT_TRUE(save(snapshot(6, "old", Json::array({segment("s1", true)}))));
    ASSERT_TRUE(save(snapshot(7, "new", Json::array({segment("s2", true)}))));
    discard_meeting_draft_files(c.id);
    // The slots go together or stay together. Removing only the newest would let the older draft
    // be loaded in its place.
    EXPECT_EQ(std::filesystem::exists(a()), !c.removed) << c.name;
    EXPECT_EQ(std::filesystem::exists(b()), !c.removed) << c.name;
  }
  std::filesystem::remove_all(dirs.data());
  discard_meeting_draft_files("new");  // no draft at all: nothing to do, nothing thrown
  EXPECT_FALSE(std::filesystem::exists(a()));
}

// A slot being replaced is never absent: a load during saves always finds a draft.
TEST_F(MeetingDraft, ALoadDuringSavesAlwaysFindsADraft) {
  // The first draft has to be there before the thread starts; without it an early load could
  // rightly find nothing and be counted as a miss.
  ASSERT_TRUE(save(snapshot(2, "m1", Json::array({segment("s1", true)}))));
  std::atomic<bool> done{false};
  std::thread saver([&] {
    // Runs 300 saves with revisions 4, 6 and so on up to 602. All are even and so go to slot a,
    // and slot b never exists. A load therefore has no second slot to fall back on, and any moment
    // without a readable slot a counts as a miss.
    for (std::uint64_t revision = 4; revision < 4 + 2 * 300; revision += 2)
      EXPECT_TRUE(save(snapshot(revision, "m1", Json::array({segment("s1", true)}))));
    done = true;
  });
  // Only the loading thread touches these two, so they need no atomics; `done` is what the threads
  // share.
  std::size_t loads = 0, misses = 0;
  while (!done) {
    ++loads;
    if (!read_newest_meeting_draft()) ++misses;
  }
  // A thread must be joined before it is destroyed, or the program terminates. After this line no
  // save is running, so the check for a leftover temporary can't catch one in use.
  saver.join();
  EXPECT_EQ(misses, 0u) << "of " << loads << " loads";
  EXPECT_FALSE(std::filesystem::exists(dirs.data() / "meeting-draft-a.json.tmp"));
}

}  // namespace
}  // namespace qv::meetings
