#include "app/coding/plan_windows.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "app/core/log.h"

namespace qv::coding {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO windows (source, five_hour_pct, five_hour_resets, seven_day_pct, seven_day_resets, at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(source) DO UPDATE SET five_hour_pct = excluded.five_hour_pct,\n"
    "            five_hour_resets = excluded.five_hour_resets, seven_day_pct = excluded.seven_day_pct,\n"
    "            seven_day_resets = excluded.seven_day_resets, at = excluded.at";

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (!oh || !om || text.size() < at + 6 || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
}

const Json* window_of(const Json& report, std::string_view name) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(name);
  return it != report.end() && it->is_object() ? &*it : nullptr;
}

std::optional<double> window_pct(const Json& report, std::string_view name) {
  const Json* window = window_of(report, name);
  if (window == nullptr) return std::nullopt;
  const bool used = window->contains("used_percentage");
  const Json& value = used ? (*window)["used_percentage"] : window->value("utilization", Json());
  if (!value.is_number()) return std::nullopt;
  double pct = value.get<double>();
  if (!used && pct <= 1.0) pct *= 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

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
  if (it->is_string()) return parse_rfc3339(it->get_ref<const std::string&>());
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<UsageWindow> read_rate_limit_windows(std::string source, const Json& report, std::int64_t now_secs) {
  UsageWindow w;
  w.five_hour_pct = window_pct(report, "five_hour");
  w.seven_day_pct = window_pct(report, "seven_day");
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
  const bool was_fresh = fresh(db, w.source);
  if (auto r = db.run(kUpsert, w.source, w.five_hour_pct, w.five_hour_resets, w.seven_day_pct, w.seven_day_resets, w.at);
      !r) {
    log_line("usage could not store the {} window: {}", w.source, r.error().message);
    return;
  }
  if (!emit) return;
  const OrderedJson payload = usage_window_json(w);
  emit("usage-window", payload);
  if (was_fresh && level(w.five_hour_pct, w.seven_day_pct) >= kUsageTiredPct) emit("usage-window-tired", payload);
}

}  // namespace qv::coding
