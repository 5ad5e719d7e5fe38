// The main loop runs posted work on its own thread, in order, and ends on quit.
#include <gtest/gtest.h>

#include <thread>

#include "app/async/main_loop.h"

namespace qv {
namespace {

TEST(MainLoopTest, RunsPostedWorkInOrderOnItsThread) {
  MainLoop loop;
  std::vector<int> seen;
  std::thread::id ran_on;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&, i] { seen.push_back(i); });
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      EXPECT_TRUE(loop.on_loop_thread());
      loop.quit();
    });
  });
  loop.run();
  poster.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  bool late = false;
  loop.post([&] { late = true; });  // after quit: dropped
  EXPECT_FALSE(late);
  EXPECT_FALSE(loop.on_loop_thread());
}

TEST(MainLoopTest, AThrowingTaskDoesNotStopTheLoop) {
  MainLoop loop;
  bool after = false;
  loop.post([] { throw std::runtime_error("x"); });
  loop.post([&] {
    after = true;
    loop.quit();
  });
  loop.run();
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace qv
