/*
 * Checks the placement functions on made-up displays, without a window system. A display is first
 * named by a key and picked from a setting and a pointer; windows are then placed on a given
 * display by plain arithmetic on its rectangle. Most tests are tables whose rows hold the input,
 * the expected result and a label printed on failure. Coordinates are in one shared desktop space,
 * so displays left of or above the origin have negative ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/shell/placement/placement.h"

namespace qv::shell::placement {
namespace {

using platform::PointerState;
using platform::ScriptedDisplaySource;

// The work area equals the whole display, so no row here depends on room taken by a panel.
DisplayInfo display(std::optional<std::string> name, int x, int y, unsigned w, unsigned h, bool primary = false,
                    double scale = 1.0) {
  DisplayInfo d;
  d.name = std::move(name);
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.work_area = {x, y, w, h};
  d.primary = primary;
  d.scale_factor = scale;
  return d;
}

TEST(DisplayKey, NamesUniqueDisplaysAndPlacesTheOthers) {
  struct Case {
    const char* what;
    std::vector<DisplayInfo> all;
    std::size_t index;
    std::string key;
  };
  // A name used once is the key by itself. A name that occurs twice gets its position added, as in
  // display:DP@1920,0, and a missing or empty name becomes unknown with a position. Names are
  // compared with their case.
  const std::vector<Case> cases = {
      {"unique name", {display("DP-1", 0, 0, 1920, 1080), display("HDMI-1", 1920, 0, 1280, 1024)}, 1, "display:HDMI-1"},
      {"shared name, first", {display("DP", 0, 0, 1920, 1080), display("DP", 1920, 0, 1920, 1080)}, 0, "display:DP@0,0"},
      {"shared name, second", {display("DP", 0, 0, 1920, 1080), display("DP", 1920, 0, 1920, 1080)}, 1,
       "display:DP@1920,0"},
      {"nameless at negative x", {display(std::nullopt, -1920, 0, 1920, 1080), display("DP-1", 0, 0, 1920, 1080)}, 0,
       "display:unknown@-1920,0"},
      {"empty name", {display("", 0, -1080, 1920, 1080)}, 0, "display:unknown@0,-1080"},
      {"names differ only in case", {display("dp-1", 0, 0, 10, 10), display("DP-1", 10, 0, 10, 10)}, 0,
       "display:dp-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_key(c.all[c.index], c.all), c.key) << c.what;
  // Against an empty list even a named display gets the placed form.
  EXPECT_EQ(display_key(display("DP-1", 5, 6, 10, 10), {}), "display:DP-1@5,6");
}

TEST(SelectDisplay, FollowsTheSettingWithPrimaryAsFallBack) {
  // The primary display is deliberately second, so falling back to it cannot be confused with
  // taking the first in the list.
  const std::vector<DisplayInfo> two = {display("LEFT", 0, 0, 1920, 1080), display("RIGHT", 1920, 0, 1280, 1024, true)};
  // Three displays with one name: just the position in the key can tell them apart, and a key
  // without it falls back to the primary in the middle.
  const std::vector<DisplayInfo> twins = {display("DP", 0, 0, 1920, 1080), display("DP", 1920, 0, 1920, 1080, true),
                                          display("DP", -1920, 0, 1920, 1080)};
  const std::vector<DisplayInfo> no_primary = {display("A", 0, 0, 800, 600), display("B", 800, 0, 800, 600)};
  struct Case {
    const char* what;
    const std::vector<DisplayInfo>* list;
    // No value means the pointer could not be read, which the cursor setting must survive.
    std::optional<PointerState> pointer;
    std::string setting;
    std::optional<std::string> picked;  // name@x of the result
  };
  auto p = [](double x, double y) { return PointerState{.x = x, .y = y}; };
  // A display owns its left and top edge but not its right and bottom one: x 1920 is on RIGHT,
  // 1919.5 still on LEFT, and y 1080 lies below LEFT, which ends at 1079. Settings that match
  // nothing go to the primary display, or to the first if none is primary.
  const std::vector<Case> cases = {
      {"primary", &two, std::nullopt, "primary", "RIGHT@1920"},
      {"anything else", &two, std::nullopt, "elsewhere", "RIGHT@1920"},
      {"cursor on the left edge of the right display", &two, p(1920, 0), "cursor", "RIGHT@1920"},
      {"cursor one pixel before it", &two, p(1919.5, 1079), "cursor", "LEFT@0"},
      {"cursor below every display", &two, p(100, 1080), "cursor", "RIGHT@1920"},
      {"cursor unknown", &two, std::nullopt, "cursor", "RIGHT@1920"},
      {"key by name", &two, std::nullopt, "display:LEFT", "LEFT@0"},
      {"key of an unplugged display", &two, std::nullopt, "display:HDMI-9", "RIGHT@1920"},
      {"key with position", &twins, std::nullopt, "display:DP@-1920,0", "DP@-1920"},
      {"name alone is ambiguous among twins", &twins, std::nullopt, "display:DP", "DP@1920"},
      {"bare prefix", &two, std::nullopt, "display:", "RIGHT@1920"},
      {"no primary: the first", &no_primary, std::nullopt, "primary", "A@0"},
  };
  for (const auto& c : cases) {
    auto got = select_display(*c.list, c.pointer, c.setting);
    ASSERT_TRUE(got) << c.what;
    // The name alone would not show which twin was picked, so the x position is compared with it.
    EXPECT_EQ(got->name.value_or("") + "@" + std::to_string(got->x), c.picked) << c.what;
  }
  // An empty list is the one case here without a result; there is nothing to fall back to.
  EXPECT_FALSE(select_display({}, std::nullopt, "primary"));
}

TEST(ResolveDisplay, ReadsTheSourceAndFailsWithIt) {
  ScriptedDisplaySource source;
  source.set_displays({display("A", 0, 0, 800, 600, true), display("B", 800, 0, 800, 600)});
  // B covers x from 800 up to 1600, so this pointer is on the display that is not primary.
  source.set_pointer(PointerState{.x = 900, .y = 10});
  EXPECT_EQ(resolve_display(source, "cursor")->name, "B");
  EXPECT_EQ(resolve_display(source, "primary")->name, "A");
  // Without a pointer the cursor setting falls back to the primary display and does not fail.
  source.set_pointer(std::nullopt);
  EXPECT_EQ(resolve_display(source, "cursor")->name, "A");
  source.fail_displays("The displays could not be listed.");
  EXPECT_FALSE(resolve_display(source, "primary"));
  // An empty list is a failure as well, so a caller has to check the result even when the displays
  // could be read.
  source.set_displays({});
  EXPECT_FALSE(resolve_display(source, "primary"));
}

TEST(PlaceOnDisplay, KeepsAWindowInsideAndCentresTheRest) {
  // Covers x 1920 to 3200 and y 0 to 1024; the expected numbers below follow from it.
  const DisplayInfo d = display("R", 1920, 0, 1280, 1024);
  struct Case {
    const char* what;
    WindowSize size;
    std::optional<WindowPoint> position;
    // No value means the window stays where it is.
    std::optional<WindowPoint> moved_to;
  };
  // At 2400,424 an 800 x 600 window ends exactly at 3200,1024 and fits. One pixel further it is
  // centred, not nudged back: 1920 + (1280 - 800) / 2 = 2160 and (1024 - 600) / 2 = 212. Odd room
  // is cut down, 479 / 2 = 239. A window larger than the display starts at its left or top edge,
  // so its beginning stays visible.
  const std::vector<Case> cases = {
      {"wholly inside", {800, 600}, WindowPoint{1920, 0}, std::nullopt},
      {"touching the bottom right corner", {800, 600}, WindowPoint{2400, 424}, std::nullopt},
      {"one pixel over the right edge", {800, 600}, WindowPoint{2401, 424}, WindowPoint{2160, 212}},
      {"one pixel over the left edge", {800, 600}, WindowPoint{1919, 100}, WindowPoint{2160, 212}},
      {"on another display", {800, 600}, WindowPoint{0, 0}, WindowPoint{2160, 212}},
      {"position unknown", {800, 600}, std::nullopt, WindowPoint{2160, 212}},
      {"odd room rounds down", {801, 601}, std::nullopt, WindowPoint{2159, 211}},
      {"wider than the display", {2000, 600}, std::nullopt, WindowPoint{1920, 212}},
      {"taller than the display", {800, 2000}, std::nullopt, WindowPoint{2160, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_on_display(d, c.size, c.position), c.moved_to) << c.what;
}

TEST(PlaceSettingsWindow, SitsBelowTheIslandAndShrinksToTheRoom) {
  struct Case {
    const char* what;
    DisplayInfo display;
    IslandBounds island;
    WindowSize outer;
    // The size without the frame. A resize is given as an inner size, so without this value the
    // frame is unknown and no resize is asked for.
    std::optional<WindowSize> inner;
    SettingsPlacement expected;
  };
  // Any sum with it is again not a number, so it tests that such an island height falls back to 48
  // and does not reach the position.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The top is the island's bottom plus a gap of 12, both scaled: 48 * 1.5 = 72 and 12 * 1.5 = 18.
  // An expanded island counts its first two values, 10 + 90 + 12 = 112, but at least 48. Room is
  // 1080 - 60 - 12 = 1008; an outer height of 1100 with an inner one of 1060 has a frame of 40, so
  // the inner height becomes 968. With 50 pixels of display the room is negative and the height
  // stops at 1.
  const std::vector<Case> cases = {
      {"collapsed at scale 1.5: 72 + 18 below the top",
       display("A", 0, 100, 1920, 1080, true, 1.5), {200, 300, true}, {900, 700}, WindowSize{880, 660},
       {{510, 100 + 72 + 18}, std::nullopt}},
      {"expanded island taller than 48",
       display("A", 0, 0, 1920, 1080), {10, 90, false}, {900, 700}, WindowSize{880, 660}, {{510, 112}, std::nullopt}},
      {"expanded island shorter than 48 counts as 48",
       display("A", 0, 0, 1920, 1080), {0, 20, false}, {900, 700}, WindowSize{880, 660}, {{510, 60}, std::nullopt}},
      {"not-a-number rectangle counts as 48",
       display("A", 0, 0, 1920, 1080), {nan, 20, false}, {900, 700}, std::nullopt, {{510, 60}, std::nullopt}},
      {"too tall: outer height becomes the room (1080 - 60 - 12)",
       display("A", 0, 0, 1920, 1080), {0, 0, true}, {900, 1100}, WindowSize{880, 1060},
       {{510, 60}, WindowSize{880, 1008 - 40}}},
      {"too tall without an inner size: no resize",
       display("A", 0, 0, 1920, 1080), {0, 0, true}, {900, 1100}, std::nullopt, {{510, 60}, std::nullopt}},
      {"no room at all: inner height at least 1",
       display("A", 0, 0, 1920, 50), {0, 0, true}, {900, 400}, WindowSize{880, 360}, {{510, 60}, WindowSize{880, 1}}},
      {"wider than the display: left edge",
       display("A", -1920, 0, 800, 1080), {0, 0, true}, {900, 400}, WindowSize{880, 360}, {{-1920, 60}, std::nullopt}},
      {"exactly the room keeps its height",
       display("A", 0, 0, 1920, 1080), {0, 0, true}, {900, 1008}, WindowSize{880, 968}, {{510, 60}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = place_settings_window(c.display, c.island, c.outer, c.inner);
    // Position and resize are compared apart, so a failure tells which of the two is wrong.
    EXPECT_EQ(got.position, c.expected.position) << c.what;
    EXPECT_EQ(got.inner_resize, c.expected.inner_resize) << c.what;
  }
}

}  // namespace
}  // namespace qv::shell::placement
