// The keys that paste the clipboard into a window, by the window's class.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "app/platform/desktop.h"

namespace qv::platform {
namespace {

TEST(PasteKeys, TerminalsKeepCtrlVForWhatTheyRun) {
  struct Case {
    std::string_view window_class;
    std::optional<std::string_view> keys;
  } cases[] = {
      {"Gnome-terminal", "ctrl+shift+v"}, {"konsole", "ctrl+shift+v"}, {"Xfce4-terminal", "ctrl+shift+v"},
      {"kitty", "ctrl+shift+v"},          {"Alacritty", "ctrl+shift+v"}, {"st-256color", "ctrl+shift+v"},
      {"org.wezfurlong.wezterm", "ctrl+shift+v"}, {"Terminator", "ctrl+shift+v"},
      {"XTerm", std::nullopt},            {"UXTerm", std::nullopt},      {"URxvt", std::nullopt},
      {"firefox", "ctrl+v"},              {"Gedit", "ctrl+v"},           {"", "ctrl+v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    EXPECT_EQ(paste_keys_for(c.window_class), c.keys);
  }
}

}  // namespace
}  // namespace qv::platform
