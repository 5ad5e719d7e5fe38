// The notification state and the idle time against a real X server (Xvfb), driven with XTest
// input and windows that claim to be in front.
#include <gtest/gtest.h>

#include "app/platform/idle.h"
#include "app/platform/notification.h"
#include "app/platform/x11_test_input.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace qv::platform {
namespace {

TEST(X11Presence, FullscreenInFrontAndDoNotDisturbHoldNotifications) {
  START_XVFB(x);
  auto source = x11_notification_state(x.name());
  EXPECT_EQ(source->state(), NotificationState::accepts);  // nothing in front yet

  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.show_active_window(true));
  EXPECT_EQ(source->state(), NotificationState::fullscreen);
  ASSERT_TRUE(input.show_active_window(false));
  EXPECT_EQ(source->state(), NotificationState::accepts);

  source->set_do_not_disturb(true);
  EXPECT_EQ(source->state(), NotificationState::do_not_disturb);
  source->set_do_not_disturb(false);
  EXPECT_EQ(source->state(), NotificationState::accepts);
}

TEST(X11Presence, IdleTimeComesFromTheServerAndInputResetsIt) {
  START_XVFB(x);
  auto idle = x11_idle_time(x.name());
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.move_pointer(10, 10));
  const auto after_input = idle->idle_ms();
  ASSERT_TRUE(after_input.has_value());
  // Generous: only proves the input was seen, not how fast the test ran.
  EXPECT_LT(*after_input, 10'000u);
}

TEST(X11Presence, NoServerMeansUnknown) {
  // A display number nothing listens on: the state is unavailable (held as busy) and the idle
  // time unknown.
  auto source = x11_notification_state(":65001");
  EXPECT_EQ(source->state(), NotificationState::unavailable);
  auto idle = x11_idle_time(":65001");
  EXPECT_FALSE(idle->idle_ms().has_value());
}

TEST(ScriptedPresence, AnswersWhatWasSet) {
  ScriptedNotificationState state;
  EXPECT_EQ(state.state(), NotificationState::accepts);
  state.set(NotificationState::fullscreen);
  EXPECT_EQ(state.state(), NotificationState::fullscreen);
  state.set_do_not_disturb(true);
  EXPECT_EQ(state.state(), NotificationState::do_not_disturb);
  ScriptedIdleTime idle;
  EXPECT_EQ(idle.idle_ms(), 0u);
  idle.set(std::nullopt);
  EXPECT_FALSE(idle.idle_ms());
}

}  // namespace
}  // namespace qv::platform
