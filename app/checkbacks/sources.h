#pragma once
// What event watches wait on outside the program: the AI subscription's plan windows in
// usage.db with the test that a limit reset in a span of time, the check that a connected
// app's operation may be read while nobody is there, and the short local time of look
// prompts and tool answers.
//
// Thread safety: every function opens what it reads for itself; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::checkbacks {

struct PlanWindow {
  std::string source;
  std::optional<double> five_hour_pct;
  std::optional<std::int64_t> five_hour_resets;
  std::optional<double> seven_day_pct;
  std::optional<std::int64_t> seven_day_resets;
  std::int64_t at = 0;
};

// Every row of `windows`, ordered by source; no partial list on a failure.
Result<std::vector<PlanWindow>> read_plan_windows();

// Whether a reset of the filtered window ("5h", "7d", anything else: either) lies in
// (since, now]. Reset values below 100,000,000,000 are seconds.
bool limit_reset_since(const std::vector<PlanWindow>& windows, std::string_view window, std::int64_t since,
                       std::int64_t now);

// Whether the companion may read `operation` of the connection while nobody is present.
Result<void> check_poll_source(std::string_view companion_id, std::string_view connector, std::string_view operation,
                               const OrderedJson& input);

// "%H:%M" on the local day of `now`, else "%b %-d, %H:%M"; empty when it cannot be converted.
std::string format_look_time(std::int64_t at_ms, std::int64_t now_ms);

}  // namespace qv::checkbacks
