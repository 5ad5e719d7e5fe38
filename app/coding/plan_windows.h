#pragma once
// The plan usage windows that coding agents report (a five-hour and a seven-day window of
// the user's subscription): read from an agent's `rate_limits`, the latest kept per source
// in usage.db's "windows" table, announced as `usage-window`, and as `usage-window-tired`
// when a source's level rises to 90 percent from below.
//
// Thread safety: stateless; each call works on the connection it is given. Two reports of
// one source at the same moment may both warn: the fresh test reads before it writes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::coding {

inline constexpr double kUsageTiredPct = 90.0;

struct UsageWindow {
  std::optional<double> five_hour_pct;
  std::optional<std::int64_t> five_hour_resets;  // Unix seconds
  std::optional<double> seven_day_pct;
  std::optional<std::int64_t> seven_day_resets;
  std::string source;
  std::int64_t at = 0;  // Unix seconds of the reading
};

// The window's "resets_at" (or, only without it, "resetsAt"): an RFC 3339 text or an
// integer of Unix seconds; none for anything else.
std::optional<std::int64_t> window_resets(const Json& report, std::string_view window);

// The windows of `report`, or none when neither has a percentage. A "used_percentage" is a
// percentage; a "utilization" of at most 1 is a fraction. Clamped to 0..100.
std::optional<UsageWindow> read_rate_limit_windows(std::string source, const Json& report, std::int64_t now_secs);

// {"source","fiveHourPct","fiveHourResets","sevenDayPct","sevenDayResets","at"}.
OrderedJson usage_window_json(const UsageWindow& window);

using UsageEmit = std::function<void(std::string_view event, const OrderedJson& payload)>;

// Stores the window over its source's row in `usage` (an open usage.db, or why it is not)
// and announces it. A store failure writes "usage could not store the {} window: {}" to the
// application log and announces nothing.
void save_usage_window(Result<Db> usage, const UsageWindow& window, const UsageEmit& emit);

}  // namespace qv::coding
