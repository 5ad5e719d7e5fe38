// The live transcript's commands against a recording event sink and window records whose
// steps can be made to fail: publication order, the windows each command admits, opening the
// meetings window and relaying timeline actions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/meetings/transcript.h"
#include "app/meetings/transcript_state.h"
#include "app/meetings/transcript_windows.h"
#include "app/settings/settings.h"
#include "tests/support/recording_sink.h"

namespace qv::meetings {
namespace {

// A label exists here only while it is in `present`, so erasing one acts out a closed window.
// Calls that return a Result can be made to fail through `failing`; `place_on_display` and `wake`
// return nothing, so they only leave their mark in `steps`.
class ScriptedWindows : public TranscriptWindows {
 public:
  // The transparent `std::less<>` lets `contains` look up a string_view directly, without building
  // a std::string first.
  std::set<std::string, std::less<>> present = {"island", "settings", "workspace", "transcript", "secure-login"};
  std::string failing;  // the step that fails: "unminimize", "show" or "focus"
  std::vector<std::string> steps;

  bool exists(std::string_view label) const override { return present.contains(label); }
  Result<void> unminimize(std::string_view label) override { return step("unminimize", label); }
  Result<void> show(std::string_view label) override { return step("show", label); }
  Result<void> focus(std::string_view label) override { return step("focus", label); }
  void place_on_display(std::string_view label) override { steps.push_back("place " + std::string(label)); }
  void wake(std::string_view label) override { steps.push_back("wake " + std::string(label)); }

 private:
  // The step is noted before the failure is decided, so a refused step still appears in `steps`.
  // The error text is built from the step's name, which lets a test tell which of the calls
  // stopped the command.
  Result<void> step(const std::string& name, std::string_view label) {
    steps.push_back(name + " " + std::string(label));
    if (name == failing) return fail(name + " refused by the window system");
    return ok();
  }
};

// The fixture wires one registry, one sink and one context together, and callers differ only by
// label. Tests keep references to the same objects the registry holds, so a change to `windows` or
// a read of `state` concerns exactly what the commands work on.
class TranscriptCommands : public ::testing::Test {
 protected:
  TranscriptCommands() {
    // Under the interface type, as the program manages its own.
    EXPECT_TRUE(registry.manage(std::shared_ptr<TranscriptWindows>(windows_owner)).ok());
    EXPECT_TRUE(registry.manage(state_owner).ok());
  }
  ipc::Caller as(std::string_view label) { return ipc::Caller(label, context); }
  static ipc::UniqueKeyOrderedObject record(const Json& value) { return {OrderedJson(value), ""}; }
  // Carries no `meetingId` or `note`, and the tests publish it successfully, so those members must
  // stay optional in the argument's parser.
  static Json snapshot(std::uint64_t revision, std::string status = "listening") {
    return Json{{"revision", revision},   {"status", status}, {"sources", {{"system", "idle"}, {"mic", "listening"}}},
                {"segments", Json::array()}, {"error", ""},    {"speechModel", "base"},
                {"translationLanguage", ""}, {"translating", false}};
  }
  // Copies the names under the sink's lock, in the order of publication. Each name keeps its
  // window prefix, as in `workspace:transcript-changed`, so one list shows both who was told and
  // when.
  std::vector<std::string> event_names() {
    std::lock_guard lock(sink.mu);
    std::vector<std::string> names;
    for (const auto& [name, payload] : sink.events) names.push_back(name);
    return names;
  }

  std::shared_ptr<ScriptedWindows> windows_owner = std::make_shared<ScriptedWindows>();
  ScriptedWindows& windows = *windows_owner;
  std::shared_ptr<TranscriptState> state_owner = std::make_shared<TranscriptState>(settings::default_settings());
  TranscriptState& state = *state_owner;
  test::RecordingSink sink;
  ipc::StateRegistry registry;
  ipc::DispatchContext context{&registry, &sink, nullptr};
};

TEST_F(TranscriptCommands, OnlyNewerRevisionsAreStoredAndAnnouncedInOrder) {
  auto island = as("island");
  // The state starts at revision 0, so the first 0 is not newer and is dropped. 5 and 7 are
  // stored, 6 is older and the second 7 is a repeat. Two stored snapshots announced to two windows
  // make the four events below, and a dropped one still answers with a null success.
  for (std::uint64_t revision : {0u, 5u, 7u, 6u, 7u}) {
    auto published = publish_transcript(island, state, record(snapshot(revision)));
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_TRUE(published->is_null());
  }
  EXPECT_EQ(event_names(), (std::vector<std::string>{"transcript:transcript-changed", "workspace:transcript-changed",
                                                     "transcript:transcript-changed", "workspace:transcript-changed"}));
  // Events come in pairs, the meetings window first, so index 0 opens the pair for revision 5 and
  // index 2 the pair for revision 7.
  EXPECT_EQ(sink.events[0].second["revision"], 5);
  EXPECT_EQ(sink.events[2].second["revision"], 7);
  EXPECT_EQ(state.revision(), 7u);

  // Without a workspace only the meetings window hears of it, and the call still succeeds.
  windows.present.erase("workspace");
  ASSERT_TRUE(publish_transcript(island, state, record(snapshot(8))));
  EXPECT_EQ(event_names().back(), "transcript:transcript-changed");
  EXPECT_EQ(event_names().size(), 5u);
}

TEST_F(TranscriptCommands, EachCommandAdmitsOnlyItsWindows) {
  const std::string sentence = "This window is not allowed to access the transcript command.";
  // The labels after the five real ones differ by case, by a blank or by a suffix. They must be
  // refused like strangers, which holds only while labels are compared whole and exactly.
  const std::vector<std::string> labels = {"island", "transcript", "workspace", "settings", "secure-login",
                                           "Island", "island ", " transcript", "workspace2", ""};
  for (const auto& label : labels) {
    auto caller = as(label);
    const bool island = label == "island";
    const bool meetings = label == "transcript" || label == "workspace";
    // Revision 100 is newer than the starting 0, though admission does not depend on it: only
    // `island` gets through, and only once in this list.
    auto published = publish_transcript(caller, state, record(snapshot(100)));
    EXPECT_EQ(published.ok(), island) << label;
    if (!published.ok()) { EXPECT_EQ(published.error().message, sentence) << label; }

    auto read = transcript_snapshot(caller, state);
    EXPECT_EQ(read.ok(), island || meetings) << label;
    if (!read.ok()) { EXPECT_EQ(read.error().message, sentence) << label; }

    auto relayed = transcript_action(caller, record({{"type", "pause"}}));
    EXPECT_EQ(relayed.ok(), island || meetings) << label;
    if (!relayed.ok()) { EXPECT_EQ(relayed.error().message, sentence) << label; }

    // Every window may bring the meetings window forward.
    EXPECT_TRUE(open_transcript_window(caller, std::nullopt, std::nullopt)) << label;
  }
  // A malformed argument is the shell's argument error, whatever the window.
  auto broken = publish_transcript(as("settings"), state, record({{"revision", 1}}));
  ASSERT_FALSE(broken);
  // The caller is `settings`, which may not publish, yet the answer is about the argument: the
  // record is parsed before the window is checked. The first member reported is `status`, because
  // what comes before it in the record may be left out.
  EXPECT_EQ(broken.error().message,
            ipc::invalid_argument_error("publish_transcript", "snapshot", "missing field `status`"));
}

TEST_F(TranscriptCommands, OpeningTheMeetingsWindowRunsItsStepsAndStopsAtAFailure) {
  auto caller = as("settings");
  // Asking for notes without naming one still publishes `meeting-note-open`, not
  // `meeting-current-open`.
  ASSERT_TRUE(open_transcript_window(caller, true, std::nullopt));
  EXPECT_EQ(windows.steps, (std::vector<std::string>{"unminimize transcript", "place transcript", "wake transcript",
                                                     "show transcript", "focus transcript"}));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "meeting-note-open");
  EXPECT_EQ(sink.events[0].second, Json({{"note", ""}}));

