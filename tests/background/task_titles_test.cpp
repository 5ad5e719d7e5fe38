// The titles a busy bot computer's refusal names, read from a real tasks.db off the loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/background/task_titles.h"
#include "app/background/tasks.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

// Stores one running task in a tasks.db under a temporary home, closes that handle, then looks
// titles up by task id through a coroutine run on the runtime's executor. The stored id yields its
// title, and an id that was never inserted yields nullopt.
TEST(BackgroundTaskTitleReads, AStoredTaskIsNamedAndAGoneOneIsNot) {
  test::TempAppDirs dirs;
  {
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    BackgroundTask t;
    t.id = "task-a";
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:conversation#subagent:1";
    t.title = "Book the flights to Lisbon";
    t.prompt = "do it";
    t.status = "running";
    ASSERT_TRUE(insert_background_task(*db, t).ok());
  }
  AsyncRuntime runtime(1, 1);
  TasksStore tasks;
  const TaskTitles titles(tasks, &runtime);
  auto read = [&](std::string id) {
    // Blocks the test thread until the coroutine finishes on the runtime, and get() rethrows
    // anything it threw.
    return asio::co_spawn(runtime.executor(), titles.title(std::move(id)), asio::use_future).get();
  };
  EXPECT_EQ(read("task-a"), std::optional<std::string>("Book the flights to Lisbon"));
  EXPECT_EQ(read("task-gone"), std::nullopt);
}

}  // namespace
}  // namespace qv::background
