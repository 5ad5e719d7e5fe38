/*
 * Texts queued for a thread key raise a shared signal that a waiting turn can watch, and taking or
 * dropping those texts lowers it again. Separately, parent links between runs form a chain that a
 * mark of outside content climbs, so that a run started later under a marked one is seen as marked
 * too. The links and marks share one routine for ageing and making room, while taint does the same
 * work inline on its own map. Ageing happens only on writes, so a read can still see an entry past
 * its age limit.
 */
#include "app/chat/thread_access.h"

#include <algorithm>

#include "app/async/stop_signal.h"

namespace qv::chat {

namespace {

// The parent links and the outside-content marks.
constexpr std::uint64_t kRunRecordMaxAgeMs = 21'600'000;
// Applies to the parent links and the outside-content marks alike, each map counted on its own.
constexpr std::size_t kMaxRunRecords = 512;
// The key itself plus up to 8 ancestors.
constexpr std::size_t kMaxLineage = 9;
// A mark reaches the run and up to 7 of its ancestors.
constexpr std::size_t kMarkedLineage = 8;
constexpr std::uint64_t kTaintMaxAgeMs = 21'600'000;
constexpr std::size_t kTaintMaxEntries = 512;

}  // namespace

// The signal's own lock is a leaf: raising or lowering it under waiting_mu_ keeps it in step
// with the list, and it only posts the waiters' completions.
void ThreadRecords::put_waiting_text(std::string_view key, WaitingText item) {
  qv::MutexLock lock(waiting_mu_);
  const bool text = !item.text.empty();
  waiting_[std::string(key)].push_back(std::move(item));
  // An item with empty text is stored but raises nothing. With no signal yet for the key there is
  // nothing to raise: arrival() looks at the waiting list when it creates one.
  if (auto it = arrivals_.find(key); text && it != arrivals_.end()) it->second->request();
}

std::optional<std::vector<WaitingText>> ThreadRecords::take_waiting_text(std::string_view key) {
  qv::MutexLock lock(waiting_mu_);
  // Lowered even when no list is found, and under the same lock as the removal, so a text put
  // right afterwards raises it again instead of being lost.
  if (auto a = arrivals_.find(key); a != arrivals_.end()) a->second->reset();
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return std::nullopt;
  auto list = std::move(it->second);
  waiting_.erase(it);
  return list;
}

void ThreadRecords::drop_waiting_item(std::string_view key, std::string_view entry_id) {
  qv::MutexLock lock(waiting_mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  std::erase_if(it->second, [&](const WaitingText& w) { return w.entry_id == entry_id; });
  // Judged after the erase: items with empty text may keep the list alive, yet they must not keep
  // the signal raised.
  const bool text = std::any_of(it->second.begin(), it->second.end(), [](const WaitingText& w) { return !w.text.empty(); });
  if (it->second.empty()) waiting_.erase(it);
  if (auto a = arrivals_.find(key); a != arrivals_.end() && !text) a->second->reset();
}

std::shared_ptr<StopSignal> ThreadRecords::arrival(std::string_view key) {
  qv::MutexLock lock(waiting_mu_);
  auto it = arrivals_.find(key);
  if (it == arrivals_.end()) {
    // The signal is created on first request and stays in the map, so later calls for the key
    // share it. Texts that came before it existed are made up for by raising it at once.
    it = arrivals_.emplace(std::string(key), std::make_shared<StopSignal>()).first;
    auto w = waiting_.find(key);
    if (w != waiting_.end() &&
        std::any_of(w->second.begin(), w->second.end(), [](const WaitingText& t) { return !t.text.empty(); }))
      it->second->request();
  }
  return it->second;
}

std::vector<WaitingText> ThreadRecords::peek_waiting_text(std::string_view key) const {
  qv::MutexLock lock(waiting_mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return {};
  return it->second;
}

bool ThreadRecords::has_waiting_text(std::string_view key) const {
  qv::MutexLock lock(waiting_mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const WaitingText& w) { return !w.text.empty(); });
}

namespace {

// Drops the entries `age_of` finds 6 hours old or older (a time ahead counts as age 0); then,
// when `key` is new and the map is full, the one with the oldest time.
template <class Map, class TimeOf>
void make_room(Map& map, std::string_view key, std::uint64_t now_ms, TimeOf time_of) {
  // With now_ms at 21,600,000, an entry from time 0 has reached the limit and goes, while one from
  // time 1 is a millisecond short and stays. Testing now_ms > at first keeps the unsigned
  // subtraction from wrapping when an entry's time is ahead.
  for (auto it = map.begin(); it != map.end();) {
    const std::uint64_t at = time_of(it->second);
    it = now_ms > at && now_ms - at >= kRunRecordMaxAgeMs ? map.erase(it) : std::next(it);
  }
  // Runs after the ageing pass, so a live entry is pushed out only if expiry freed no place. A key
  // already present is overwritten by the caller and needs no room.
  if (map.size() >= kMaxRunRecords && map.find(key) == map.end())
    map.erase(std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
      return time_of(a.second) < time_of(b.second);
    }));
}

}  // namespace

