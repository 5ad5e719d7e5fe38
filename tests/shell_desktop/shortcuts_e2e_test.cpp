// The global shortcuts of the real program on an Xvfb, pressed with xdotool: each press
// reaches the island once, also when Ctrl and Shift come up before the key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/xvfb.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ShortcutsEndToEnd, EachPressReachesTheIslandWhicheverKeyComesUpFirst) {
  START_XVFB(x);
  test::ProgramHome home;
  test::RunningProgram program(home, {"DISPLAY=" + x.name()});
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  // Setup registers the shortcuts before it logs its last line.
  ASSERT_TRUE(test::eventually([&] {
    auto log = read_file(home.log());
    return log && log->find(" started ---") != std::string::npos;
  }));
  struct Case {
    const char* name;
    const char* keys;  // the default shortcut, held and let go modifiers first
    const char* event;
    Json payload;
  } cases[] = {
      {"toggleIsland, Ctrl+Shift+N", "keydown ctrl keydown shift keydown n keyup ctrl keyup shift keyup n", "tray",
       "toggle"},
      {"talk, Ctrl+Alt+Shift+Space",
       "keydown ctrl keydown alt keydown shift keydown space keyup shift keyup alt keyup ctrl keyup space",
       "talk-shortcut", nullptr},
  };
  for (const auto& c : cases)
    for (int press = 1; press <= 2; ++press) {
      SCOPED_TRACE(fmt::format("{}, press {}", c.name, press));
      ASSERT_EQ(std::system(fmt::format("DISPLAY={} xdotool {}", x.name(), c.keys).c_str()), 0);
      auto event = island->next_event_named(c.event, 10s);
      ASSERT_TRUE(event) << "no " << c.event << " event";
      EXPECT_EQ(*event, c.payload);
    }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