  struct Case {
    std::optional<bool> notes;
    std::optional<std::string> note;
    std::string event;
    Json payload;
  };
  std::string long_note;
  // The note has 200,001 characters, alternating one-byte `a` and two-byte `é`, which is 300,001
  // bytes in UTF-8. The expected cut keeps 200,000 characters, or 300,000 bytes, so the limit must
  // count characters; counting bytes would cut far earlier.
  for (int i = 0; i < 200'001; ++i) long_note += i % 2 ? "é" : "a";
  std::string cut;
  for (int i = 0; i < 200'000; ++i) cut += i % 2 ? "é" : "a";
  // The note counts only when `notes` is true. With false or nothing the command announces the
  // current meeting with a null payload, even though a note was passed.
  const std::vector<Case> cases = {
      {false, "ignored", "meeting-current-open", nullptr},
      {std::nullopt, "ignored", "meeting-current-open", nullptr},
      {true, "note-7", "meeting-note-open", {{"note", "note-7"}}},
      {true, long_note, "meeting-note-open", {{"note", cut}}},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    ASSERT_TRUE(open_transcript_window(caller, c.notes, c.note));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, c.event);
    // Compared inside EXPECT_TRUE, so a mismatch prints the event's name and not two payloads of
    // up to 200,000 characters.
    EXPECT_TRUE(sink.events[0].second == c.payload) << c.event;
  }

  for (const std::string step : {"unminimize", "show", "focus"}) {
    windows.failing = step;
    sink.events.clear();
    auto opened = open_transcript_window(caller, false, std::nullopt);
    ASSERT_FALSE(opened) << step;
    EXPECT_EQ(opened.error().message, step + " refused by the window system");
    // No event even when `focus`, the last step, is refused: the announcement comes after the
    // whole sequence has succeeded.
    EXPECT_TRUE(sink.events.empty()) << step;
  }
  windows.failing.clear();
  windows.present.erase("transcript");
  auto missing = open_transcript_window(caller, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The transcript window is not available.");
}

TEST_F(TranscriptCommands, ActionsReachOnlyTheIslandAndNeedIt) {
  auto meetings = as("transcript");
  // The extra member `x` is not passed on: the action is rebuilt from the members its type knows,
  // as the payload check below shows.
  ASSERT_TRUE(transcript_action(meetings, record({{"type", "start-source"}, {"source", "mic"}, {"x", 1}})));
  ASSERT_TRUE(transcript_action(as("island"), record({{"type", "resume"}})));
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "island:transcript-action");
  EXPECT_EQ(sink.events[0].second, Json({{"type", "start-source"}, {"source", "mic"}}));
  EXPECT_EQ(sink.events[1].second, Json({{"type", "resume"}}));

  auto refused = transcript_action(meetings, record({{"type", "set-diarization"}, {"enabled", "true"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, ipc::invalid_argument_error("transcript_action", "action",
                                                                 R"(invalid type: string "true", expected a boolean)"));
  windows.present.erase("island");
  // A missing island is an error here, unlike a missing workspace in `publish_transcript`, which
  // is passed over: without the island nobody would carry out the action.
  auto no_island = transcript_action(meetings, record({{"type", "pause"}}));
  ASSERT_FALSE(no_island);
  EXPECT_EQ(no_island.error().message, "The island capture window is not available.");
  // Still the two events from the start, so neither the refused argument nor the missing island
  // published anything.
  EXPECT_EQ(sink.events.size(), 2u);
}

}  // namespace
}  // namespace qv::meetings
