#pragma once
// How decision questions ended, per local day and per key, over the last seven days:
// `decision-stats.json` in the data folder, loaded once per process into one table behind
// one lock (DECISION_STATS). Every record rewrites the whole file before it lets go of the
// lock, so records are serialised and each leaves a complete file; reading only sums.
//
// Thread safety: every function takes the table's lock itself unless it says the caller
// holds it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/clock.h"
#include "app/core/mutex.h"
#include "app/core/json.h"

namespace qv::decision {

struct Tally {
  std::uint64_t answered = 0;
  std::uint64_t set_aside = 0;
  std::uint64_t timeout = 0;
  std::uint64_t failed = 0;
  std::uint64_t not_sent = 0;
  std::uint64_t local = 0;
  std::uint64_t wait_ms = 0;
  std::uint64_t waited = 0;
  bool operator==(const Tally&) const = default;
};

using KeyTallies = std::map<std::string, Tally>;        // key -> tally, byte order
using DecisionStatsTable = std::map<std::string, KeyTallies>;  // "%Y-%m-%d" -> keys

inline constexpr std::size_t kDecisionStatsFileLimit = 262'144;
inline constexpr std::int64_t kDecisionStatsWindowSeconds = 518'400;

// The table of the running program, which manages one; loaded from the file on first use.
struct DecisionStats {
  DecisionStats() = default;
  DecisionStats(const DecisionStats&) = delete;
  DecisionStats& operator=(const DecisionStats&) = delete;

  qv::Mutex mu;
  bool loaded GUARDED_BY(mu) = false;
  DecisionStatsTable days GUARDED_BY(mu);
};

std::filesystem::path decision_stats_path();

// The file's text as a table; none when it is not a usable statistics file.
std::optional<DecisionStatsTable> parse_decision_stats(std::string_view text);

// Caller holds the lock. Loads the file the first time; later calls do nothing.
void load_decision_stats(DecisionStats& stats) REQUIRES(stats.mu);
// Caller holds the lock. Drops the days before the local date six days before now.
void decision_stats_window_start(DecisionStats& stats, const Clock& clock = {}) REQUIRES(stats.mu);

// A tally as its JSON object, the eight counters in order.
OrderedJson tally_json(const Tally& t);
// The map as one compact JSON object, keys in byte order.
OrderedJson key_tallies_json(const KeyTallies& tallies);

// How a decision question ended; the codes the file's counters are kept by.
enum class Outcome : int { answered = 0, set_aside = 1, timeout = 2, failed = 3, not_sent = 4, local = 5 };

// Counts one outcome for today under `key` and rewrites the file before it returns (a failed
// write is logged; the count stays in the table). The wait counts only for answered, set aside and time-out.
void record_decision_outcome(DecisionStats& stats, std::string_view key, Outcome outcome, std::uint64_t wait_ms,
                             const Clock& clock = {});

// The whole table as the file holds it, compact, days and keys in byte order.
std::string write_decision_stats_json(const DecisionStatsTable& table);

// Loads, applies the window, and adds up every key over the kept days.
KeyTallies decision_stats_totals(DecisionStats& stats, const Clock& clock = {});

// The local date of a Unix time in milliseconds, "%Y-%m-%d".
std::string local_day(std::uint64_t unix_ms);

}  // namespace qv::decision
