// The use counts of a companion's devices across turns that overlap.
#include <gtest/gtest.h>

#include <optional>

#include "app/bots/device_uses.h"

namespace qv::bots {
namespace {

TEST(DeviceUses, TwoTurnsOfOneCompanionCountUpAndDownAndTheEntryGoes) {
  std::vector<std::uint32_t> counts;
  std::vector<bool> in_use;
  auto look = [&] {
    counts.push_back(device_use_count("ana"));
    in_use.push_back(bot_device_in_use("ana"));
  };
  look();
  std::optional<DeviceUseGuard> first(std::in_place, "ana");
  look();
  {
    DeviceUseGuard second("ana");
    BrowserUseGuard browser("ana");
    look();
    EXPECT_EQ(browser_idle_limit_secs("ana"), kBrowserIdleInUseSecs);
    EXPECT_EQ(device_use_count("bo"), 0u);
  }
  look();
  first.reset();
  look();
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 2, 1, 0}));
  EXPECT_EQ(in_use, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(browser_idle_limit_secs("ana"), kBrowserIdleSecs);
  { DeviceUseGuard none; }  // a turn that took no use gives none back
  EXPECT_EQ(device_use_count("ana"), 0u);
}

}  // namespace
}  // namespace qv::bots
