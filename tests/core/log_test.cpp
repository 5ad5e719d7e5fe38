#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/core/log.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppLog, CreatesTheFolderAndWritesStampedLines) {
  test::TempAppDirs dirs;
  append_app_log("ui  backup: 3 database(s) copied to x");
  append_app_log("");
  append_app_log("two\nlines");
  std::string text = slurp(dirs.local() / "quonvelli.log");
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ui  backup: 3 database\(s\) copied to x
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d two
lines
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(AppLog, RestartsOnlyPastTheLimit) {
  test::TempAppDirs dirs;
  std::filesystem::create_directories(dirs.local());
  auto file = dirs.local() / "quonvelli.log";
  for (long long size : {kAppLogLimitBytes, kAppLogLimitBytes + 1}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x'); }
    append_app_log("next");
    auto after = std::filesystem::file_size(file);
    if (size == kAppLogLimitBytes)
      EXPECT_GT(after, static_cast<std::uintmax_t>(size));  // exactly at the limit: kept
    else
      EXPECT_EQ(after, std::string("2026-01-01 00:00:00 next\n").size());  // past it: restarted
  }
}

TEST(AppLog, ConcurrentWritersNeverInterleave) {
  test::TempAppDirs dirs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) append_app_log(std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(dirs.local() / "quonvelli.log"));
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    ++n;
    ASSERT_EQ(l.size(), 20u + 100u);
    std::string body = l.substr(20);
    EXPECT_EQ(body, std::string(100, body[0]));
  }
  EXPECT_EQ(n, 1600);
}

// What someone put at the log's path in place of the file: a link must not get the lines
// appended to its target, and a FIFO nobody reads must not hold the caller. Either gives way
// to a new log holding the line.
TEST(AppLog, OnlyARegularFileIsWrittenAndAPlantedEntryGivesWay) {
  enum class Planted { link_to_file, fifo, link_to_fifo };
  const std::vector<std::pair<std::string, Planted>> cases = {
      {"a link to another file", Planted::link_to_file},
      {"a FIFO", Planted::fifo},
      {"a link to a FIFO", Planted::link_to_fifo},
  };
  for (const auto& [name, planted] : cases) {
    SCOPED_TRACE(name);
    test::TempAppDirs dirs;
    std::filesystem::create_directories(dirs.local());
    const auto log = dirs.local() / "quonvelli.log";
    const auto elsewhere = dirs.root() / "elsewhere";
    const auto fifo = planted == Planted::fifo ? log : dirs.root() / "fifo";
    if (planted == Planted::link_to_file) {
      std::ofstream(elsewhere) << "kept\n";
      std::filesystem::create_symlink(elsewhere, log);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      if (planted == Planted::link_to_fifo) std::filesystem::create_symlink(fifo, log);
    }
    auto writing = std::async(std::launch::async, [] { append_app_log("after the plant"); });
    const bool returned = writing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the line waited for a reader";
    if (!returned) {
      // Let the stuck writer go, so the test ends.
      int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      writing.wait();
      ::close(reader);
    }
    // Only a file is read back: opening a FIFO to read would wait for a writer.
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(log));
    EXPECT_TRUE(regular);
    if (regular) {
      EXPECT_TRUE(slurp(log).ends_with(" after the plant\n")) << slurp(log);
    }
    if (planted == Planted::link_to_file) {
      EXPECT_EQ(slurp(elsewhere), "kept\n");
    }
  }
}

// A log that cannot be written drops the line: nothing thrown, nothing printed, and what
// stands in the log's way left as it was.
TEST(AppLog, UnwritableFolderIsSilent) {
  struct Case {
    const char* name;
    std::filesystem::path blocker;    // relative to the temp folder
    std::filesystem::path local;      // LOCALAPPDATA, relative to the temp folder
    bool blocker_is_folder;
  } cases[] = {
      {"a file where the folder should be", "file", "file", false},
      {"a folder where the log should be", "local/Quonvelli/quonvelli.log", "local", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto blocker = dir.path() / c.blocker;
    if (c.blocker_is_folder) {
      std::filesystem::create_directories(blocker / "inside");
    } else {
      std::ofstream(blocker) << "x";
    }
    test::ScopedEnv l("LOCALAPPDATA", (dir.path() / c.local).string());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(append_app_log("lost"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.blocker_is_folder) {
      EXPECT_TRUE(std::filesystem::is_directory(blocker / "inside"));
    } else {
      EXPECT_EQ(slurp(blocker), "x");
    }
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) left.push_back(e.path());
    EXPECT_EQ(left.size(), c.blocker_is_folder ? 4u : 1u) << "the log wrote something elsewhere";
  }
}

}  // namespace
}  // namespace qv
