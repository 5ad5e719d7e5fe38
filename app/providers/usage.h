#pragma once
// Usage receipts and monthly token limits in `usage.db` (write-ahead logging, no full sync).
// This file owns the store: its schema and queries, and the `UsageStore` whose one
// long-lived connection with cached statements every operation goes through. The program
// keeps one, inside the providers area's managed `ProvidersState`.
//
// Thread safety: a `UsageStore` may be used from any thread; its lock serialises the
// operations. They wait on the disk, so a coroutine calls them from the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::providers {

// The running usage record of one turn; it becomes the reply receipt.
struct TokenUsage {
  std::optional<std::uint64_t> reply_budget;
  ipc::EventSink* events = nullptr;  // absent for turns without windows
  std::string run_id, companion, thread;
  std::string provider, model;
  std::uint64_t input = 0, cache_read = 0, cache_write = 0, output = 0;
  std::uint32_t rounds = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t at = 0;  // Unix seconds when the turn started
  bool fallback = false, cut = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool budget_warned = false;
  bool recorded = false;
};

struct Limits {
  std::uint64_t monthly_tokens = 0;  // 0: no limit
  std::uint32_t reply_pct = 10;
  std::string fallback_provider;
  std::string fallback_model;
};

// A connection of its own to usage.db with its schema in place, for reading the store
// from outside the program's operations.
Result<Db> open_usage_db();

struct NoLimitReached {};
struct NearLimit {
  double share = 0;
};
using LimitCheck = std::variant<NoLimitReached, NearLimit, Error>;

// usage.db in the data folder, opened on first use and kept open.
class UsageStore {
 public:
  UsageStore();

  // Stores the receipt once (a second call is a no-op) and tells the windows.
  void record_reply_receipt(TokenUsage& usage);
  LimitCheck check_monthly_limit(std::string_view companion);
  // The same check against limits the caller has just read.
  LimitCheck check_monthly_limit(std::string_view companion, const Limits& limits);
  // The companion's limits; the defaults when it has none stored.
  Result<Limits> companion_limits(std::string_view companion);
  // Removes a deleted companion's receipts, then its limits. The first failure (the opening
  // included) is logged as "usage of {id} kept: {error}" and ends it.
  void delete_companion_usage(std::string_view companion);

 private:
  StoreFile db_;
};

// The per-reply token budget of a companion's limits, when it has a monthly limit.
std::optional<std::uint64_t> reply_budget_of(const Limits& limits);

std::uint64_t now_unix_secs();
// Start of the current month, local time, in Unix seconds; 0 when that local time is ambiguous.
std::uint64_t month_start_secs();
std::string format_grouped(std::uint64_t n);
// The receipt as the windows get it: {"runId","companion","provider","model","tokens",...}.
OrderedJson receipt_object(const TokenUsage& usage);
std::string receipt_json(const TokenUsage& usage);

}  // namespace qv::providers
