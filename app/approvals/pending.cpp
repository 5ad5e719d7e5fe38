/*
 * Keeps waiting requests in a map under one lock and passes answers to their waiters. Each path
 * that wakes a waiter first moves or copies it out under the lock and calls it after release, so a
 * waiter may use the same object again.
 */
#include "app/approvals/pending.h"

#include <algorithm>
#include <utility>

namespace qv::approvals {

bool Pending::insert(const std::string& id, Waiter waiter) { return insert(id, std::move(waiter), PendingMarks{}); }

bool Pending::insert(const std::string& id, Waiter waiter, PendingMarks marks) {
  Taker taker;
  // A plain waiter cannot refuse, so the wrapper reports the answer as taken. An empty waiter
  // leaves the taker empty, which callers test before calling.
  if (waiter)
    taker = [waiter = std::move(waiter)](PendingAnswer answer) {
      waiter(std::move(answer));
      return true;
    };
  qv::MutexLock lock(mu_);
  return waiting_.emplace(id, Entry{std::move(taker), std::move(marks)}).second;
}

bool Pending::insert_below(std::size_t limit, const std::string& id, Taker taker, PendingMarks marks) {
  qv::MutexLock lock(mu_);
  if (waiting_.size() >= limit) return false;
  return waiting_.emplace(id, Entry{std::move(taker), std::move(marks)}).second;
}

bool Pending::resolve(const std::string& id, PendingAnswer answer) {
  Taker waiter;
  {
    qv::MutexLock lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    waiter = std::move(it->second.waiter);
    // Erased before the waiter runs, so a second resolve for this id returns false.
    waiting_.erase(it);
  }
  // Woken outside the lock: the waiter may insert or resolve again.
  if (waiter) waiter(std::move(answer));
  return true;
}

Result<bool> Pending::answer_checked(const std::string& id,
                                     const std::function<Result<PendingAnswer>(const PendingMarks*)>& decide) {
  Taker waiter;
  PendingAnswer answer;
  {
    qv::MutexLock lock(mu_);
    auto it = waiting_.find(id);
    // Runs with the lock held, so `decide` must not call back into this object. It is called for
    // an unknown id too and can choose the refusal text.
    auto decided = decide(it == waiting_.end() ? nullptr : &it->second.marks);
    if (!decided) return std::move(decided).error();
    if (it == waiting_.end()) return fail("No request has this id.");
    answer = std::move(*decided);
    // Copied, not moved: if the asker declines, the entry stays complete.
    waiter = it->second.waiter;
  }
  if (waiter && !waiter(std::move(answer))) return false;
  qv::MutexLock lock(mu_);
  // The waiter may already have removed the entry; erasing a missing id does nothing.
  waiting_.erase(id);
  return true;
}

bool Pending::acknowledge(const std::string& id) {
  Taker waiter;
  {
    qv::MutexLock lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    waiter = it->second.waiter;
  }
  if (waiter) waiter(PendingAnswer{{}, {}, AnswerKind::acknowledged});
  return true;
}

bool Pending::remove(const std::string& id) {
  qv::MutexLock lock(mu_);
  return waiting_.erase(id) > 0;
}

std::optional<PendingMarks> Pending::marks(const std::string& id) const {
  qv::MutexLock lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  return it->second.marks;
}

bool Pending::contains(const std::string& id) const {
  qv::MutexLock lock(mu_);
  return waiting_.contains(id);
}

std::size_t Pending::size() const {
  qv::MutexLock lock(mu_);
  return waiting_.size();
}

bool Pending::card_waiting() const {
  qv::MutexLock lock(mu_);
  return std::any_of(waiting_.begin(), waiting_.end(), [](const auto& e) { return e.second.marks.companion_action; });
}

std::vector<std::string> Pending::ids() const {
  qv::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(waiting_.size());
  for (const auto& [id, entry] : waiting_) out.push_back(id);
  return out;
}

}  // namespace qv::approvals
