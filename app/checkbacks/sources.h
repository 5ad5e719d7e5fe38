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
#include "app/providers/usage_view.h"

namespace qv::checkbacks {

// The plan windows are the usage store's own.
using providers::PlanWindow;
using providers::read_plan_windows;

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
