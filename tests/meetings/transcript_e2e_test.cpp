// The live meeting through the real program: the island publishes, the meetings window and
// the workspace hear of each newer snapshot in order, timeline actions reach the island, the
// meetings window is brought forward, and the drafts outlive a killed process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "app/core/files.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// `final` decides what a saved draft keeps: the live record holds both kinds of segment, while the
// draft keeps only the final ones.
Json segment(std::string id, bool final) {
  return Json{{"id", id},          {"source", "mic"},        {"startedAt", 10},
              {"endedAt", 20},     {"text", "said " + id},   {"final", final},
              {"translation", ""}, {"translatedSource", ""}, {"translatedLanguage", ""}};
}

// Sends ten members, fewer than the program's full record has, and two segments: `s1`, which is
// final, and `s2`, which is not. The tests use that pair to tell the live record from the draft.
Json snapshot(std::uint64_t revision, std::string meeting, std::string note = "") {
  return Json{{"revision", revision},
              {"meetingId", meeting},
              {"note", note},
              {"status", "listening"},
              {"sources", {{"system", "listening"}, {"mic", "listening"}}},
              {"segments", {segment("s1", true), segment("s2", false)}},
              {"error", ""},
              {"speechModel", "base"},
              {"translationLanguage", ""},
              {"translating", false}};
}

