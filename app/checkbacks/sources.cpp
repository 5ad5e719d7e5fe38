/*
 * Answers three separate questions for check-backs: whether a plan limit reset within a span,
 * whether a connector's operation may be polled, and how a moment reads in local time. The
 * functions share no state, and those that need the current time take it from the caller, so one
 * pass can judge everything against the same moment.
 */
#include "app/checkbacks/sources.h"

#include <ctime>

#include <fmt/format.h>

#include "app/connectors/connectors.h"

namespace qv::checkbacks {
namespace {

constexpr std::int64_t kSecondsBelow = 100'000'000'000;

// For example, 1'700'000'000 is taken as seconds and becomes 1'700'000'000'000, while a value
// already in milliseconds passes unchanged.
std::int64_t reset_ms(std::int64_t v) { return v < kSecondsBelow ? v * 1'000 : v; }

}  // namespace

bool limit_reset_since(const std::vector<PlanWindow>& windows, std::string_view window, std::int64_t since,
                       std::int64_t now) {
  for (const PlanWindow& w : windows) {
    std::optional<std::int64_t> values[2];
    if (window == "5h") values[0] = w.five_hour_resets;
    else if (window == "7d") values[0] = w.seven_day_resets;
    else {
      values[0] = w.five_hour_resets;
      values[1] = w.seven_day_resets;
    }
    for (const auto& v : values) {
      if (!v) continue;
      const std::int64_t t = reset_ms(*v);
      // The span is open at `since` and closed at `now`, so back-to-back spans count a reset on
      // their shared edge once.
      if (since < t && t <= now) return true;
    }
  }
  return false;
}

Result<void> check_poll_source(std::string_view, std::string_view connector, std::string_view operation,
                               const OrderedJson&) {
  auto connection = connectors::find_connector(connector);
  if (!connection) return std::move(connection).error();
  if (!connection->enabled) return fail(fmt::format("{} is turned off.", connection->name));
  // No operation list is read from a connection's document in this build, so none is found.
  return fail(fmt::format("{} has no operation named {}.", connection->name, operation));
}

std::string format_look_time(std::int64_t at_ms, std::int64_t now_ms) {
  const std::time_t at = static_cast<std::time_t>(at_ms / 1'000);
  const std::time_t now = static_cast<std::time_t>(now_ms / 1'000);
  std::tm a{}, n{};
  if (::localtime_r(&at, &a) == nullptr || ::localtime_r(&now, &n) == nullptr) return {};
  char buf[64];
  // tm_yday repeats every year, so the year has to match too.
  const bool same_day = a.tm_year == n.tm_year && a.tm_yday == n.tm_yday;
  if (same_day) {
    if (std::strftime(buf, sizeof buf, "%H:%M", &a) == 0) return {};
    return buf;
  }
  char month[16];
  if (std::strftime(month, sizeof month, "%b", &a) == 0) return {};
  if (std::strftime(buf, sizeof buf, "%H:%M", &a) == 0) return {};
  // The day is printed without padding, as in "Mar 5, 09:07".
  return fmt::format("{} {}, {}", month, a.tm_mday, buf);
}

}  // namespace qv::checkbacks
