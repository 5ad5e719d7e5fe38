/*
 * Reads an agent's loosely shaped rate limit report into one record, stores it as the single row
 * of its source and sends events about it. The parsing half returns none for missing or wrongly
 * typed values and does not touch the database. The saving half must read the old row before it
 * overwrites it, because the warning depends on the level crossing the threshold.
 */
#include "app/coding/plan_windows.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/time_text.h"

namespace qv::coding {
namespace {

// A second report replaces every value of the source's row, including the windows it left out.
constexpr std::string_view kUpsert =
    "INSERT INTO windows (source, five_hour_pct, five_hour_resets, seven_day_pct, seven_day_resets, at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(source) DO UPDATE SET five_hour_pct = excluded.five_hour_pct,\n"
    "            five_hour_resets = excluded.five_hour_resets, seven_day_pct = excluded.seven_day_pct,\n"
    "            seven_day_resets = excluded.seven_day_resets, at = excluded.at";

const Json* window_of(const Json& report, std::string_view name) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(name);
  return it != report.end() && it->is_object() ? &*it : nullptr;
}

std::optional<double> window_pct(const Json& report, std::string_view name) {
  const Json* window = window_of(report, name);
  if (window == nullptr) return std::nullopt;
  // "used_percentage" wins when both keys exist, even if its value is not a number; then the
  // result is none. The check also guards the lookup below, since a const lookup needs the key to
  // be present.
  const bool used = window->contains("used_percentage");
  const Json& value = used ? (*window)["used_percentage"] : window->value("utilization", Json());
  if (!value.is_number()) return std::nullopt;
  double pct = value.get<double>();
  // A utilization of 0.42 becomes 42, and one of 42 stays 42. A "used_percentage" of 0.42 is left
  // as 0.42 percent.
  if (!used && pct <= 1.0) pct *= 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

// The fuller window decides: 40 and 91 give 91. A missing percentage counts as 0.
double level(std::optional<double> a, std::optional<double> b) { return std::max(a.value_or(0.0), b.value_or(0.0)); }

// True when the source's stored level is below the warning, or nothing is stored or readable.
bool fresh(Db& db, const std::string& source) {
  auto st = db.prepare("SELECT five_hour_pct, seven_day_pct FROM windows WHERE source = ?1");
  if (!st) return true;
  st->bind(1, source);
  auto row = st->step();
  if (!row || !*row) return true;
  const std::optional<double> five = st->is_null(0) ? std::nullopt : std::optional<double>(st->real(0));
  const std::optional<double> seven = st->is_null(1) ? std::nullopt : std::optional<double>(st->real(1));
  return level(five, seven) < kUsageTiredPct;
}

}  // namespace

std::optional<std::int64_t> window_resets(const Json& report, std::string_view name) {
  const Json* window = window_of(report, name);
  if (window == nullptr) return std::nullopt;
  auto it = window->find("resets_at");
  if (it == window->end()) it = window->find("resetsAt");
  if (it == window->end()) return std::nullopt;
  if (it->is_string()) return rfc3339_unix(it->get_ref<const std::string&>());
  if (it->is_number_integer()) {
    // Converting a larger unsigned number to a signed one would turn it into a wrong, negative
    // time.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<UsageWindow> read_rate_limit_windows(std::string source, const Json& report, std::int64_t now_secs) {
  UsageWindow w;
  w.five_hour_pct = window_pct(report, "five_hour");
  w.seven_day_pct = window_pct(report, "seven_day");
  // Reset times alone do not make a reading; one percentage is enough, and the other may stay
  // empty.
  if (!w.five_hour_pct && !w.seven_day_pct) return std::nullopt;
  w.five_hour_resets = window_resets(report, "five_hour");
  w.seven_day_resets = window_resets(report, "seven_day");
  w.source = std::move(source);
  w.at = now_secs;
  return w;
}

OrderedJson usage_window_json(const UsageWindow& w) {
  auto number = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson o = OrderedJson::object();
  o["source"] = w.source;
  o["fiveHourPct"] = number(w.five_hour_pct);
  o["fiveHourResets"] = number(w.five_hour_resets);
  o["sevenDayPct"] = number(w.seven_day_pct);
  o["sevenDayResets"] = number(w.seven_day_resets);
  o["at"] = w.at;
  return o;
}

void save_usage_window(Result<Db> usage, const UsageWindow& w, const UsageEmit& emit) {
  if (!usage) {
    log_line("usage could not store the {} window: {}", w.source, usage.error().message);
    return;
  }
  Db& db = *usage;
  // This must run before the upsert, or it would read the level just written and no rise would
  // ever be seen.
  const bool was_fresh = fresh(db, w.source);
  if (auto r = db.run(kUpsert, w.source, w.five_hour_pct, w.five_hour_resets, w.seven_day_pct, w.seven_day_resets, w.at);
      !r) {
    log_line("usage could not store the {} window: {}", w.source, r.error().message);
    return;
  }
  // The reading is already stored here, so a caller without an emitter still updates the row.
  if (!emit) return;
  const OrderedJson payload = usage_window_json(w);
  emit("usage-window", payload);
  // Stored levels of 85, 92, 95 warn once, at 92. After a fall to 80, the next reading of 90 or
  // more warns again.
  if (was_fresh && level(w.five_hour_pct, w.seven_day_pct) >= kUsageTiredPct) emit("usage-window-tired", payload);
}

}  // namespace qv::coding
