/*
 * Turns cron text into tables of allowed values, walks those tables minute by minute to find the
 * next local time that fits, and tests whether a moment lies in a quiet window. The text is cut at
 * white space into five fields and each field at its commas, and each item marks its values in
 * that field's table. The search parses its schedule anew on each call, so nothing is kept between
 * calls. A failure comes back as a sentence a person can read, and the scheduler stores that
 * sentence on the routine.
 */
#include "app/routines/schedule.h"

#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/core/time_text.h"
#include "app/core/utf8.h"

namespace qv::routines {
namespace {

// There is always at least one item: "1,,2" gives three and "" gives one, the blank ones being
// refused by `parse_field`. The views point into `field`, which must outlive them.
std::vector<std::string_view> split_items(std::string_view field) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = field.find(',');
    out.push_back(field.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    field.remove_prefix(comma + 1);
  }
}

struct FieldRule {
  std::string_view name;
  std::uint32_t min;
  std::uint32_t max;
  bool weekday;  // 0-7, 7 is Sunday again
};

// Sets the values of one field; the star flag when an item was "*" or "?".
template <std::size_t N>
Result<void> parse_field(std::string_view text, const FieldRule& rule, std::array<bool, N>& set, bool& star) {
  const std::uint32_t top = rule.weekday ? 7 : rule.max;
  // "*" stops at 6 for weekdays because the table has seven entries and its loop indexes it
  // directly; 7 would write past the end.
  const std::uint32_t star_top = rule.weekday ? 6 : rule.max;
  for (std::string_view raw : split_items(text)) {
    const std::string item = trim(raw);
    if (item == "*" || item == "?") {
      for (std::uint32_t v = rule.min; v <= star_top; ++v) set[v] = true;
      star = true;
      continue;
    }
    if (item.empty()) return fail(fmt::format("The {} field has an empty value.", rule.name));
    const auto invalid = [&] { return fail(fmt::format("Invalid {} field \"{}\" in the cron schedule.", rule.name, item)); };
    std::string_view base = item;
    std::uint32_t step = 1;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      auto s = decimal_u32(std::string_view(item).substr(slash + 1));
      if (!s) return invalid();
      if (*s == 0) return fail(fmt::format("The {} field cannot step by zero.", rule.name));
      step = *s;
      base = std::string_view(item).substr(0, slash);
    }
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (base == "*") {
      start = rule.min;
      end = star_top;
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      auto a = decimal_u32(base.substr(0, dash));
      auto b = decimal_u32(base.substr(dash + 1));
      if (!a || !b) return invalid();
      start = *a;
      end = *b;
    } else {
      auto n = decimal_u32(base);
      if (!n) return invalid();
      start = *n;
      // A single number with a step runs on to the top of the field: "5/15" in minutes gives 5,
      // 20, 35 and 50. With no step, or a step of 1, it is that number alone.
      end = step >= 2 ? top : *n;
    }
    // This check has to come before the writes below, as it keeps each index inside the table. A
    // reversed range such as "5-3" ends here too.
    if (start > end || start < rule.min || end > top) {
      if (rule.weekday) return fail("The day-of-week field leaves its allowed range (0-7, Sunday is 0 or 7).");
      return fail(fmt::format("The {} field leaves its allowed range ({}-{}).", rule.name, rule.min, rule.max));
    }
    // The counter is 64 bits wide so that a huge step cannot wrap: in 32 bits, 5 + 4294967295
    // would be 4 and the loop would not end. For weekdays "5-7" sets 5, 6 and 0.
    for (std::uint64_t v = start; v <= end; v += step) set[rule.weekday ? v % 7 : v] = true;
  }
  return ok();
}

}  // namespace

Result<CronSchedule> parse_cron_schedule(std::string_view text) {
  // A pasted no-break or ideographic space parts two fields as a plain space does.
  const std::vector<std::string_view> fields = split_white_space(text);
  if (fields.size() != 5) return fail("Use a 5-field cron schedule: minute hour day-of-month month day-of-week.");
  CronSchedule s;
  bool unused = false;
  if (auto r = parse_field(fields[0], {"minute", 0, 59, false}, s.minutes, unused); !r) return std::move(r).error();
  if (auto r = parse_field(fields[1], {"hour", 0, 23, false}, s.hours, unused); !r) return std::move(r).error();
  if (auto r = parse_field(fields[2], {"day-of-month", 1, 31, false}, s.days_of_month, s.day_of_month_star); !r)
    return std::move(r).error();
  if (auto r = parse_field(fields[3], {"month", 1, 12, false}, s.months, unused); !r) return std::move(r).error();
  if (auto r = parse_field(fields[4], {"day-of-week", 0, 7, true}, s.days_of_week, s.day_of_week_star); !r)
    return std::move(r).error();
  return s;
}

Result<std::int64_t> next_run_after(std::string_view schedule, std::int64_t after_ms) {
  auto parsed = parse_cron_schedule(schedule);
  if (!parsed) return std::move(parsed).error();
  const CronSchedule& s = *parsed;
  // Local offsets are whole minutes, so the local minute starts where the absolute one does.
  std::int64_t seconds = after_ms >= 0 ? after_ms / 1000 : -((-after_ms + 999) / 1000);
  // The remainder of a negative number is negative in C++, hence the second modulo. For -1 ms
  // `seconds` is -1, the expression gives 59, and the minute starts at -60.
  seconds -= ((seconds % 60) + 60) % 60;
  std::tm probe{};
  const std::time_t first = static_cast<std::time_t>(seconds);
  if (::localtime_r(&first, &probe) == nullptr) return fail("The current clock could not be read.");
  std::int64_t candidate = seconds + 60;
  // 366 days of 1,440 minutes. A date that does not exist, such as 30 February, uses up the loop
  // and ends in the error, and so does 29 February when the next one is further away.
  for (int i = 0; i < 527'040; ++i, candidate += 60) {
    const std::time_t t = static_cast<std::time_t>(candidate);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) break;
    if (!s.months[static_cast<std::size_t>(local.tm_mon + 1)]) continue;
    const bool dom = s.days_of_month[static_cast<std::size_t>(local.tm_mday)];
    const bool dow = s.days_of_week[static_cast<std::size_t>(local.tm_wday)];
    // With a star in either day field both tables must match, so the other field decides. With
    // both restricted one match is enough: "0 9 13 * 5" fires on the 13th and on every Friday.
    const bool day = (s.day_of_month_star || s.day_of_week_star) ? (dom && dow) : (dom || dow);
    if (!day) continue;
    // The loop steps through absolute time and reads the local clock for each minute. A local time
    // that the change to summer time leaves out is not met that day, and one that the change back
    // repeats is met twice.
    if (!s.hours[static_cast<std::size_t>(local.tm_hour)]) continue;
    if (!s.minutes[static_cast<std::size_t>(local.tm_min)]) continue;
    return candidate * 1000;
  }
  return fail("This schedule does not fire within the next year.");
}

bool in_quiet_hours(const QuietHours& quiet, std::int64_t now_ms) {
  const std::time_t t = static_cast<std::time_t>(now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000));
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return false;
  const int m = local.tm_hour * 60 + local.tm_min;
  // The start belongs to the window and the end does not. A window over midnight takes the line
  // below: with 22:00 to 07:00 (1320 and 420), 23:00 is inside and 07:00 is outside. Equal bounds
  // cover the whole day.
  if (quiet.start < quiet.end) return quiet.start <= m && m < quiet.end;
  return m >= quiet.start || m < quiet.end;
}

}  // namespace qv::routines
