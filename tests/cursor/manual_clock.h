#pragma once
// Waits that end only when the test moves time forward: `sleeper()` is what the code under
// test awaits, `advance` ends every wait whose time has come.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "app/async/stop_signal.h"
#include "app/async/task.h"

namespace qv::test {

class ManualClock {
 public:
  using ms = std::chrono::milliseconds;

  std::function<Task<void>(ms)> sleeper() {
    return [this](ms d) { return wait(d); };
  }

  void advance(ms d) {
    std::list<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = waiters_.begin(); it != waiters_.end();)
        if ((*it)->deadline <= now_) {
          due.push_back(*it);
          it = waiters_.erase(it);
        } else {
          ++it;
        }
    }
    for (auto& w : due) w->signal.request();
  }

  // Waits of length `d` still pending.
  std::size_t waiting(ms d) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& w : waiters_) n += w->length == d;
    return n;
  }

  bool wait_for_waiting(ms d, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (const auto& w : waiters_) count += w->length == d;
      return count >= n;
    });
  }

 private:
  struct Waiter {
    ms deadline{0};
    ms length{0};
    StopSignal signal;
  };
  // Removes a wait whose awaiting task was cancelled.
  struct Registration {
    ManualClock* clock;
    std::shared_ptr<Waiter> waiter;
    ~Registration() {
      std::lock_guard lock(clock->mu_);
      clock->waiters_.remove(waiter);
    }
  };

  Task<void> wait(ms d) {
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      w->deadline = now_ + d;
      w->length = d;
      waiters_.push_back(w);
      changed_.notify_all();
    }
    Registration registration{this, w};
    co_await w->signal.wait();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ms now_{0};
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qv::test
