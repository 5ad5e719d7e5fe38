#pragma once
// Five-field cron schedules, evaluated in the computer's local time zone (daylight saving
// included). Pure computation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The quiet window of the `routineQuiet` setting, in minutes of the local day; a start above
// the end is a window across midnight.
struct QuietHours {
  int start = 0;
  int end = 0;
};
inline constexpr std::string_view kQuietHoursSentence = "Write quiet hours as HH:MM-HH:MM, such as 22:00-07:00.";
// "H:M" with hours below 24 and minutes below 60, as minutes of the day.
std::optional<int> parse_clock_minutes(std::string_view text);
// None for a blank text.
Result<std::optional<QuietHours>> parse_quiet_hours(std::string_view text);
// Whether the local time of `now_ms` lies in the window; a time that cannot be read is not.
bool in_quiet_hours(const QuietHours& quiet, std::int64_t now_ms);

}  // namespace qv::routines
