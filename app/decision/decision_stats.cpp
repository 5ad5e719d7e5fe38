/*
 * Keeps outcome counters per local day and key in memory and mirrors them to a JSON file.
 * Recording loads the file on first use, raises today's tally, drops days outside the window and
 * writes the table back; totals load and prune the same way but write nothing. Both hold the
 * table's lock throughout, because the load and prune steps expect it.
 */
#include "app/decision/decision_stats.h"

#include <array>
#include <ctime>
#include <set>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"

namespace qv::decision {

namespace {

// Maps a name in the file to its field; null means an unknown name. The spellings must match those
// in tally_json, or a counter that was written is skipped when it is read back.
std::uint64_t* counter(Tally& t, std::string_view name) {
  if (name == "answered") return &t.answered;
  if (name == "setAside") return &t.set_aside;
  if (name == "timeout") return &t.timeout;
  if (name == "failed") return &t.failed;
  if (name == "notSent") return &t.not_sent;
  if (name == "local") return &t.local;
  if (name == "waitMs") return &t.wait_ms;
  if (name == "waited") return &t.waited;
  return nullptr;
}

void add(Tally& into, const Tally& t) {
  into.answered += t.answered;
  into.set_aside += t.set_aside;
  into.timeout += t.timeout;
  into.failed += t.failed;
  into.not_sent += t.not_sent;
  into.local += t.local;
  into.wait_ms += t.wait_ms;
  into.waited += t.waited;
}

}  // namespace

std::filesystem::path decision_stats_path() { return app_data_dir() / "decision-stats.json"; }

std::string local_day(std::uint64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000u);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::optional<DecisionStatsTable> parse_decision_stats(std::string_view text) {
  if (text.size() > kDecisionStatsFileLimit) return std::nullopt;
  bool repeated = false;
  std::set<std::string> seen;
  auto read = parse_json(text, "decision statistics", [&](int depth, Json::parse_event_t event, Json& parsed) {
    // A parsed object keeps one value per name, so repeats have to be caught during parsing. Tally
    // objects open at depth 2 and their names arrive at depth 3; the set restarts with each tally,
    // so `failed` may occur in two tallies but not twice in one.
    if (event == Json::parse_event_t::object_start && depth == 2) seen.clear();
    if (event == Json::parse_event_t::key && depth == 3 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      Tally probe;
      if (counter(probe, k) != nullptr && !seen.insert(k).second) repeated = true;
    }
    return true;
  });
  if (!read) return std::nullopt;
  Json doc = std::move(read).value();
  if (repeated || !doc.is_object()) return std::nullopt;
  DecisionStatsTable table;
  for (const auto& [day, keys] : doc.items()) {
    if (!keys.is_object()) return std::nullopt;
    KeyTallies& out = table[day];
    for (const auto& [key, tally] : keys.items()) {
      if (!tally.is_object()) return std::nullopt;
      Tally t;
      for (const auto& [name, value] : tally.items()) {
        std::uint64_t* slot = counter(t, name);
        if (slot == nullptr) continue;
        // A negative or fractional counter refuses the whole file, while an unknown name is
        // skipped above and so disappears at the next write.
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
          return std::nullopt;
        *slot = value.get<std::uint64_t>();
      }
      out[key] = t;
    }
  }
  return table;
}

void load_decision_stats(DecisionStats& stats) {
  if (stats.loaded) return;
  // Set before the read, so a missing or refused file is tried once and the table then starts
  // empty.
  stats.loaded = true;
  auto text = read_file_limited(decision_stats_path(), kDecisionStatsFileLimit);
  if (!text) return;
  if (auto table = parse_decision_stats(*text)) stats.days = std::move(*table);
}

void decision_stats_window_start(DecisionStats& stats, const Clock& clock) {
  const std::uint64_t now = clock.now_ms();
  // The window reaches back 518,400 s, which is six days, and today makes seven: on the 10th the
  // first kept day is the 4th. Erasing up to lower_bound works because zero-padded dates sort as
  // text in time order.
  const std::uint64_t back = static_cast<std::uint64_t>(kDecisionStatsWindowSeconds) * 1000u;
  const std::string first = local_day(now > back ? now - back : 0);
  stats.days.erase(stats.days.begin(), stats.days.lower_bound(first));
}

OrderedJson tally_json(const Tally& t) {
  OrderedJson out = OrderedJson::object();
  out["answered"] = t.answered;
  out["setAside"] = t.set_aside;
  out["timeout"] = t.timeout;
  out["failed"] = t.failed;
  out["notSent"] = t.not_sent;
  out["local"] = t.local;
  out["waitMs"] = t.wait_ms;
  out["waited"] = t.waited;
  return out;
}

OrderedJson key_tallies_json(const KeyTallies& tallies) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, t] : tallies) out[key] = tally_json(t);
  return out;
}

KeyTallies decision_stats_totals(DecisionStats& stats, const Clock& clock) {
  KeyTallies totals;
  qv::MutexLock lock(stats.mu);
  load_decision_stats(stats);
  decision_stats_window_start(stats, clock);
  for (const auto& [day, keys] : stats.days)
    for (const auto& [key, t] : keys) add(totals[key], t);
  return totals;
}

std::string write_decision_stats_json(const DecisionStatsTable& table) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [day, keys] : table) out[day] = key_tallies_json(keys);
  return dump_json(out);
}

void record_decision_outcome(DecisionStats& stats, std::string_view key, Outcome outcome, std::uint64_t wait_ms,
                             const Clock& clock) {
  qv::MutexLock lock(stats.mu);
  load_decision_stats(stats);
  Tally& t = stats.days[local_day(clock.now_ms())][std::string(key)];
  switch (outcome) {
    case Outcome::answered: ++t.answered; break;
    case Outcome::set_aside: ++t.set_aside; break;
    case Outcome::timeout: ++t.timeout; break;
    case Outcome::failed: ++t.failed; break;
    case Outcome::not_sent: ++t.not_sent; break;
    case Outcome::local: ++t.local; break;
  }
  // Waits of 300 and 500 ms give wait_ms 800 and waited 2, a mean of 400. Outcomes without a
  // measured wait add to neither, so they do not pull the mean down.
  if (outcome == Outcome::answered || outcome == Outcome::set_aside || outcome == Outcome::timeout) {
    t.wait_ms += wait_ms;
    ++t.waited;
  }
  // Runs after the count and before the write, so the file receives no day older than the window.
  decision_stats_window_start(stats, clock);
  // Written under the lock: a later record can never be overtaken on disk by an earlier one.
  const std::filesystem::path path = decision_stats_path();
  // The error code is not read: a folder that could not be made shows up as a failed write below.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto saved = write_file_atomic(path, write_decision_stats_json(stats.days)); !saved)
    log_line("decision: the statistics could not be saved: {}", saved.error().message);
}

}  // namespace qv::decision
