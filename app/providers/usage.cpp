// Usage receipts and monthly limits.

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/providers/usage.h"
#include "app/ipc/events.h"

namespace qv::providers {

namespace {

// Each open runs this whole script, so every statement must be harmless when repeated. The closing
// UPDATE folds conversation-scoped names into their companion: "ada:conversation#3" has the marker
// at position 4, so substr keeps 3 characters, "ada". The > 1 test leaves a row alone when nothing
// stands before the marker, as its companion would become empty.
constexpr std::string_view kSchema = R"SQL(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS replies (
  run_id TEXT PRIMARY KEY,
  companion TEXT NOT NULL,
  thread TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  input INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  output INTEGER NOT NULL,
  rounds INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  fallback INTEGER NOT NULL DEFAULT 0,
  cut INTEGER NOT NULL DEFAULT 0,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS limits (
  companion TEXT PRIMARY KEY,
  monthly_tokens INTEGER NOT NULL DEFAULT 0,
  reply_pct INTEGER NOT NULL DEFAULT 10,
  fallback_provider TEXT NOT NULL DEFAULT '',
  fallback_model TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS windows (
  source TEXT PRIMARY KEY,
  five_hour_pct REAL,
  five_hour_resets INTEGER,
  seven_day_pct REAL,
  seven_day_resets INTEGER,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS replies_companion_at ON replies (companion, at);
UPDATE replies SET companion = substr(companion, 1, instr(companion, ':conversation#') - 1)
  WHERE instr(companion, ':conversation#') > 1;
)SQL";

// A second receipt for the same run adds to the first: 100 input tokens, then 50, leave 150. The
// two flags stay 1 once either receipt set them, and provider and model follow the latest receipt.
// Companion, thread and at keep their first values, so a run stays in the month it was first
// counted in.
constexpr std::string_view kUpsert = R"SQL(
INSERT INTO replies (run_id, companion, thread, provider, model, input, cache_read, cache_write, output, rounds,
                     duration_ms, fallback, cut, at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT(run_id) DO UPDATE SET
  input = input + excluded.input,
  cache_read = cache_read + excluded.cache_read,
  cache_write = cache_write + excluded.cache_write,
  output = output + excluded.output,
  rounds = rounds + excluded.rounds,
  duration_ms = duration_ms + excluded.duration_ms,
  fallback = max(fallback, excluded.fallback),
  cut = max(cut, excluded.cut),
  provider = excluded.provider,
  model = excluded.model
)SQL";

// SQLite integers are signed 64-bit. Capping at INT64_MAX keeps a huge count from being stored as
// a negative number, which would lower the monthly sum.
std::int64_t as_i64(std::uint64_t v) { return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v); }

}  // namespace

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned time.
std::uint64_t now_unix_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {

std::filesystem::path usage_db_path() { return app_data_dir() / "usage.db"; }
Result<void> usage_schema(Db& db) { return db.exec(kSchema); }

}  // namespace

// WAL with normal sync, as memory.db: the receipt a turn writes before its answer goes out
// waits for no disk sync; only a power loss can take the last receipts.
UsageStore::UsageStore() : db_(usage_db_path, kWalNormalSync, usage_schema) {}

Result<Db> open_usage_db() {
  // The folder has to exist before SQLite can create or open a file in it. The schema then runs on
  // this connection too, so callers can query the tables even if UsageStore has not opened the
  // file yet.
  auto dir = app_data_dir();
  if (auto made = create_private_dirs(dir); !made) return std::move(made).error();
  auto db = Db::open(usage_db_path(), kWalNormalSync);
  if (!db) return db;
  if (auto r = usage_schema(*db); !r) return std::move(r).error();
  return db;
}

// Puts a space before each digit that has a multiple of three digits left, itself included. For
// 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving "1 234 567". The i > 0 test keeps
// 123456 from starting with a space.
std::string format_grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    std::size_t remaining = digits.size() - i;
    if (i > 0 && remaining % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

// Shared by the live "chat-receipt" event and the stored receipt lookup, so both show the same
// shape. The thread is saved in the table but left out here.
OrderedJson receipt_object(const TokenUsage& u) {
  OrderedJson j;
  j["runId"] = u.run_id;
  j["companion"] = u.companion;
  j["provider"] = u.provider;
  j["model"] = u.model;
  OrderedJson tokens;
  tokens["input"] = u.input;
  tokens["cacheRead"] = u.cache_read;
  tokens["cacheWrite"] = u.cache_write;
  tokens["output"] = u.output;
  j["tokens"] = std::move(tokens);
  j["rounds"] = u.rounds;
  j["durationMs"] = u.duration_ms;
  j["fallback"] = u.fallback;
  j["cut"] = u.cut;
  j["at"] = u.at;
  return j;
}

std::string receipt_json(const TokenUsage& u) { return dump_json(receipt_object(u)); }

std::uint64_t month_start_secs() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm start{};
  start.tm_year = local.tm_year;
  start.tm_mon = local.tm_mon;
  start.tm_mday = 1;
  // Try both daylight-saving readings: exactly one must give local midnight of day 1.
  std::optional<std::time_t> found;
  // Counts distinct instants, so two readings that agree on the same time count once. With no
  // match, as when the clocks skip midnight, or with two different ones, the result is 0, and a
  // query for at >= 0 then takes in all receipts.
  int matches = 0;
  for (int dst : {0, 1}) {
    std::tm probe = start;
    probe.tm_isdst = dst;
    std::time_t t = std::mktime(&probe);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    // mktime may shift the fields to suit the daylight-saving flag it was given. Converting back
    // shows whether this reading really lands on midnight of day 1.
    if (back.tm_year == start.tm_year && back.tm_mon == start.tm_mon && back.tm_mday == 1 && back.tm_hour == 0 &&
        back.tm_min == 0 && back.tm_sec == 0) {
      if (!found || *found != t) ++matches;
      found = t;
    }
  }
  if (matches != 1 || *found < 0) return 0;
  return static_cast<std::uint64_t>(*found);
}

Result<Limits> UsageStore::companion_limits(std::string_view companion) {
  return db_.use([&](Db& db) -> Result<Limits> {
    auto st = db.cached(
        "SELECT monthly_tokens, reply_pct, fallback_provider, fallback_model FROM limits WHERE companion = ?1");
    if (!st) return std::move(st).error();
    (*st)->bind(1, companion);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    Limits l;
    if (!*row) return l;
    std::int64_t monthly = (*st)->int64(0), pct = (*st)->int64(1);
    // A negative stored value reads as 0, which means no limit.
    l.monthly_tokens = monthly < 0 ? 0 : static_cast<std::uint64_t>(monthly);
    l.reply_pct = pct < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(pct, UINT32_MAX));
    l.fallback_provider = (*st)->text(2);
    l.fallback_model = (*st)->text(3);
    return l;
  });
}

