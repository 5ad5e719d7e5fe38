/*
 * Installs the hook program from made-up source files into a temporary app folder and checks the
 * copy that is left: its bytes, mode, write time and the log. A test writes its candidates, calls
 * install_hook_program, and looks at the result through small helpers. Whether a copy is current
 * depends on file times, so the tests set those explicitly, after the bytes are written. The
 * file-size limit used to make a copy fail belongs to the whole process, so it is held only around
 * the one call that needs it.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>

#include <gtest/gtest.h>

#include "app/core/files.h"
#include "app/shell/workers/workers.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::workers {
namespace {

namespace fs = std::filesystem;
using test::TempAppDirs;
using test::TempDir;

// Replaces the content of an existing file but keeps its permission bits, and gives it a new write
// time. Tests that care about the time must set it after this call.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as "<missing>", so it cannot be mistaken for an empty one in a comparison.
std::string read(const fs::path& p) { return read_file(p).value_or(std::string("<missing>")); }

// No log file and an empty one both give "", which is how the tests say that nothing was logged.
std::string app_log(const TempAppDirs& dirs) {
  auto text = read_file(dirs.local() / "quonvelli.log");
  return text ? *text : std::string();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // a stray special bit would also fail a comparison with 0755.
  return st.st_mode & 07777;
}

TEST(HookInstall, CopiesTheFirstExistingCandidateExecutable) {
  TempAppDirs dirs;
  TempDir src;
  write(src / "b/quonvelli-hook", "hook v1");
  write(src / "c/quonvelli-hook", "other");
  fs::path target = dirs.local() / "bin" / "quonvelli-hook";

  // The first candidate does not exist and the last two do, so "hook v1" shows that the order of
  // the list decides.
  auto r = install_hook_program(target, {src / "a/quonvelli-hook", src / "b/quonvelli-hook", src / "c/quonvelli-hook"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, HookInstall::installed);
  EXPECT_EQ(read(target), "hook v1");
  // The source was written as an ordinary file without execute permission, so the installer must
  // set the mode itself and not copy it.
  EXPECT_EQ(mode_of(target), 0755u);
  // No temporary file stays behind.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(app_log(dirs), "");
}

// The installed copy is current while its size and last-write time agree with the source's;
// a copy carries the source's time, so the next start finds it current without reading it.
TEST(HookInstall, TheCopyIsCurrentWhileItsSizeAndWriteTimeAgreeWithTheSource) {
  TempAppDirs dirs;
  TempDir src;
  const fs::path source = src / "quonvelli-hook";
  const fs::path target = dirs.local() / "bin" / "quonvelli-hook";
  write(source, "hook v1");
  // Five hours back keeps the source's time apart from the moment of copying, and the odd 123
  // nanoseconds would be lost if the time were carried over in whole seconds or microseconds.
  fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(5) + std::chrono::nanoseconds(123));
  auto first = install_hook_program(target, {source});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, HookInstall::installed);
  EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));

  ::chmod(target.c_str(), 0700);  // marks the copy: a new copy would have 0755
  auto again = install_hook_program(target, {source});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, HookInstall::current);
  // The mode is still the mark set above, so the file was not replaced or even given its
  // permissions again.
  EXPECT_EQ(mode_of(target), 0700u);

  struct Case {
    const char* name;
    std::string source_bytes;
    // How far the source's time is moved from the installed copy's: zero leaves the two equal, a
    // negative value makes the source older.
    std::chrono::nanoseconds source_moved;
    HookInstall expected;
  };
  // Any difference leads to a new copy, not only a newer source: an older one and one a single
  // nanosecond apart are installed too. With equal times the size decides, as with "hook v10"
  // against "hook v1", 8 bytes against 7.
  const Case cases[] = {
      {"a newer source of the same size", "hook v2", std::chrono::seconds(60), HookInstall::installed},
      {"an older source of the same bytes", "hook v1", std::chrono::seconds(-60), HookInstall::installed},
      {"a source a nanosecond newer", "hook v1", std::chrono::nanoseconds(1), HookInstall::installed},
      {"a longer source with the same time", "hook v10", std::chrono::seconds(0), HookInstall::installed},
      {"a shorter source with the same time", "hook", std::chrono::seconds(0), HookInstall::installed},
      {"the same size and time", "hook v1", std::chrono::seconds(0), HookInstall::current},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same installed copy, whatever the case before it left, and the
    // 0700 mode marks it as not yet replaced.
    write(target, "hook v1");
    fs::last_write_time(target, fs::last_write_time(source));
    ::chmod(target.c_str(), 0700);
    write(source, c.source_bytes);
    // The time is set after the bytes, because writing them gives the file the current time.
    fs::last_write_time(source, fs::last_write_time(target) + c.source_moved);
    auto r = install_hook_program(target, {source});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
    if (c.expected == HookInstall::installed) {
      EXPECT_EQ(read(target), c.source_bytes);
      EXPECT_EQ(mode_of(target), 0755u);
      EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));
    } else {
      EXPECT_EQ(mode_of(target), 0700u);
    }
  }
}

TEST(HookInstall, NoSourceIsReportedAndLoggedWithEveryPathTried) {
  TempAppDirs dirs;
  TempDir src;
  fs::create_directories(src / "dir/quonvelli-hook");  // a folder of that name is no program
  fs::path target = dirs.local() / "bin" / "quonvelli-hook";
  std::vector<fs::path> candidates{src / "a/quonvelli-hook", src / "dir/quonvelli-hook"};

  auto r = install_hook_program(target, candidates);
  ASSERT_FALSE(r);
  std::string expected = "quonvelli-hook not found — Claude Code hooks cannot work. Looked in: " +
                         candidates[0].string() + ", " + candidates[1].string();
  EXPECT_EQ(r.error().message, expected);
  EXPECT_NE(app_log(dirs).find(expected + "\n"), std::string::npos);
  // is_empty throws for a path that does not exist, so this also needs the target's folder to be
  // there after the failure.
  EXPECT_TRUE(fs::is_empty(target.parent_path()));
}

// Writes past 1 KiB fail (EFBIG) while it lives, for root as well.
struct SmallFileLimit {
  rlimit old{};
  void (*old_handler)(int);
  SmallFileLimit() {
    // SIGXFSZ ends the process by default when a write passes the limit. It has to be ignored
    // before the limit is lowered, so that the write returns an error instead.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    small.rlim_cur = 1024;  // room for a log line, not for the copy
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler comes back only after the limit does, so no write can meet the small limit with
    // the signal's default action in force.
    std::signal(SIGXFSZ, old_handler);
  }
};

TEST(HookInstall, AFailedCopyKeepsTheOldCopyAndLogsOnlyWhenThereIsNone) {
  TempAppDirs dirs;
  TempDir src;
  fs::path source = src / "quonvelli-hook";
  // 4096 bytes do not fit under the limit of 1024, so the copy breaks off partway and leaves
  // something to clean up.
  write(source, std::string(4096, 'h'));
  fs::path target = dirs.local() / "bin" / "quonvelli-hook";
  write(target, "hook v1");

  // An old copy in place: the copy fails, the old one stays, and nothing is logged.
  Result<HookInstall> kept = fail("not run");
  {
    // The inner block ends the limit before the checks, so they run with the normal file size
    // again.
    SmallFileLimit limit;
    kept = install_hook_program(target, {source});
  }
  EXPECT_FALSE(kept);
  EXPECT_EQ(read(target), "hook v1");
  // The old copy still works, so the failure is told to the caller only. Without any copy, further
  // down, the same failure must reach the log.
  EXPECT_EQ(app_log(dirs), "");
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // the temporary copy is gone

  // No copy at all: the failure is logged.
  fs::remove(target);
  Result<HookInstall> missing = fail("not run");
  {
    SmallFileLimit limit;
    // The log is written under the same limit. It is still empty here, so the line fits within the
    // 1024 bytes.
    missing = install_hook_program(target, {source});
  }
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not install quonvelli-hook: ")) << missing.error().message;
  EXPECT_NE(app_log(dirs).find(missing.error().message + "\n"), std::string::npos) << app_log(dirs);
  EXPECT_FALSE(fs::exists(target));
}

TEST(HookInstall, CandidatesStartWithTheResourceFolderThenTheProgramsFolder) {
  // The second argument is the program itself, not its folder: /opt/q/quonvelli leads to
  // candidates in and around /opt/q.
  auto list = hook_source_candidates(fs::path("/res"), fs::path("/opt/q/quonvelli"));
  // Every build looks in the development tree's release folders too.
  EXPECT_EQ(list, (std::vector<fs::path>{"/res/quonvelli-hook", "/opt/q/quonvelli-hook",
                                         "/opt/q/../release/quonvelli-hook",
                                         "/opt/q/_up_/target/release/quonvelli-hook"}));
  // Each unknown folder adds no candidates, so with neither known the list is empty and not filled
  // with relative paths.
  EXPECT_TRUE(hook_source_candidates(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(hook_exe_path().filename(), "quonvelli-hook");
}

TEST(HookInstall, TheBuiltHookProgramIsInstalledFromTheProgramsFolder) {
  TempAppDirs dirs;
  fs::path built = test::build_path("quonvelli-hook");
  ASSERT_TRUE(fs::exists(built)) << "the build makes the hook program beside quonvelli";
  // Without a resource folder the first candidate is the hook program beside quonvelli, which the
  // check above has found to exist.
  auto r = install_hook_program(hook_exe_path(), hook_source_candidates(std::nullopt, test::build_path("quonvelli")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read(hook_exe_path()), read(built));
  EXPECT_EQ(mode_of(hook_exe_path()), 0755u);
}

}  // namespace
}  // namespace qv::shell::workers
