// The usage commands' reads and writes of usage.db.
#include "app/providers/usage_view.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::providers {
namespace {

// ORDER BY 2 sorts by the second column, the token sum. Companions without receipts in the period
// form no group, so month_usage_json adds those with a limit in a second pass.
constexpr std::string_view kMonthSql =
    "SELECT companion, SUM(input + cache_read + cache_write + output), COUNT(*) FROM replies\n"
    "WHERE at >= ?1 GROUP BY companion ORDER BY 2 DESC";

// The columns are signed while the program counts unsigned; a negative value becomes 0 instead of
// wrapping to a huge count.
std::uint64_t not_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Reads limits by the same rules as UsageStore::companion_limits, but on the caller's connection.
// It prepares a fresh statement each time, so month_usage_json can call it in the middle of
// stepping through its own query.
Result<Limits> limits_on(Db& db, std::string_view companion) {
  auto st = db.prepare("SELECT monthly_tokens, reply_pct, fallback_provider, fallback_model FROM limits WHERE companion = ?1");
  if (!st) return std::move(st).error();
  st->bind(1, companion);
  auto row = st->step();
  if (!row) return std::move(row).error();
  Limits l;
  if (!*row) return l;
  l.monthly_tokens = not_negative(st->int64(0));
  // Capped before narrowing, as a plain cast would keep only the low 32 bits and turn 4294967296
  // into 0.
  l.reply_pct = static_cast<std::uint32_t>(std::min<std::uint64_t>(not_negative(st->int64(1)), UINT32_MAX));
  l.fallback_provider = st->text(2);
  l.fallback_model = st->text(3);
  return l;
}

OrderedJson month_row(std::string companion, std::uint64_t tokens, std::uint64_t replies, const Limits& limits) {
  OrderedJson row = OrderedJson::object();
  row["companion"] = std::move(companion);
  row["tokens"] = tokens;
  row["replies"] = replies;
  row["limits"] = limits_json(limits);
  return row;
}

// Null tells the front end that the value is unknown, which differs from a reported 0.
OrderedJson optional_number(const std::optional<double>& v) { return v ? finite_or_null(*v) : OrderedJson(nullptr); }
OrderedJson optional_integer(const std::optional<std::int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Leaves out untouched when the key is missing, so the value the caller put there serves as the
// default. A key that is present with null is an error, since null is neither a text nor a whole
// number.
template <class T>
Result<void> read_key(const Json& value, std::string_view key, T& out) {
  auto it = value.find(key);
  if (it == value.end()) return ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return fail(fmt::format("{} must be a text", key));
    out = it->template get<std::string>();
  } else {
    // The JSON library keeps signed and unsigned integers apart, so a signed value is accepted
    // when it is not negative. 1.5, -1 and "5" are all refused.
    if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->template get<std::int64_t>() < 0))
      return fail(fmt::format("{} must be a whole number of 0 or more", key));
    const std::uint64_t u = it->template get<std::uint64_t>();
    // For the 32-bit replyPct, 4294967296 is refused here instead of wrapping to 0 in the cast.
    // For a 64-bit target the test cannot be true.
    if (u > std::numeric_limits<T>::max()) return fail(fmt::format("{} is too large", key));
    out = static_cast<T>(u);
  }
  return ok();
}

}  // namespace

// Uses the same keys that limits_from_json reads, so a front end can send back the record it was
// given.
OrderedJson limits_json(const Limits& limits) {
  OrderedJson j = OrderedJson::object();
  j["monthlyTokens"] = limits.monthly_tokens;
  j["replyPct"] = limits.reply_pct;
  j["fallbackProvider"] = limits.fallback_provider;
  j["fallbackModel"] = limits.fallback_model;
  return j;
}

Result<Limits> read_companion_limits(std::string_view companion) {
  auto db = open_usage_db();
  if (!db) return std::move(db).error();
  return limits_on(*db, companion);
}

// Fills a TokenUsage from the row and passes it through receipt_json, so a stored receipt has the
// same keys and order as the one sent live. Fields the receipt does not show, such as thread, keep
// their defaults.
Result<OrderedJson> stored_receipt_json(std::string_view run_id) {
  auto db = open_usage_db();
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT run_id, companion, provider, model, input, cache_read, cache_write, output, rounds, duration_ms, "
      "fallback, cut, at FROM replies WHERE run_id = ?1");
  if (!st) return std::move(st).error();
  st->bind(1, run_id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  // An unknown run is a successful null, which callers can tell apart from a failed read.
  if (!*row) return OrderedJson(nullptr);
  TokenUsage u;
  u.run_id = st->text(0);
  u.companion = st->text(1);
  u.provider = st->text(2);
  u.model = st->text(3);
  u.input = not_negative(st->int64(4));
  u.cache_read = not_negative(st->int64(5));
  u.cache_write = not_negative(st->int64(6));
  u.output = not_negative(st->int64(7));
  u.rounds = static_cast<std::uint32_t>(std::min<std::uint64_t>(not_negative(st->int64(8)), UINT32_MAX));
  u.duration_ms = not_negative(st->int64(9));
  u.fallback = st->int64(10) != 0;
  u.cut = st->int64(11) != 0;
  u.at = not_negative(st->int64(12));
  return parse_ordered_json_or_discarded(receipt_json(u));
}

