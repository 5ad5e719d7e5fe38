// Disk work on the runtime's I/O threads is caught: the runtime marks its workers, and the
// SQLite wrapper and the file reads check the mark.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/core/io_thread.h"
#include "app/core/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// get() blocks the calling thread until the task ends and rethrows what it threw, so call this
// from outside the runtime: on its only worker it would wait for itself.
template <class T>
T run_task(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

TEST(IoThread, OnlyTheRuntimesWorkersAreMarked) {
  AsyncRuntime rt(2, 2);
  const auto on_worker = run_task(rt, []() -> Task<bool> { co_return on_io_thread(); }());
  // The coroutine reaches `rt` through this temporary closure, which lives to the end of the full
  // expression; run_task returns only once the task is done, so the closure outlasts its use.
  const auto on_pool = run_task(rt, [&rt]() -> Task<bool> {
    auto ask = [] { return on_io_thread(); };
    co_return co_await rt.run_blocking(std::move(ask));
  }());
  bool on_other = true;
  std::thread([&on_other] { on_other = on_io_thread(); }).join();
  const struct {
    const char* where;
    bool marked;
    bool expected;
  } cases[] = {{"an I/O thread", on_worker, true},
               {"the blocking pool", on_pool, false},
               {"a thread of its own", on_other, false},
               {"the test's thread", on_io_thread(), false}};
  for (const auto& c : cases) EXPECT_EQ(c.marked, c.expected) << c.where;
}

// Runs `work` on an I/O thread of a fresh runtime, in a child told to abort on a hit.
void on_io_thread_then_exit(const std::function<void()>& work) {
  ::setenv("QV_IO_THREAD_CHECK", "abort", 1);
  {
    AsyncRuntime rt(1, 1);
    run_task(rt, [&work]() -> Task<void> {
      work();
      co_return;
    }());
  }
  // Reached only when `work` did not abort. Status 0 is what the passing cases expect, and
  // EXPECT_DEATH fails on it.
  std::exit(0);
}

TEST(IoThreadDeathTest, DiskWorkOnAnIOThreadIsCaughtAndMemoryIsNot) {
  // The threadsafe style starts the test binary anew for each death statement instead of only
  // forking, which suits children that start threads; the child runs the test body again up to
  // that statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto store = dir.path() / "store.db";
  const auto file = dir.path() / "note.txt";
  std::ofstream(file) << "hello";
  {
    auto db = Db::open(store);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t(x)").ok());
  }
  const struct {
    const char* name;
    std::function<void()> work;
    const char* caught;  // null: passes
  } cases[] = {
      {"opening a store", [&] { (void)Db::open(store); }, "I/O thread blocked: opening a SQLite store"},
      {"reading a file", [&] { (void)read_file(file); }, "I/O thread blocked: reading a file"},
      {"a memory database", [] {
         auto db = Db::open_memory();
         (void)db->exec("CREATE TABLE t(x)");
         // Goes on to prepare and step, so a memory database is shown to pass for queries as well
         // as for opening and exec.
         auto st = db->prepare("SELECT count(*) FROM t");
         (void)st->step();
       }, nullptr},
      {"a check of its own", [] { assert_not_io_thread("some wait"); }, "I/O thread blocked: some wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.caught != nullptr)
      EXPECT_DEATH(on_io_thread_then_exit(c.work), c.caught);
    else
      EXPECT_EXIT(on_io_thread_then_exit(c.work), testing::ExitedWithCode(0), "");
  }
}

TEST(IoThreadDeathTest, AStatementOfAStoreOpenedElsewhereIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  auto db = Db::open(dir.path() / "store.db");
  ASSERT_TRUE(db.ok());
  // The store is opened on the unmarked test thread, so the check that fires must be the
  // statement's; the expected text tells it from the one for opening.
  Db* opened = &*db;
  EXPECT_DEATH(on_io_thread_then_exit([opened] { (void)opened->exec("CREATE TABLE t(x)"); }),
               "I/O thread blocked: a SQLite statement");
}

// In a child whose watch is `mode`, checks twice at one site and once at another, and exits
// with the number of reports written.
void count_reports_then_exit(const char* mode, const std::filesystem::path& log) {
  // The null mode removes an inherited value, so that case tests the default whatever environment
  // the test was started in.
  if (mode != nullptr)
    ::setenv("QV_IO_THREAD_CHECK", mode, 1);
  else
    ::unsetenv("QV_IO_THREAD_CHECK");
  // Reports go to stderr, so it is redirected to a file this child can read back; O_TRUNC keeps an
  // earlier log out of the count.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::exit(100);
  {
    AsyncRuntime rt(1, 1);
    run_task(rt, []() -> Task<void> {
      // Both passes go through one call, so in report mode they write one line; the call after the
      // loop is another site, which gives 1 + 1 = 2.
      for (int i = 0; i < 2; ++i) assert_not_io_thread("the same wait");
      assert_not_io_thread("another wait");
      co_return;
    }());
  }
  std::ifstream in(log);
  int reports = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("I/O thread blocked:")) ++reports;
  std::exit(reports);
}

TEST(IoThreadDeathTest, ReportsComeOncePerSiteAndOnlyWhenAskedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const struct {
    const char* mode;
    int reports;
  } cases[] = {{nullptr, 0}, {"off", 0}, {"0", 0}, {"report", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == nullptr ? "unset" : c.mode);
    EXPECT_EXIT(count_reports_then_exit(c.mode, dir.path() / "stderr.txt"), testing::ExitedWithCode(c.reports), "");
  }
}

}  // namespace
}  // namespace qv
