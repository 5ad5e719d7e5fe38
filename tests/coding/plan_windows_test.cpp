// Plan usage windows: reports read into windows, stored one row per source, and the 90 %
// warning once per rise.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/coding/plan_windows.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

constexpr std::int64_t kNow = 1'767'000'000;
constexpr std::int64_t kNewYear2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z

TEST(PlanWindows, ReportsBecomeWindows) {
  struct Case {
    const char* name;
    const char* report;
    std::optional<double> five, seven;
    std::optional<std::int64_t> five_resets, seven_resets;
    bool none = false;
  };
  const std::vector<Case> cases = {
      {"a utilization fraction", R"({"five_hour":{"utilization":0.42}})", 42.0, std::nullopt},
      {"a utilization percentage", R"({"five_hour":{"utilization":42}})", 42.0, std::nullopt},
      {"a used percentage is never a fraction", R"({"five_hour":{"used_percentage":0.5}})", 0.5, std::nullopt},
      {"clamped", R"({"seven_day":{"used_percentage":130},"five_hour":{"utilization":-3}})", 0.0, 100.0},
      {"a used percentage that is no number hides the utilization",
       R"({"five_hour":{"used_percentage":"12","utilization":0.3},"seven_day":{"utilization":0.1}})", std::nullopt, 10.0},
      {"a reset time without a percentage", R"({"five_hour":{"resets_at":"2026-01-01T00:00:00Z"}})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, true},
      {"a reset time beside one", R"({"five_hour":{"used_percentage":5,"resets_at":"2026-01-01T00:00:00Z"}})", 5.0,
       std::nullopt, kNewYear2026},
      {"an offset and a fraction of a second",
       R"({"seven_day":{"utilization":0.2,"resets_at":"2026-01-01T02:30:00.250+02:30"}})", std::nullopt, 20.0,
       std::nullopt, kNewYear2026},
      {"resetsAt only without resets_at", R"({"five_hour":{"utilization":0.1,"resets_at":null,"resetsAt":5}})", 10.0,
       std::nullopt},
      {"resetsAt as a number", R"({"five_hour":{"utilization":0.1,"resetsAt":1767225600}})", 10.0, std::nullopt,
       kNewYear2026},
      {"unreadable reset times", R"({"five_hour":{"utilization":0.1,"resets_at":"tomorrow"},"seven_day":{"utilization":0.1,"resets_at":1.5}})",
       10.0, 10.0},
      {"no windows at all", R"({"five_hour":3})", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"not an object", R"([1])", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = read_rate_limit_windows("codex", Json::parse(c.report), kNow);
    if (c.none) {
      EXPECT_FALSE(w);
      continue;
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(w->source, "codex");
    EXPECT_EQ(w->at, kNow);
    EXPECT_EQ(w->five_hour_pct, c.five);
    EXPECT_EQ(w->seven_day_pct, c.seven);
    EXPECT_EQ(w->five_hour_resets, c.five_resets);
    EXPECT_EQ(w->seven_day_resets, c.seven_resets);
  }
}

TEST(PlanWindows, ThePayloadKeepsItsOrderAndNulls) {
  UsageWindow w{.five_hour_pct = 12.5, .five_hour_resets = std::nullopt, .seven_day_pct = std::nullopt,
                .seven_day_resets = 9, .source = "claude-code", .at = kNow};
  EXPECT_EQ(usage_window_json(w).dump(),
            R"({"source":"claude-code","fiveHourPct":12.5,"fiveHourResets":null,"sevenDayPct":null,"sevenDayResets":9,"at":1767000000})");
}

// usage.db's windows table in a file of the test's own, opened afresh for each report.
Result<Db> open_usage(const test::TempDir& dir) {
  auto db = Db::open(dir.path() / "usage.db");
  if (!db) return db;
  if (auto r = db->exec("CREATE TABLE IF NOT EXISTS windows (source TEXT PRIMARY KEY, five_hour_pct REAL, "
                        "five_hour_resets INTEGER, seven_day_pct REAL, seven_day_resets INTEGER, at INTEGER NOT NULL)");
      !r)
    return std::move(r).error();
  return db;
}

TEST(PlanWindows, TheWarningComesOncePerRiseToNinetyPercent) {
  struct Case {
    const char* name;
    std::vector<double> levels;
    std::vector<bool> tired;
  };
  const std::vector<Case> cases = {
      {"rising, falling and rising again", {85, 92, 95, 10, 91}, {false, true, false, false, true}},
      {"a first report that is tired already", {95}, {true}},
      {"exactly ninety", {89.9, 90}, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Another source's level never counts for this one.
    save_usage_window(open_usage(dir), UsageWindow{.five_hour_pct = 99, .source = "codex", .at = kNow},
                      [](std::string_view, const OrderedJson&) {});
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      std::vector<std::string> heard;
      const UsageWindow w{.seven_day_pct = c.levels[i], .source = "claude-code", .at = kNow + static_cast<std::int64_t>(i)};
      save_usage_window(open_usage(dir), w, [&](std::string_view event, const OrderedJson& payload) {
        heard.emplace_back(event);
        EXPECT_EQ(payload, usage_window_json(w));
      });
      std::vector<std::string> expected{"usage-window"};
      if (c.tired[i]) expected.emplace_back("usage-window-tired");
      EXPECT_EQ(heard, expected) << "report " << i;
    }
    auto db = open_usage(dir);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT seven_day_pct, five_hour_pct, at FROM windows WHERE source='claude-code'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->real(0), c.levels.back());
    EXPECT_TRUE(st->is_null(1));
    EXPECT_EQ(st->int64(2), kNow + static_cast<std::int64_t>(c.levels.size() - 1));
    EXPECT_FALSE(*st->step()) << "one row per source";
  }
}

TEST(PlanWindows, AStoreThatCannotBeOpenedIsLoggedAndNothingAnnounced) {
  test::TempAppDirs dirs;
  std::vector<std::string> heard;
  save_usage_window(fail("The usage store could not be opened."), UsageWindow{.five_hour_pct = 95, .source = "codex", .at = kNow},
                    [&](std::string_view event, const OrderedJson&) { heard.emplace_back(event); });
  EXPECT_TRUE(heard.empty());
  std::ifstream log(dirs.local() / "quonvelli.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find(" usage could not store the codex window: The usage store could not be opened."), std::string::npos)
      << line;
}

}  // namespace
}  // namespace qv::coding