// Returns the names in the order they stand in the record, which is why it takes an OrderedJson;
// an object with sorted keys would hide a change of order.
std::vector<std::string> keys_of(const OrderedJson& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

TEST(LiveTranscriptEndToEnd, SnapshotsReachTheMeetingsWindowsInRevisionOrder) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  auto workspace = program.connect("workspace");
  auto settings = program.connect("settings");
  ASSERT_TRUE(island && meetings && workspace && settings);

  // Read before anything is published, so this is the program's own starting record. It is fetched
  // in key order because the stored snapshot is compared with it further down.
  const OrderedJson first = meetings->call_ordered("transcript_snapshot");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["revision"], 0);
  EXPECT_EQ(first["ok"]["status"], "idle");
  EXPECT_EQ(first["ok"]["speechModelPreference"], first["ok"]["speechModel"]);
  EXPECT_EQ(keys_of(first["ok"]).size(), 25u);
  // The backlog is a fractional number even before the island published one.
  EXPECT_TRUE(first["ok"]["backlogSeconds"].is_number_float()) << first.dump();

  const std::string refusal = "This window is not allowed to access the transcript command.";
  for (auto* window : {meetings.get(), workspace.get(), settings.get()})
    EXPECT_EQ(window->call("publish_transcript", {{"snapshot", snapshot(3, "m1")}})["error"], refusal);
  // Settings can neither publish nor read. The refused revision 3 must not leave a trace either:
  // the windows' first event below is revision 5.
  EXPECT_EQ(settings->call("transcript_snapshot")["error"], refusal);

  for (std::uint64_t revision : {5u, 7u, 6u}) {
    // Revision 6 arrives after 7 and is dropped, but it answers with a null success like the
    // others, so the publisher is not told.
    const Json published = island->call("publish_transcript", {{"snapshot", snapshot(revision, "m1")}});
    ASSERT_TRUE(published.contains("ok") && published["ok"].is_null()) << published.dump();
  }
  // Revision 8 also closes the sequence: once a window has received 5, 7 and then 8, it is proven
  // that 6 was never announced, without waiting for an event that should not come.
  const Json last = island->call("publish_transcript", {{"snapshot", snapshot(8, "m1", "last")}});
  ASSERT_TRUE(last.contains("ok")) << last.dump();
  for (auto* window : {meetings.get(), workspace.get()}) {
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
      auto changed = window->next_event_named("transcript-changed", 10s);
      ASSERT_TRUE(changed);
      seen.push_back((*changed)["revision"].get<std::uint64_t>());
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 7, 8}));
  }
  const OrderedJson stored = meetings->call_ordered("transcript_snapshot");
  EXPECT_EQ(stored["ok"]["revision"], 8);
  EXPECT_EQ(stored["ok"]["note"], "last");
  // The island sent ten members, but the stored record has the same 25 in the same order as the
  // starting one, so absent members are filled in and the sender's order is not kept.
  EXPECT_EQ(keys_of(stored["ok"]), keys_of(first["ok"]));
  EXPECT_EQ(stored["ok"]["segments"].size(), 2u);  // the live record keeps every segment

  // A snapshot repeating a key inside a segment is refused as an argument.
  std::string text = R"({"id":900,"cmd":"publish_transcript","args":{"snapshot":)" + snapshot(9, "m1").dump() + "}}";
  // The request is edited as text because a Json object cannot hold one key twice. The 16
  // characters replaced are exactly `"text":"said s1"`, which matches because `dump()` writes no
  // blanks.
  text.replace(text.find(R"("text":"said s1")"), 16, R"("text":"said s1","text":"again")");
  // Sent raw instead of through `call`, so the test picks the id 900 itself and waits for the
  // answer with that number.
  island->send_text(text);
  const Json repeated = island->answer(900);
  ASSERT_TRUE(repeated.contains("error")) << repeated.dump();
  EXPECT_NE(repeated["error"].get<std::string>().find("duplicate field `text`"), std::string::npos) << repeated.dump();

  // The meetings window steers the capture: the action reaches the island as written back.
  const Json action = meetings->call("transcript_action", {{"action", {{"source", "mic"}, {"type", "stop-source"}, {"x", 1}}}});
  ASSERT_TRUE(action.contains("ok")) << action.dump();
  // Other events may be waiting for the island, so they are skipped until the action turns up; a
  // timeout ends the loop with an empty result, which the next check reports.
  auto relayed = island->next_event_ordered(10s);
  while (relayed && (*relayed)["event"] != "transcript-action") relayed = island->next_event_ordered(10s);
  ASSERT_TRUE(relayed);
  // Compared as text to fix the order too: `type` comes first although the window listed `source`
  // first, and `x` is gone.
  EXPECT_EQ((*relayed)["payload"].dump(), R"({"type":"stop-source","source":"mic"})");
  EXPECT_EQ(settings->call("transcript_action", {{"action", {{"type", "pause"}}}})["error"], refusal);
  const Json unknown = meetings->call("transcript_action", {{"action", {{"type", "Pause"}}}});
  // Action types are matched with their case, so `Pause` is unknown although `pause` exists.
  EXPECT_NE(unknown.value("error", "").find("unknown variant `Pause`, expected one of `set-note`"), std::string::npos)
      << unknown.dump();

  // Any window brings the meetings window forward, on a saved note or the meeting in progress.
  const Json opened = settings->call("open_transcript_window", {{"notes", true}, {"note", "note-3"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  // Settings made the request, but the event is read on the island's connection, and the next one
  // on the meetings window's: these announcements are not limited to the window that asked.
  auto note = island->next_event_named("meeting-note-open", 10s);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, Json({{"note", "note-3"}}));
  ASSERT_TRUE(settings->call("open_transcript_window", {{"note", "ignored"}}).contains("ok"));
  auto current = meetings->next_event_named("meeting-current-open", 10s);
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->is_null());
  EXPECT_EQ(program.stop(), 0);
}

