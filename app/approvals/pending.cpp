#include "app/approvals/pending.h"

#include <utility>

namespace qv::approvals {

bool Pending::insert(const std::string& id, Waiter waiter) {
  std::lock_guard lock(mu_);
  return waiting_.emplace(id, std::move(waiter)).second;
}

bool Pending::resolve(const std::string& id, PendingAnswer answer) {
  Waiter waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    waiter = std::move(it->second);
    waiting_.erase(it);
  }
  // Woken outside the lock: the waiter may insert or resolve again.
  if (waiter) waiter(std::move(answer));
  return true;
}

bool Pending::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  return waiting_.erase(id) > 0;
}

bool Pending::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return waiting_.contains(id);
}

std::size_t Pending::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::vector<std::string> Pending::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(waiting_.size());
  for (const auto& [id, waiter] : waiting_) out.push_back(id);
  return out;
}

}  // namespace qv::approvals
