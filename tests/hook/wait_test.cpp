// The hook's wait for the desktop program's answer, on a clock of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hook/src/main/deadlines.h"
#include "hook/src/main/hook_mode.h"

namespace qv::hook {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A worker whose message arrives at a chosen instant of a clock that moves only as the wait
// spends its slices.
struct ScriptedWait {
  TimePoint now{};
  std::optional<std::chrono::milliseconds> arrives;  // from the start
  std::string message = "allow";
  std::optional<std::chrono::milliseconds> parent_ends;
  std::vector<std::chrono::milliseconds> slices;
  int parent_checks = 0;

  HookWait wait() {
    HookWait w;
    w.now = [this] { return now; };
    w.receive = [this](std::chrono::milliseconds slice) -> std::optional<std::string> {
      slices.push_back(slice);
      const auto start = TimePoint{};
      if (arrives && start + *arrives <= now + slice) {
        now = std::max(now, start + *arrives);
        return message;
      }
      now += slice;
      return std::nullopt;
    };
    if (parent_ends)
      w.parent_gone = [this] {
        ++parent_checks;
        return now >= TimePoint{} + *parent_ends;
      };
    return w;
  }
};

TEST(HookWaitLoop, EndsOnTheReplyTheDeadlineOrTheParent) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> arrives;
    std::string message;
    std::optional<std::chrono::milliseconds> parent_ends;
    std::chrono::milliseconds limit;
    std::optional<std::string> reply;
    std::chrono::milliseconds ended;  // on the scripted clock
  };
  const std::vector<Case> cases = {
      {"reply at once", 0ms, "allow", std::nullopt, kPermissionWait, "allow", 0ms},
      {"reply mid-slice is taken when it comes", 1234ms, "deny", std::nullopt, kPermissionWait, "deny", 1234ms},
      {"reply just before the deadline", 109999ms, "allow", std::nullopt, 110s, "allow", 109999ms},
      {"reply at the deadline", 110000ms, "allow", std::nullopt, 110s, "allow", 110000ms},
      {"reply after the deadline", 110001ms, "allow", std::nullopt, 110s, std::nullopt, 110000ms},
      {"an empty message is no reply", 50ms, "", std::nullopt, 110s, std::nullopt, 50ms},
      {"nothing within two seconds", std::nullopt, "", std::nullopt, 2s, std::nullopt, 2000ms},
      {"parent gone ends the wait within a slice", std::nullopt, "", 5050ms, 110s, std::nullopt, 5100ms},
      {"parent gone after the reply came", 300ms, "allow", 100ms, 110s, std::nullopt, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWait script;
    script.arrives = c.arrives;
    script.message = c.message;
    script.parent_ends = c.parent_ends;
    const auto reply = wait_for_reply(script.wait(), c.limit);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(script.now - TimePoint{}, c.ended);
    for (auto slice : script.slices) EXPECT_LE(slice, kWaitSlice);
  }
}

TEST(HookWaitLoop, TheParentIsLookedAtEverySlice) {
  ScriptedWait script;
  script.parent_ends = 1h;
  EXPECT_FALSE(wait_for_reply(script.wait(), 2s));
  EXPECT_EQ(script.parent_checks, 20);
  EXPECT_EQ(script.slices.size(), 20u);
}

}  // namespace
}  // namespace qv::hook