void UsageStore::delete_companion_usage(std::string_view companion) {
  auto removed = db_.use([&](Db& db) -> Result<void> {
    for (std::string_view sql : {"DELETE FROM replies WHERE companion = ?1", "DELETE FROM limits WHERE companion = ?1"})
      if (auto r = db.run(sql, companion); !r) return r;
    return ok();
  });
  if (!removed) log_line("usage of {} kept: {}", companion, removed.error().message);
}

// Splitting off the remainder avoids overflow from multiplying the full limit by the percentage.
// For 12345 tokens at 10 percent: 123 * 10 + 45 * 10 / 100 = 1230 + 4 = 1234. The share is clamped
// first, so 0 counts as 1 and 250 as 100.
std::optional<std::uint64_t> reply_budget_of(const Limits& limits) {
  if (limits.monthly_tokens == 0) return std::nullopt;
  std::uint64_t pct = std::clamp<std::uint64_t>(limits.reply_pct, 1, 100);
  return limits.monthly_tokens / 100 * pct + limits.monthly_tokens % 100 * pct / 100;
}

LimitCheck UsageStore::check_monthly_limit(std::string_view companion) {
  auto limits = companion_limits(companion);
  // Limits that cannot be read do not stop the turn.
  if (!limits) return NoLimitReached{};
  return check_monthly_limit(companion, *limits);
}

LimitCheck UsageStore::check_monthly_limit(std::string_view companion, const Limits& limits) {
  // Besides meaning no limit, zero must leave here because the share below divides by it.
  if (limits.monthly_tokens == 0) return NoLimitReached{};
  auto counted = db_.use([&](Db& db) -> Result<std::uint64_t> {
    auto st = db.cached(
        "SELECT COALESCE(SUM(input + cache_read + cache_write + output), 0) FROM replies WHERE companion = ?1 AND at >= ?2");
    if (!st) return std::move(st).error();
    (*st)->bind(1, companion).bind(2, as_i64(month_start_secs()));
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    const std::int64_t v = *row ? (*st)->int64(0) : 0;
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  });
  // An unreadable count lets the turn run, as a month without receipts would.
  if (!counted) log_line("usage of {} this month unread: {}", companion, counted.error().message);
  const std::uint64_t used = counted.value_or(0);
  double share = static_cast<double>(used) / static_cast<double>(limits.monthly_tokens);
  // The full limit is tested before the warning level, which would otherwise match it too. With a
  // limit of 1000, 799 tokens pass, 800 to 999 give NearLimit and 1000 is refused.
  if (share >= 1.0)
    return fail(fmt::format("This companion used its monthly limit ({} of {} tokens). Raise the limit in Control, or "
                            "wait for the month to turn.",
                            format_grouped(used), format_grouped(limits.monthly_tokens)));
  if (share >= 0.8) return NearLimit{share};
  return NoLimitReached{};
}

void UsageStore::record_reply_receipt(TokenUsage& u) {
  // A turn without rounds leaves recorded unset, so a later call can still store it once a round
  // has run.
  if (u.recorded || u.rounds == 0) return;
  // Set before the write, so a failed write is not tried again by a later call on the same record.
  u.recorded = true;
  u.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - u.started).count());
  auto wrote = db_.use([&](Db& db) {
    return db.run(kUpsert, u.run_id, u.companion, u.thread, u.provider, u.model, as_i64(u.input), as_i64(u.cache_read),
                  as_i64(u.cache_write), as_i64(u.output), static_cast<std::int64_t>(u.rounds), as_i64(u.duration_ms),
                  u.fallback, u.cut, as_i64(u.at));
  });
  if (!wrote) {
    log_line("usage could not record the receipt: {}", wrote.error().message);
    return;
  }
  if (!u.events) return;
  u.events->emit_all("chat-receipt", receipt_object(u));
  // Runs after the write, so the sum includes this reply. Only NearLimit sends an event here; a
  // limit already reached shows up as the error of the next check.
  auto check = check_monthly_limit(u.companion);
  if (auto* near = std::get_if<NearLimit>(&check)) {
    OrderedJson payload = OrderedJson::object();
    payload["companion"] = u.companion;
    payload["share"] = finite_or_null(near->share);
    u.events->emit_all("usage-near-limit", payload);
  }
}

}  // namespace qv::providers
