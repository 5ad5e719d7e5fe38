#pragma once
// What the usage commands read from and write to usage.db: one run's receipt, the month's
// usage of every companion, the plan windows of coding-agent subscriptions, and a
// companion's limits. Each call opens its own connection, so a running turn may record
// receipts meanwhile (write-ahead logging and the busy time-out let both proceed).
//
// Thread safety: stateless; calls may run at once from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/usage.h"

namespace qv::providers {

// The receipt JSON of the run, or null when none was recorded.
Result<OrderedJson> stored_receipt_json(std::string_view run_id);

// The "month" array: companions with receipts since the month's start, most tokens first,
// then the companions with a monthly limit and no receipt yet.
Result<OrderedJson> month_usage_json();

struct PlanWindow {
  std::string source;
  std::optional<double> five_hour_pct;
  std::optional<std::int64_t> five_hour_resets;
  std::optional<double> seven_day_pct;
  std::optional<std::int64_t> seven_day_resets;
  std::int64_t at = 0;
};
// The plan windows by source.
Result<std::vector<PlanWindow>> read_plan_windows();
OrderedJson plan_windows_json(const std::vector<PlanWindow>& windows);

// {"monthlyTokens","replyPct","fallbackProvider","fallbackModel"}.
OrderedJson limits_json(const Limits& limits);
// The companion's limits on a connection of its own.
Result<Limits> read_companion_limits(std::string_view companion);

// The record a front end sends: each key may be left out (0 and empty), others are ignored;
// a value of the wrong type is an error.
Result<Limits> limits_from_json(const Json& value);
// Checks the fallback pair, caps and clamps the numbers, then stores the row (replacing the
// companion's earlier one).
Result<void> store_companion_limits(std::string_view companion, Limits limits);

}  // namespace qv::providers
