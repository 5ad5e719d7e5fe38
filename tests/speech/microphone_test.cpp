// The microphone permission: the window rule, the web view's decision per origin and the
// desktop's switch.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/core/files.h"
#include "app/platform/microphone_privacy.h"
#include "app/speech/microphone.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

// A desktop whose switch answers what the test set.
class SetSwitch final : public platform::MicrophonePrivacy {
 public:
  // Public so that a test can set it before asking; left alone, the desktop does not know.
  platform::MicrophoneSwitch answer = platform::MicrophoneSwitch::unknown;
  platform::MicrophoneSwitch access() const override { return answer; }
};

TEST(MicrophonePermission, OnlyTheProgramsWindowsReadOrWrite) {
  const SetSwitch unknown;
  speech::MicrophonePermissions p(unknown);
  // The window name must match exactly: a capital letter, a trailing space or an empty name is
  // refused, for reading as well as writing.
  for (std::string_view w : {"secure-login", "Island", "", "island "}) {
    EXPECT_EQ(speech::microphone_access(w, p).error().message, "Only Quonvelli windows can manage the microphone.") << w;
    EXPECT_EQ(speech::microphone_set_allowed(w, p, true).error().message, "Only Quonvelli windows can manage the microphone.");
  }
  // Read from the object itself, past the window check, after four refused writes.
  EXPECT_EQ(p.app_permission(speech::kWindowOrigin), "ask") << "a refused write changes nothing";
  EXPECT_EQ(speech::microphone_access("transcript", p)->dump(), R"({"app":"ask","system":"unknown"})");
  ASSERT_TRUE(speech::microphone_set_allowed("island", p, false));
  // Written by one window and read by another: the decision belongs to the origin they share, not
  // to a single window.
  EXPECT_EQ(speech::microphone_access("settings", p)->dump(), R"({"app":"blocked","system":"unknown"})");
  ASSERT_TRUE(speech::microphone_set_allowed("workspace", p, true));
  EXPECT_EQ((*speech::microphone_access("island", p))["app"], "allowed");

  speech::MicrophonePermissions other(unknown);
  // Decisions are kept per origin, so a permission given to another site must not show up as the
  // windows' own.
  ASSERT_TRUE(other.set_app_permission("https://example.com", true));
  EXPECT_EQ((*speech::microphone_access("island", other))["app"], "ask") << "another origin's setting";
}

TEST(MicrophonePermission, TheSystemAnswerIsTheDesktopsSwitch) {
  const std::vector<std::pair<platform::MicrophoneSwitch, std::string>> cases = {
      {platform::MicrophoneSwitch::allowed, "allowed"},
      {platform::MicrophoneSwitch::blocked, "blocked"},
      {platform::MicrophoneSwitch::unknown, "unknown"},
  };
  for (const auto& [answer, system] : cases) {
    SetSwitch desktop;
    // Set before the permissions object is built, so the case holds whether the switch is read
    // then or at the question.
    desktop.answer = answer;
    const speech::MicrophonePermissions p(desktop);
    EXPECT_EQ((*speech::microphone_access("island", p))["system"], system);
  }
}

// The decision outlives the program, as the web view's profile keeps it.
TEST(MicrophonePermission, TheWindowsDecisionOutlivesARestart) {
  // Declared outside the loop, so both programs of a round, and both rounds, share the same files.
  test::ProgramHome home;
  // Blocked comes first because neither round can then pass by default: "blocked" differs from the
  // initial "ask", and "allowed" must replace the "blocked" left by the first round.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    {
      // This scope ends the first program before the second one starts on the same home.
      test::RunningProgram program(home);
      ASSERT_TRUE(program.started());
      auto island = program.connect("island");
      ASSERT_TRUE(island);
      const Json set = island->call("microphone_set_allowed", {{"allowed", allowed}});
      // A successful write answers with an "ok" that is present but null; a missing key would be a
      // failure.
      EXPECT_TRUE(set.contains("ok") && set["ok"].is_null()) << set.dump();
      ASSERT_TRUE(program.stop());
    }
    test::RunningProgram again(home);
    ASSERT_TRUE(again.started());
    // Asked from another window than the one that wrote, so the answer cannot depend on the
    // window.
    auto settings = again.connect("settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->call("microphone_access", Json::object())["ok"]["app"], allowed ? "allowed" : "blocked");
    ASSERT_TRUE(again.stop());
  }
}

TEST(MicrophonePermission, AnUnreadableOrUnwritableFileLeavesTheDecisionAsItWas) {
  const SetSwitch unknown;
  test::TempDir dir;
  const auto file = dir.path() / "microphone-permissions.json";
  // A file that cannot be read may hold a decision: not "ask" but "unknown". A readable file
  // without a decision for the origin is "ask".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "unknown"}, {"[true]", "unknown"}, {R"({"http://tauri.localhost":"yes"})", "ask"}};
  // The first text does not parse and the second parses but is no object, so both leave the
  // decision unknown. The third is a readable object whose value is not a boolean, which counts as
  // no decision.
  for (const auto& [text, answer] : cases) {
    ASSERT_TRUE(write_file_atomic(file, text));
    speech::MicrophonePermissions p(unknown, file);
    EXPECT_EQ(p.app_permission(speech::kWindowOrigin), answer) << text;
    // A new decision replaces the bad file instead of being refused because of it.
    ASSERT_TRUE(speech::microphone_set_allowed("island", p, false));
    EXPECT_EQ(p.app_permission(speech::kWindowOrigin), "blocked") << text;
    // A fresh object has nothing in memory, so this answer must come from the file just written.
    EXPECT_EQ(speech::MicrophonePermissions(unknown, file).app_permission(speech::kWindowOrigin), "blocked") << text;
  }
  // A folder where the file should be: the write fails, the answer says so, nothing changes.
  const auto blocked = dir.path() / "taken";
  // The child keeps the folder from being empty, so it cannot simply be swapped for a file.
  std::filesystem::create_directories(blocked / "x");
  speech::MicrophonePermissions p(unknown, blocked);
  // Taken from the object rather than written out, as the test is only about the failed write
  // changing nothing.
  const std::string before = p.app_permission(speech::kWindowOrigin);
  const auto refused = speech::microphone_set_allowed("island", p, true);
  ASSERT_FALSE(refused);
  // Only the opening is fixed; the rest is left to the cause of the failure.
  EXPECT_TRUE(refused.error().message.starts_with("The microphone permission could not be saved: "))
      << refused.error().message;
  EXPECT_EQ(p.app_permission(speech::kWindowOrigin), before);
}

}  // namespace
}  // namespace qv
