// The meeting draft save in the real program: the island's snapshot lands in the slot of its
// revision with only its final segments; another window is refused and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/files.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Holds the segment keys that must be present and leaves out the optional speaker ones. `final` is
// the value that matters here: a segment with `false` must not reach the stored draft.
Json segment(std::string id, bool final) {
  return Json{{"id", id},          {"source", "system"},     {"startedAt", 10},
              {"endedAt", 20},     {"text", "said " + id},   {"final", final},
              {"translation", ""}, {"translatedSource", ""}, {"translatedLanguage", ""}};
}

TEST(MeetingDraftEndToEnd, TheIslandSavesItsDraft) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  ASSERT_TRUE(island && settings);

  // Revision 7 is odd, so the draft belongs in slot b. One of the two segments is final, so
  // exactly one is expected in the file.
  const Json snapshot = {{"revision", 7},
                         {"meetingId", "meet-1"},
                         {"status", "listening"},
                         {"sources", {{"system", "listening"}, {"mic", "idle"}}},
                         {"segments", {segment("s1", true), segment("s2", false)}},
                         {"error", ""},
                         {"speechModel", "auto"},
                         {"translationLanguage", ""},
                         {"translating", false}};
  const auto slot_b = home.data() / "Quonvelli" / "meeting-draft-b.json";

  // Tried before any accepted save, so a file in slot b at this point could only come from the
  // refused call.
  const Json refused = settings->call("save_meeting_draft", {{"snapshot", snapshot}});
  EXPECT_EQ(refused["error"], "Only the island can save a live meeting draft.") << refused.dump();
  EXPECT_FALSE(std::filesystem::exists(slot_b));

  // A copy that lacks one required key, so the valid snapshot stays whole for the save below.
  Json broken = snapshot;
  broken.erase("translating");
  const Json unread = island->call("save_meeting_draft", {{"snapshot", broken}});
  ASSERT_TRUE(unread.contains("error")) << unread.dump();
  // Looks for the key's name inside the message, so any words around it don't matter.
  EXPECT_NE(unread["error"].get<std::string>().find("missing field `translating`"), std::string::npos) << unread.dump();

  const Json saved = island->call("save_meeting_draft", {{"snapshot", snapshot}}, 20s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_TRUE(saved["ok"].is_null());
  auto text = read_file(slot_b);
  ASSERT_TRUE(text) << text.error().message;
  // Compared as raw text because the order of keys is part of the check, which a lookup in the
  // parsed object would not show.
  EXPECT_TRUE(text->starts_with(R"({"revision":7,"meetingId":"meet-1",)")) << *text;
  const Json stored = Json::parse(*text);
  ASSERT_EQ(stored["segments"].size(), 1u);
  EXPECT_EQ(stored["segments"][0]["id"], "s1");
  // The other slot must stay untouched by an odd revision.
  EXPECT_FALSE(std::filesystem::exists(home.data() / "Quonvelli" / "meeting-draft-a.json"));
}

}  // namespace
}  // namespace qv
