// The runtime's background task: it ticks when woken, and on its timer only while
// discovery or background sync is on.
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/shared_memory/background.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/recording_sink.h"

namespace qv::shared_memory::testing {
namespace {

using namespace std::chrono_literals;

std::size_t pushes(test::RecordingSink& sink) {
  std::lock_guard lock(sink.mu);
  return static_cast<std::size_t>(std::count_if(sink.events.begin(), sink.events.end(), [](const auto& e) {
    return e.first == "settings:shared-memory-changed";
  }));
}

TEST(SharedMemoryBackground, TicksWhenWokenAndPushesTheStatusWhileDiscoveryIsOn) {
  // The task runtime outlives the shared-memory runtime, as in the program.
  AsyncRuntime async(1, 1);
  StoreHome h;
  Runtime runtime = h.open();
  test::RecordingSink sink;
  edit_preferences(runtime, [](Preferences& p) { p.discovery = true; });
  async.spawn(run_shared_memory_runtime(runtime, &sink, async, 24h), "background");
  ASSERT_TRUE(test::eventually([&] { return pushes(sink) == 1; }));
  runtime.wake();
  ASSERT_TRUE(test::eventually([&] { return pushes(sink) == 2; }));

  async.shutdown(2s);
}

TEST(SharedMemoryBackground, TheTimerTicksOnlyWhileThereIsBackgroundWork) {
  // The task runtime outlives the shared-memory runtime, as in the program.
  AsyncRuntime async(1, 1);
  StoreHome h;
  Runtime runtime = h.open();
  test::RecordingSink sink;
  edit_preferences(runtime, [](Preferences& p) { p.discovery = true; });
  async.spawn(run_shared_memory_runtime(runtime, &sink, async, 1ms), "background");
  ASSERT_TRUE(test::eventually([&] { return pushes(sink) >= 3; }));  // no wake-up needed
  async.shutdown(2s);
}

TEST(SharedMemoryBackground, EndsAtOnceWithoutAStore) {
  AsyncRuntime async(1, 1);
  Runtime closed(fail(std::string(kNewerVersionError)));
  test::RecordingSink sink;
  std::promise<void> ended;
  async.spawn(run_shared_memory_runtime(closed, &sink, async, 1ms), [&](std::exception_ptr) { ended.set_value(); });
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::shared_memory::testing
