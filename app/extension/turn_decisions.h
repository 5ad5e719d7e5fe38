#pragma once
// The decision-model consultations of one running turn, as {"purpose", "model", "answered"}
// records: the decision calls add to it, the turn stores and shows them.
//
// Thread safety: the records are behind their own lock; calls of several tasks of the turn
// may add at once.

#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::extension {

class TurnDecisions {
 public:
  void note(std::string_view purpose, std::string_view model, bool answered) EXCLUDES(mu_) {
    OrderedJson record = OrderedJson::object();
    record["purpose"] = purpose;
    record["model"] = model;
    record["answered"] = answered;
    qv::MutexLock lock(mu_);
    records_.push_back(std::move(record));
  }
  std::vector<OrderedJson> records() const EXCLUDES(mu_) {
    qv::MutexLock lock(mu_);
    return records_;
  }

 private:
  mutable qv::Mutex mu_;
  std::vector<OrderedJson> records_ GUARDED_BY(mu_);
};

}  // namespace qv::extension
