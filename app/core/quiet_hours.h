#pragma once
// The quiet-hours window of the `routineQuiet` setting, read from its text: one reader for
// the scheduler that keeps the window and the control command that saves the text.

#include <optional>
#include <string_view>

#include "app/core/result.h"

namespace qv {

// Minutes of the local day; a start above the end is a window across midnight. Never equal.
struct QuietHours {
  int start = 0;
  int end = 0;
};
inline constexpr std::string_view kQuietHoursSentence = "Write quiet hours as HH:MM-HH:MM, such as 22:00-07:00.";

// "H:M" (each decimal digits with at most one leading "+") with hours below 24 and minutes
// below 60, trimmed, as minutes of the day: "7:5" is 07:05.
std::optional<int> parse_clock_minutes(std::string_view text);
// None for a blank text; else two clock times around the first "-", different, or the
// quiet-hours sentence.
Result<std::optional<QuietHours>> parse_quiet_hours(std::string_view text);

}  // namespace qv
