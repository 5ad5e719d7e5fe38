#pragma once
// Five-field cron schedules, evaluated in the computer's local time zone (daylight saving
// included). Pure computation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/quiet_hours.h"
#include "app/core/result.h"

namespace qv::routines {

struct CronSchedule {
  std::array<bool, 60> minutes{};
  std::array<bool, 24> hours{};
  std::array<bool, 32> days_of_month{};
  std::array<bool, 13> months{};
  std::array<bool, 7> days_of_week{};  // Sunday 0
  bool day_of_month_star = false;
  bool day_of_week_star = false;
};

// The schedule, or the sentence that tells what is wrong with it.
Result<CronSchedule> parse_cron_schedule(std::string_view text);
// The first minute strictly after the minute of `after_ms` that the schedule names, as Unix
// milliseconds; searches one year of minutes.
Result<std::int64_t> next_run_after(std::string_view schedule, std::int64_t after_ms);

// The quiet window of the `routineQuiet` setting, read by the one reader the save path uses.
using qv::kQuietHoursSentence;
using qv::parse_clock_minutes;
using qv::parse_quiet_hours;
using qv::QuietHours;
// Whether the local time of `now_ms` lies in the window; a time that cannot be read is not.
bool in_quiet_hours(const QuietHours& quiet, std::int64_t now_ms);

}  // namespace qv::routines
