// Next runs and quiet hours in the computer's local time zone, daylight saving included,
// with TZ set for each table.
#include <gtest/gtest.h>

#include <ctime>

#include "app/routines/schedule.h"
#include "tests/support/temp_dir.h"

namespace qv::routines {
namespace {

class Zone {
 public:
  // The variable is set by the member before the body calls tzset(). Each table row builds its own
  // Zone, so the C library's local time changes from row to row.
  explicit Zone(const char* name) : tz_("TZ", name) { ::tzset(); }
  ~Zone() { ::tzset(); }

 private:
  test::ScopedEnv tz_;
};

struct NextCase {
  const char* zone;
  const char* what;
  const char* schedule;
  std::int64_t after;
  std::int64_t next;
};

TEST(RoutineScheduleZones, NextRunsFollowTheLocalClockThroughDaylightSaving) {
  // A local time that does not exist is passed over: asked at noon on 28 March in Berlin, 02:30
  // skips the 29th and comes 37.5 hours later, on the 30th. A time that occurs twice fires twice,
  // one hour apart in Berlin and New York but 30 minutes apart on Lord Howe, so the step back must
  // not be taken for a full hour.
  const NextCase cases[] = {
      // Berlin: 2026-03-29 02:00 jumps to 03:00; 2026-10-25 03:00 goes back to 02:00.
      {"Europe/Berlin", "skipped hour runs the next day", "30 2 * * *", 1774695600000, 1774830600000},
      {"Europe/Berlin", "repeated hour, first pass", "30 2 * * *", 1792836000000, 1792888200000},
      {"Europe/Berlin", "repeated hour, second pass", "30 2 * * *", 1792888200000, 1792891800000},
      {"Europe/Berlin", "after both passes, the next day", "30 2 * * *", 1792891800000, 1792978200000},
      // New York: 2026-03-08 02:00 jumps to 03:00; 2026-11-01 02:00 goes back to 01:00.
      {"America/New_York", "skipped hour runs the next day", "30 2 * * *", 1772902800000, 1773037800000},
      {"America/New_York", "09:00 on the day of the change", "0 9 * * *", 1772902800000, 1772974800000},
      {"America/New_York", "repeated hour, first pass", "30 1 * * *", 1793462400000, 1793511000000},
      {"America/New_York", "repeated hour, second pass", "30 1 * * *", 1793511000000, 1793514600000},
      // Lord Howe moves by half an hour: 2026-04-05 02:00 goes back to 01:30; 2026-10-04 02:00
      // jumps to 02:30.
      {"Australia/Lord_Howe", "repeated half hour, first pass", "45 1 * * *", 1775264400000, 1775313900000},
      {"Australia/Lord_Howe", "repeated half hour, second pass", "45 1 * * *", 1775313900000, 1775315700000},
      {"Australia/Lord_Howe", "skipped half hour runs the next day", "15 2 * * *", 1790991000000, 1791126900000},
      {"Australia/Lord_Howe", "after the skipped half hour", "45 2 * * *", 1790991000000, 1791042300000},
  };
  for (const NextCase& c : cases) {
    Zone zone(c.zone);
    auto next = next_run_after(c.schedule, c.after);
    ASSERT_TRUE(next) << c.zone << " " << c.what << ": " << next.error().message;
    EXPECT_EQ(*next, c.next) << c.zone << " " << c.what;
  }
}

TEST(RoutineScheduleZones, RunsInsideARepeatedHourFallOnTheMinute) {
  // Each `after` lies 30 seconds past a minute, inside a repeated stretch. The every-minute rows
  // must answer 30 seconds later and stay in the same pass. The hourly row, at 01:30:30 in the
  // second pass, must reach 02:00 after 29.5 minutes and not return to an earlier 01:00.
  const NextCase cases[] = {
      {"America/New_York", "01:30:30 in the first pass", "* * * * *", 1793511030000, 1793511060000},
      {"America/New_York", "01:30:30 in the second pass", "* * * * *", 1793514630000, 1793514660000},
      {"America/New_York", "01:30:30 in the second pass, hourly", "0 * * * *", 1793514630000, 1793516400000},
      {"Australia/Lord_Howe", "01:40:30 in the second pass", "* * * * *", 1775315430000, 1775315460000},
  };
  for (const NextCase& c : cases) {
    Zone zone(c.zone);
    auto next = next_run_after(c.schedule, c.after);
    ASSERT_TRUE(next) << c.zone << " " << c.what;
    EXPECT_EQ(*next, c.next) << c.zone << " " << c.what;
    EXPECT_EQ(*next % 60'000, 0) << c.zone << " " << c.what;
  }
}

TEST(RoutineScheduleZones, QuietHoursAreReadAndTestedInLocalTime) {
  struct Bad {
    const char* text;
  } bad[] = {{"07:00-07:00"}, {"7-9"}, {"25:00-07:00"}, {"22:00"}, {"22:60-07:00"}, {"24:00-07:00"}};
  for (const Bad& b : bad) {
    auto parsed = parse_quiet_hours(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_EQ(parsed.error().message, "Write quiet hours as HH:MM-HH:MM, such as 22:00-07:00.") << b.text;
  }
  // Blank text is a valid setting that means no window: the parse succeeds and the optional inside
  // is empty. The bad texts above are errors instead, including a window whose two ends are equal.
  for (const char* blank : {"", "   "}) {
    auto parsed = parse_quiet_hours(blank);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(*parsed);
  }
  // Single digits, a plus sign and outer blanks are accepted. The ends are held as minutes since
  // midnight, so 7:5 becomes 425 and 8:00 becomes 480.
  auto lenient = parse_quiet_hours(" 7:5-+8:00 ");
  ASSERT_TRUE(lenient && *lenient);
  EXPECT_EQ((*lenient)->start, 7 * 60 + 5);
  EXPECT_EQ((*lenient)->end, 8 * 60);

  Zone zone("Europe/Berlin");
  auto night = parse_quiet_hours("22:00-07:00");
  auto evening = parse_quiet_hours("21:00-23:00");
  ASSERT_TRUE(night && *night && evening && *evening);
  struct Case {
    const char* local;
    std::int64_t at;
    bool night_quiet;
    bool evening_quiet;
  } cases[] = {
      {"23:30", 1797373800000, true, false},
      {"06:59", 1797400740000, true, false},
      {"07:00", 1797400800000, false, false},
      {"21:59", 1797368340000, false, true},
  };
  // The night window crosses midnight, so 23:30 and 06:59 are both inside it, while 07:00 is
  // outside because the end is exclusive. The 21:59 row proves the use of local time: in UTC it is
  // 20:59, which would miss the evening window.
  for (const Case& c : cases) {
    EXPECT_EQ(in_quiet_hours(**night, c.at), c.night_quiet) << c.local;
    EXPECT_EQ(in_quiet_hours(**evening, c.at), c.evening_quiet) << c.local;
  }
}

}  // namespace
}  // namespace qv::routines
