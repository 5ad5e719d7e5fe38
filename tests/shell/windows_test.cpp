/*
 * Runs one Windows object through a chain of calls, then checks the stored window state and the
 * operation log, so the order of the calls decides the expected values.
 */
#include <gtest/gtest.h>

#include "app/shell/windows.h"

namespace qv::shell {
namespace {

TEST(WindowsTest, RecordsOperationsAndCloseOnlyHides) {
  Windows windows;
  EXPECT_EQ(windows.all().size(), 5u);
  EXPECT_TRUE(windows.show("settings"));
  EXPECT_TRUE(windows.focus("island"));
  EXPECT_TRUE(windows.close("island"));
  EXPECT_FALSE(windows.show("nowhere"));
  EXPECT_TRUE(windows.set_bounds("island", 1, 2, 300, 40));
  EXPECT_TRUE(windows.set_always_on_top("island", true));
  EXPECT_TRUE(windows.set_flag("island", "clickThrough", true));
  auto island = windows.get("island");
  ASSERT_TRUE(island);
  EXPECT_FALSE(island->visible);
  EXPECT_FALSE(island->focused);
  EXPECT_TRUE(island->always_on_top);
  EXPECT_EQ(island->width, 300);
  EXPECT_TRUE(island->flags.at("clickThrough"));
  EXPECT_TRUE(windows.get("settings")->visible);
  // The log keeps only accepted show, focus and close calls, in call order; the refused show and
  // the bounds, on-top and flag changes leave no entry.
  EXPECT_EQ(windows.operations(), (std::vector<WindowOperation>{
                                      {"settings", "show"}, {"island", "focus"}, {"island", "close"}}));
}

}  // namespace
}  // namespace qv::shell
