/*
 * Checks how the app's folders are derived from environment variables, and how clock readings and
 * ids are made. The folder tests set or clear the variables first and then compare the returned
 * path as text, so the order in which the variables are consulted shows in the result. The id
 * tests draw on counters shared by the whole process, so they compare numbers with each other or
 * with a bound and do not expect fixed values.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/paths.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::ScopedEnv;

TEST(AppDataDir, FollowsTheVariablesAndFallbacks) {
  struct Case {
    // An unset variable (nullopt) and an empty one are different cases: an empty APPDATA still
    // wins over XDG_DATA_HOME, while an unset one passes the choice on.
    std::optional<std::string> appdata, xdg, home;
    std::string want;
  } cases[] = {
      {"/tmp/a", "/x", "/h", "/tmp/a/Quonvelli"},
      {"/tmp/a/", std::nullopt, "/h", "/tmp/a/Quonvelli"},  // no doubled separator
      {"", "/x", "/h", "Quonvelli"},                        // empty value: bare relative name
      {std::nullopt, "/x", "/h", "/x/Quonvelli"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/Quonvelli"},
      {std::nullopt, std::nullopt, std::nullopt, "./Quonvelli"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(app_data_dir().string(), c.want);
  }
}

TEST(LocalAppDir, UsesLocalAppDataThenXdgState) {
  ScopedEnv h("HOME", "/h");
  {
    ScopedEnv l("LOCALAPPDATA", "/tmp/l");
    EXPECT_EQ(local_app_dir().string(), "/tmp/l/Quonvelli");
  }
  // Cleared for the rest of the test, so XDG_STATE_HOME and then HOME decide.
  ScopedEnv l("LOCALAPPDATA", std::nullopt);
  {
    ScopedEnv s("XDG_STATE_HOME", "/s");
    EXPECT_EQ(local_app_dir().string(), "/s/Quonvelli");
  }
  ScopedEnv s("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(local_app_dir().string(), "/h/.local/state/Quonvelli");
}

// The local folder is never relative, whatever the variables hold.
TEST(LocalAppDir, NeverRelative) {
  struct Case {
    const char* name;
    std::optional<std::string> local, state, home;
    std::string want;
  } cases[] = {
      {"empty LOCALAPPDATA", "", std::nullopt, "/h", "/h/.local/state/Quonvelli"},
      {"relative LOCALAPPDATA", "rel", std::nullopt, "/h", "/h/.local/state/Quonvelli"},
      {"relative XDG_STATE_HOME", std::nullopt, "st", "/h", "/h/.local/state/Quonvelli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv l("LOCALAPPDATA", c.local), s("XDG_STATE_HOME", c.state), h("HOME", c.home);
    EXPECT_EQ(local_app_dir().string(), c.want);
  }
  // With HOME unset too, the start of the path depends on the machine, so only its being absolute
  // and its tail are checked.
  ScopedEnv l("LOCALAPPDATA", std::nullopt), s("XDG_STATE_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_TRUE(local_app_dir().is_absolute()) << local_app_dir();
  EXPECT_TRUE(local_app_dir().string().ends_with("/.local/state/Quonvelli")) << local_app_dir();
}

TEST(Clock, ClampsBefore1970AndTruncates) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(unix_ms_of(epoch - hours(24)), 0u);
  EXPECT_EQ(unix_ms_of(epoch + microseconds(900)), 0u);
  // 1999 microseconds is 1 ms: the rest is cut off, not rounded up to 2.
  EXPECT_EQ(unix_ms_of(epoch + microseconds(1999)), 1u);
  EXPECT_EQ(unix_ms_of(epoch + seconds(1'700'000'000)), 1'700'000'000'000u);
  auto now = now_unix_ms();
  EXPECT_GT(now, 1'700'000'000'000u);
}

TEST(Clock, RunNumbersAreConsecutiveFromTheClock) {
  auto before = now_unix_ms();
  auto a = next_id_number();
  auto b = next_id_number();
  EXPECT_EQ(b, a + 1);
  EXPECT_LE(a, now_unix_ms());
  // The number may lag behind the clock by up to a minute, but line up no further back.
  EXPECT_GE(a + 60'000, before);
}

// Record ids count the ids made in this run from 0, shared by every prefix, after the time
// and the process id; the run numbers above do not move that count.
TEST(Clock, RecordIdsCountFromZeroAcrossPrefixes) {
  auto count_of = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  const std::string first = new_id("room");
  (void)next_id_number();
  const std::string second = new_id("gmsg");
  EXPECT_TRUE(first.starts_with("room-")) << first;
  EXPECT_TRUE(second.starts_with("gmsg-")) << second;
  EXPECT_NE(first.find(fmt::format("-{}-", static_cast<long>(::getpid()))), std::string::npos) << first;
  // Other tests in the same process may have made ids already, so a small bound is used, not 0.
  EXPECT_LE(count_of(first), 100u) << "the count starts at 0, not at the clock: " << first;
  EXPECT_EQ(count_of(second), count_of(first) + 1) << second;
}

}  // namespace
}  // namespace qv
