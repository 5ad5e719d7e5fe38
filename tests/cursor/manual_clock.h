/*
 * Keeps a virtual time that starts at zero and changes only through `advance`, with one mutex
 * guarding both the time and the list of pending sleeps. A sleeping coroutine puts a `Waiter` in
 * that list and suspends on its signal, while a blocking `wait` uses the condition variable.
 * `advance` moves the time, unlinks the due waiters and then fires their signals. Adding a waiter
 * also notifies the condition variable, so a test can call `wait_for_waiting` first and advance
 * only once the sleep is registered.
 */
#pragma once
// A time source whose waits end only when the test moves time forward: `advance` ends every
// wait whose time has come.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/async/time_source.h"

namespace qv::test {

class ManualClock final : public TimeSource {
 public:
  using ms = std::chrono::milliseconds;

  std::uint64_t unix_ms() const override {
    std::lock_guard lock(mu_);
    return 1'767'225'600'000 + static_cast<std::uint64_t>(now_.count());
  }
  std::chrono::steady_clock::time_point steady() const override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(now_);
  }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    // The cast drops fractions: 1.5 ms becomes 1 ms. A sleep below 1 ms becomes 0 ms, yet it is
    // still registered and ends only at the next `advance`.
    return pause(std::chrono::duration_cast<ms>(d));
  }
  // Blocks until the test has moved the clock past the wait.
  void wait(std::chrono::nanoseconds d) const override {
    std::unique_lock lock(mu_);
    const ms deadline = now_ + std::chrono::duration_cast<ms>(d);
    changed_.wait(lock, [&] { return now_ >= deadline; });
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
      changed_.notify_all();
    }
    // Fired after the lock is released, because a woken task's `Registration` destructor takes
    // `mu_` again. The shared pointers in `due` keep the unlinked waiters alive until then.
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
    const ManualClock* clock;
    std::shared_ptr<Waiter> waiter;
    ~Registration() {
      std::lock_guard lock(clock->mu_);
      // Does nothing when `advance` has already unlinked the waiter.
      clock->waiters_.remove(waiter);
    }
  };

  Task<void> pause(ms d) const {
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
  mutable std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qv::test