void ThreadRecords::record_run_parent(std::string_view key, std::string_view parent, std::uint64_t now_ms) {
  if (key.empty() || parent.empty() || key == parent) return;
  // A link that would close a cycle is refused.
  const auto above = lineage(parent);
  // If B was started by A, lineage(B) is B, A, so a request to make B the parent of A stops here.
  if (std::find(above.begin(), above.end(), key) != above.end()) return;
  qv::MutexLock lock(parents_mu_);
  make_room(parents_, key, now_ms, [](const ParentLink& link) { return link.at_ms; });
  // A key has one parent: a second call replaces the link and renews its time.
  parents_[std::string(key)] = ParentLink{std::string(parent), now_ms};
}

void ThreadRecords::mark_outside_content(std::string_view key, std::uint64_t now_ms) {
  if (key.empty()) return;
  // Read before outside_mu_ is taken, because lineage() locks parents_mu_ and the two are not to
  // be held together.
  auto keys = lineage(key);
  if (keys.size() > kMarkedLineage) keys.resize(kMarkedLineage);
  qv::MutexLock lock(outside_mu_);
  for (const auto& k : keys) {
    make_room(outside_, k, now_ms, [](std::uint64_t at) { return at; });
    outside_[k] = now_ms;
  }
}

std::vector<std::string> ThreadRecords::lineage(std::string_view key) const {
  std::vector<std::string> lineage{std::string(key)};
  qv::MutexLock lock(parents_mu_);
  while (lineage.size() < kMaxLineage) {
    // A missing link ends the chain, so once a link in the middle has been dropped, the ancestors
    // above it are no longer reached.
    auto it = parents_.find(lineage.back());
    if (it == parents_.end()) break;
    if (std::find(lineage.begin(), lineage.end(), it->second.parent) != lineage.end()) break;
    lineage.push_back(it->second.parent);
  }
  return lineage;
}

bool ThreadRecords::outside_content_seen(std::string_view key) const {
  if (key.empty()) return false;
  const auto keys = lineage(key);
  qv::MutexLock lock(outside_mu_);
  // Say B started C and C is marked: the mark also lands on B, so another run D started by B finds
  // B in its lineage and answers true. The lambda repeats the lock requirement since thread-safety
  // analysis does not carry the held lock into it.
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) REQUIRES(outside_mu_) { return outside_.contains(k); });
}

void ThreadRecords::remember_taint(std::string_view thread_key, bool outside_seen, std::uint64_t now_ms) {
  if (thread_key.empty()) return;
  qv::MutexLock lock(taint_mu_);
  for (auto it = taint_.begin(); it != taint_.end();) {
    std::uint64_t age = now_ms > it->second.at_ms ? now_ms - it->second.at_ms : 0;
    it = age >= kTaintMaxAgeMs ? taint_.erase(it) : std::next(it);
  }
  // Looked up only after the sweep, which may have erased this thread's own old entry.
  auto it = taint_.find(thread_key);
  if (it == taint_.end()) {
    if (taint_.size() >= kTaintMaxEntries)
      taint_.erase(std::min_element(taint_.begin(), taint_.end(),
                                    [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; }));
    it = taint_.emplace(std::string(thread_key), Taint{}).first;
  }
  // The newest call wins: a false replaces an earlier true and renews the time.
  it->second = Taint{outside_seen, now_ms};
}

// None means no record is held for the thread, which differs from a recorded false.
std::optional<bool> ThreadRecords::taint(std::string_view thread_key) const {
  qv::MutexLock lock(taint_mu_);
  auto it = taint_.find(thread_key);
  if (it == taint_.end()) return std::nullopt;
  return it->second.flag;
}

std::size_t ThreadRecords::taint_size() const {
  qv::MutexLock lock(taint_mu_);
  return taint_.size();
}

}  // namespace qv::chat
