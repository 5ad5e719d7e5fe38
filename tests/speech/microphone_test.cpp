// The microphone permission: the window rule, the web view's decision per origin and the
// desktop's switch.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/platform/microphone_privacy.h"
#include "app/speech/microphone.h"

namespace qv {
namespace {

// A desktop whose switch answers what the test set.
class SetSwitch final : public platform::MicrophonePrivacy {
 public:
  platform::MicrophoneSwitch answer = platform::MicrophoneSwitch::unknown;
  platform::MicrophoneSwitch access() const override { return answer; }
};

TEST(MicrophonePermission, OnlyTheProgramsWindowsReadOrWrite) {
  const SetSwitch unknown;
  speech::MicrophonePermissions p(unknown);
  for (std::string_view w : {"secure-login", "Island", "", "island "}) {
    EXPECT_EQ(speech::microphone_access(w, p).error().message, "Only Quonvelli windows can manage the microphone.") << w;
    EXPECT_EQ(speech::microphone_set_allowed(w, p, true).error().message, "Only Quonvelli windows can manage the microphone.");
  }
  EXPECT_EQ(p.app_permission(speech::kWindowOrigin), "ask") << "a refused write changes nothing";
  EXPECT_EQ(speech::microphone_access("transcript", p)->dump(), R"({"app":"ask","system":"unknown"})");
  ASSERT_TRUE(speech::microphone_set_allowed("island", p, false));
  EXPECT_EQ(speech::microphone_access("settings", p)->dump(), R"({"app":"blocked","system":"unknown"})");
  ASSERT_TRUE(speech::microphone_set_allowed("workspace", p, true));
  EXPECT_EQ((*speech::microphone_access("island", p))["app"], "allowed");

  speech::MicrophonePermissions other(unknown);
  other.set_app_permission("https://example.com", true);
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
    desktop.answer = answer;
    const speech::MicrophonePermissions p(desktop);
    EXPECT_EQ((*speech::microphone_access("island", p))["system"], system);
  }
}

}  // namespace
}  // namespace qv