Result<OrderedJson> month_usage_json() {
  auto db = open_usage_db();
  if (!db) return std::move(db).error();
  // The same month start the limit check uses, so these totals cover the same period as the limit.
  const std::uint64_t month = month_start_secs();
  OrderedJson rows = OrderedJson::array();
  // Names already given a row, so the second pass does not list a companion twice.
  std::vector<std::string> listed;
  {
    auto st = db->prepare(kMonthSql);
    if (!st) return std::move(st).error();
    st->bind(1, month);
    while (true) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      std::string companion = st->text(0);
      auto limits = limits_on(*db, companion);
      if (!limits) return std::move(limits).error();
      // The name is copied here first because the next line moves it away.
      listed.push_back(companion);
      rows.push_back(month_row(std::move(companion), not_negative(st->int64(1)), not_negative(st->int64(2)), *limits));
    }
  }
  // Adds companions that have a limit but no receipts this month, with 0 tokens and 0 replies. A
  // stored limit of 0 means none, so those rows are not selected.
  auto st = db->prepare("SELECT companion FROM limits WHERE monthly_tokens > 0");
  if (!st) return std::move(st).error();
  while (true) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    std::string companion = st->text(0);
    if (std::find(listed.begin(), listed.end(), companion) != listed.end()) continue;
    auto limits = limits_on(*db, companion);
    if (!limits) return std::move(limits).error();
    listed.push_back(companion);
    rows.push_back(month_row(std::move(companion), 0, 0, *limits));
  }
  return rows;
}

Result<std::vector<PlanWindow>> read_plan_windows() {
  auto db = open_usage_db();
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT source, five_hour_pct, five_hour_resets, seven_day_pct, seven_day_resets, at FROM windows ORDER BY source");
  if (!st) return std::move(st).error();
  std::vector<PlanWindow> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    PlanWindow w;
    w.source = st->text(0);
    // SQLite reads a NULL column as 0.0, so without this test a missing percentage would look like
    // an unused window.
    if (!st->is_null(1)) w.five_hour_pct = st->real(1);
    w.five_hour_resets = st->opt_int64(2);
    if (!st->is_null(3)) w.seven_day_pct = st->real(3);
    w.seven_day_resets = st->opt_int64(4);
    w.at = st->int64(5);
    out.push_back(std::move(w));
  }
  return out;
}

OrderedJson plan_windows_json(const std::vector<PlanWindow>& windows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& w : windows) {
    OrderedJson j = OrderedJson::object();
    j["source"] = w.source;
    j["fiveHourPct"] = optional_number(w.five_hour_pct);
    j["fiveHourResets"] = optional_integer(w.five_hour_resets);
    j["sevenDayPct"] = optional_number(w.seven_day_pct);
    j["sevenDayResets"] = optional_integer(w.seven_day_resets);
    j["at"] = w.at;
    out.push_back(std::move(j));
  }
  return out;
}

// Stops at the first bad key and returns its message. It checks types and ranges only; whether the
// fallback provider and model belong together is left to store_companion_limits.
Result<Limits> limits_from_json(const Json& value) {
  if (!value.is_object()) return fail("expected a record of limits");
  Limits l;
  l.reply_pct = 0;  // a missing share counts as 0, which is stored as 1
  if (auto r = read_key(value, "monthlyTokens", l.monthly_tokens); !r) return std::move(r).error();
  if (auto r = read_key(value, "replyPct", l.reply_pct); !r) return std::move(r).error();
  if (auto r = read_key(value, "fallbackProvider", l.fallback_provider); !r) return std::move(r).error();
  if (auto r = read_key(value, "fallbackModel", l.fallback_model); !r) return std::move(r).error();
  return l;
}

Result<void> store_companion_limits(std::string_view companion, Limits limits) {
  auto db = open_usage_db();
  if (!db) return std::move(db).error();
  // Trimmed before the pair test, so a model of only spaces counts as empty and is refused beside
  // a chosen provider. The trimmed text is also what gets stored.
  const std::string model = trim(limits.fallback_model);
  if (model.empty() != limits.fallback_provider.empty())
    return fail("Choose both a provider and a model for the fallback, or neither.");
  // SQLite stores signed 64-bit integers, so a larger limit is capped at the highest one instead
  // of turning negative, which would read back as no limit.
  const auto monthly = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limits.monthly_tokens, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // A share of 0 is stored as 1 and 250 as 100, the same range reply_budget_of applies.
  const auto pct = static_cast<std::int64_t>(std::clamp<std::uint32_t>(limits.reply_pct, 1, 100));
  // Unlike the receipt upsert, which adds to the earlier counts, this one overwrites every column.
  // A caller that wants to change one limit must therefore pass the others along with it.
  return db->run(
      "INSERT INTO limits (companion, monthly_tokens, reply_pct, fallback_provider, fallback_model) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(companion) DO UPDATE SET monthly_tokens = excluded.monthly_tokens, "
      "reply_pct = excluded.reply_pct, fallback_provider = excluded.fallback_provider, "
      "fallback_model = excluded.fallback_model",
      companion, monthly, pct, limits.fallback_provider, model);
}

}  // namespace qv::providers
