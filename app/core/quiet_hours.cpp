/*
 * Cuts the window text at its first dash and passes each half through the clock parser, which
 * trims again, so spaces around the dash do no harm.
 */
#include "app/core/quiet_hours.h"

#include <cstdint>
#include <string>

#include "app/core/time_text.h"
#include "app/core/utf8.h"

namespace qv {

std::optional<int> parse_clock_minutes(std::string_view text) {
  const std::string t = trim(text);
  const auto colon = t.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto hours = decimal_u32(std::string_view(t).substr(0, colon));
  auto minutes = decimal_u32(std::string_view(t).substr(colon + 1));
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  // At most 23 * 60 + 59 = 1439; "22:00" gives 1320.
  return static_cast<int>(*hours * 60 + *minutes);
}

Result<std::optional<QuietHours>> parse_quiet_hours(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return std::optional<QuietHours>();
  const auto dash = t.find('-');
  if (dash == std::string::npos) return fail(std::string(kQuietHoursSentence));
  auto start = parse_clock_minutes(std::string_view(t).substr(0, dash));
  auto end = parse_clock_minutes(std::string_view(t).substr(dash + 1));
  // Equal ends could mean no time or the whole day, so they fail; 22:00-07:00 passes as 1320 and
  // 420, unswapped.
  if (!start || !end || *start == *end) return fail(std::string(kQuietHoursSentence));
  return std::optional<QuietHours>(QuietHours{*start, *end});
}

}  // namespace qv
