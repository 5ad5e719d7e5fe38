// The microphone permission: the window rule, the web view's decision per origin and the
// consent places read in order.
#include <gtest/gtest.h>

#include "app/speech/microphone.h"

namespace qv {
namespace {

using speech::kConsentPlaces;

TEST(MicrophonePermission, OnlyTheProgramsWindowsReadOrWrite) {
  speech::MicrophonePermissions p;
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

  speech::MicrophonePermissions other;
  other.set_app_permission("https://example.com", true);
  EXPECT_EQ((*speech::microphone_access("island", other))["app"], "ask") << "another origin's setting";
}

TEST(MicrophonePermission, TheConsentPlacesDecideTheSystemAnswer) {
  struct Case {
    std::vector<std::optional<std::string>> values;  // machine, user, user non-packaged
    std::string system;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, std::nullopt}, "unknown"},
      {{"Allow", "Deny", std::nullopt}, "blocked"},
      {{"Allow", std::nullopt, "deny"}, "blocked"},
      {{"Allow", "Allow", std::nullopt}, "allowed"},
      {{"Prompt", std::nullopt, std::nullopt}, "allowed"},
      {{"Denied", std::nullopt, std::nullopt}, "allowed"},
      {{std::string(32, 'x'), std::nullopt, std::nullopt}, "unknown"},
      {{std::string(31, 'x'), std::nullopt, std::nullopt}, "allowed"},
      {{std::string("Deny\0\0", 6), std::nullopt, std::nullopt}, "blocked"},
  };
  for (const auto& c : cases) {
    speech::MicrophonePermissions p;
    for (std::size_t i = 0; i < 3; ++i)
      if (c.values[i]) p.set_consent_value(kConsentPlaces[i], *c.values[i]);
    EXPECT_EQ(p.system_permission(), c.system) << c.values[0].value_or("-");
  }
}

}  // namespace
}  // namespace qv