TEST(LiveTranscriptEndToEnd, TheNewestDraftComesBackAfterAKill) {
  test::ProgramHome home;
  const auto folder = home.data() / "Quonvelli";
  const auto slot_a = folder / "meeting-draft-a.json";
  const auto slot_b = folder / "meeting-draft-b.json";
  {
    // The inner block ends the first program before a second one is started on the same home.
    test::RunningProgram program(home);
    ASSERT_TRUE(program.started());
    auto island = program.connect("island");
    auto meetings = program.connect("transcript");
    ASSERT_TRUE(island && meetings);
    EXPECT_EQ(meetings->call("load_meeting_draft")["error"], "Only the island can load a live meeting draft.");
    EXPECT_EQ(meetings->call("discard_meeting_draft", {{"meetingId", "m1"}})["error"],
              "Only the island can discard a live meeting draft.");
    EXPECT_TRUE(island->call("load_meeting_draft")["ok"].is_null());

    ASSERT_TRUE(island->call("save_meeting_draft", {{"snapshot", snapshot(2, "m1")}}, 20s).contains("ok"));
    // This size is the baseline for the two long notes. Each `n` adds one byte, and revisions 4
    // and 7 have one digit like 2, so a note of 12,000,000 - base letters brings the file to
    // 12,000,000 bytes exactly.
    const auto base = std::filesystem::file_size(slot_a);
    // Even revisions go to `a`: this one fills the limit exactly.
    const Json full = island->call("save_meeting_draft", {{"snapshot", snapshot(4, "m1", std::string(12'000'000 - base, 'n'))}}, 60s);
    ASSERT_TRUE(full.contains("ok")) << full.dump().substr(0, 300);
    EXPECT_EQ(std::filesystem::file_size(slot_a), 12'000'000u);
    // Revision 5 is odd and goes to `b`, leaving the full-size revision 4 in `a`.
    ASSERT_TRUE(island->call("save_meeting_draft", {{"snapshot", snapshot(5, "m1", "odd")}}, 20s).contains("ok"));
    // One byte above the limit. Revision 7 would go to `b`, so the refusal must come before that
    // slot is touched: the check after the kill still finds the note `odd` there.
    const Json over = island->call("save_meeting_draft", {{"snapshot", snapshot(7, "m1", std::string(12'000'001 - base, 'n'))}}, 60s);
    EXPECT_EQ(over["error"], "The meeting draft is too large to save locally.");

    // SIGKILL cannot be caught, so no shutdown code runs. Whatever the next start loads was
    // already on disk when the save was answered.
    program.signal(SIGKILL);
    ASSERT_TRUE(program.wait(10s));
  }
  auto b_text = read_file(slot_b);
  ASSERT_TRUE(b_text);
  EXPECT_NE(b_text->find(R"("note":"odd")"), std::string::npos);
  std::filesystem::remove(home.shell_json());

  test::RunningProgram again(home);
  ASSERT_TRUE(again.started());
  auto island = again.connect("island");
  ASSERT_TRUE(island);
  const OrderedJson loaded = island->call_ordered("load_meeting_draft", Json::object(), 20s);
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump().substr(0, 300);
  // `a` holds revision 4 and `b` holds 5, so the higher revision wins, not the larger file.
  EXPECT_EQ(loaded["ok"]["revision"], 5);
  EXPECT_EQ(loaded["ok"]["note"], "odd");
  ASSERT_EQ(loaded["ok"]["segments"].size(), 1u);  // only the final one was kept
  EXPECT_EQ(loaded["ok"]["segments"][0]["id"], "s1");
  // The loaded draft written out again equals the file byte for byte, which needs the ordered call
  // above.
  EXPECT_EQ(dump_json(loaded["ok"]), *b_text);

  // A tie of revisions goes to `b`.
  std::string tie = *b_text;
  // Makes `a` a copy of `b` with the same revision 5 but meeting `m2`; the 16 characters replaced
  // are `"meetingId":"m1"`.
  tie.replace(tie.find(R"("meetingId":"m1")"), 16, R"("meetingId":"m2")");
  ASSERT_TRUE(write_file_atomic(slot_a, tie));
  EXPECT_EQ(island->call("load_meeting_draft", Json::object(), 20s)["ok"]["meetingId"], "m1");

  // Discarding another meeting keeps both; the newest draft's meeting removes both.
  ASSERT_TRUE(island->call("discard_meeting_draft", {{"meetingId", "m2"}}, 20s).contains("ok"));
  // With `b` winning the tie, the newest draft belongs to `m1`. Discarding `m2` therefore leaves
  // even `a`, which does hold `m2`, while discarding `m1` removes both.
  EXPECT_TRUE(std::filesystem::exists(slot_a) && std::filesystem::exists(slot_b));
  ASSERT_TRUE(island->call("discard_meeting_draft", {{"meetingId", "m1"}}, 20s).contains("ok"));
  EXPECT_FALSE(std::filesystem::exists(slot_a) || std::filesystem::exists(slot_b));
  EXPECT_TRUE(island->call("load_meeting_draft", Json::object(), 20s)["ok"].is_null());
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace qv
