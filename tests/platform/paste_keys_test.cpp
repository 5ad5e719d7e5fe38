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

// A window's instance and program names a terminal as its class does; a listed window is one
// when its listing found any of them, or its class says so.
TEST(PasteKeys, ATerminalIsKnownByAnyOfItsNames) {
  for (std::string_view name : {"xterm", "lxterminal", "gnome-terminal-server", "gnome-terminal-", "terminator",
                                "urxvtd", "kitty", "footclient", "ghostty", "wezterm-gui"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(names_terminal(name));
  }
  for (std::string_view name : {"notes", "python3", "bash", "firefox", ""}) EXPECT_FALSE(names_terminal(name)) << name;
  DesktopWindow w;
  w.class_name = "Foo";
  EXPECT_FALSE(is_terminal_window(w));
  EXPECT_EQ(paste_keys_for(w), "ctrl+v");
  w.terminal = true;
  EXPECT_TRUE(is_terminal_window(w));
  EXPECT_EQ(paste_keys_for(w), std::nullopt);
  w.terminal = false;
  w.class_name = "XTerm";
  EXPECT_EQ(paste_keys_for(w), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
