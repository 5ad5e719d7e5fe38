// The keys that paste the clipboard into a window, by the window's class.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "app/platform/desktop.h"

namespace qv::platform {
namespace {

TEST(PasteKeys, TerminalsAreTypedIntoAndOtherWindowsPasteWithCtrlV) {
  struct Case {
    std::string_view window_class;
    std::optional<std::string_view> keys;
  } cases[] = {
      {"Gnome-terminal", std::nullopt}, {"konsole", std::nullopt},  {"Xfce4-terminal", std::nullopt},
      {"kitty", std::nullopt},          {"Alacritty", std::nullopt}, {"st-256color", std::nullopt},
      {"org.wezfurlong.wezterm", std::nullopt}, {"Terminator", std::nullopt}, {"Footerm", std::nullopt},
      {"XTerm", std::nullopt},          {"UXTerm", std::nullopt},    {"URxvt", std::nullopt},
      {"firefox", "ctrl+v"},            {"Gedit", "ctrl+v"},         {"", "ctrl+v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    EXPECT_EQ(paste_keys_for(c.window_class), c.keys);
  }
}

}  // namespace
}  // namespace qv::platform
