// The use counts of a companion's devices across turns that overlap.
#include <gtest/gtest.h>

#include <optional>

#include "app/bots/device_uses.h"

namespace qv::bots {
namespace {

// look() appends the device count and the in-use flag to two lists at five moments, and both lists
// are compared at the end, so a wrong step shows together with its neighbours.
TEST(DeviceUses, TwoTurnsOfOneCompanionCountUpAndDownAndTheEntryGoes) {
  DeviceUses uses;
  std::vector<std::uint32_t> counts;
  std::vector<bool> in_use;
  auto look = [&] {
    counts.push_back(uses.device_use_count("ana"));
    in_use.push_back(uses.bot_device_in_use("ana"));
  };
  look();
  // The optional lets the test end this use by reset() at a chosen point, while the second guard
  // ends with its block.
  std::optional<DeviceUseGuard> first(std::in_place, uses, "ana");
  look();
  {
    DeviceUseGuard second(uses, "ana");
    // A browser use is not a device use: the look() below reads 2, from the two device guards
    // alone.
    BrowserUseGuard browser(uses, "ana");
    look();
    EXPECT_EQ(uses.browser_idle_limit_secs("ana"), kBrowserIdleInUseSecs);
    EXPECT_EQ(uses.device_use_count("bo"), 0u);
  }
  look();
  first.reset();
  look();
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 2, 1, 0}));
  EXPECT_EQ(in_use, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(uses.browser_idle_limit_secs("ana"), kBrowserIdleSecs);
  { DeviceUseGuard none; }  // a turn that took no use gives none back
  EXPECT_EQ(uses.device_use_count("ana"), 0u);
}

TEST(DeviceUses, TwoProgramsCountTheirOwnTurnsAndAMovedGuardGivesBackOnce) {
  DeviceUses mine;
  DeviceUses other;
  DeviceUseGuard device(mine, "ana");
  BrowserUseGuard browser(mine, "ana");
  EXPECT_TRUE(mine.bot_device_in_use("ana"));
  EXPECT_EQ(mine.browser_idle_limit_secs("ana"), kBrowserIdleInUseSecs);
  EXPECT_FALSE(other.bot_device_in_use("ana"));
  EXPECT_EQ(other.browser_idle_limit_secs("ana"), kBrowserIdleSecs);
  {
    // The move hands the use over instead of adding one, so the count stays 1 here and falls to 0
    // when this block ends.
    DeviceUseGuard moved(std::move(device));
    EXPECT_EQ(mine.device_use_count("ana"), 1u);
  }
  EXPECT_FALSE(mine.bot_device_in_use("ana"));
  EXPECT_EQ(mine.browser_use_count("ana"), 1u);
}

}  // namespace
}  // namespace qv::bots
