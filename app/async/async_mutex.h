#pragma once
// A mutex that coroutines wait for without holding a thread: `co_await m.lock()` gives a
// guard, and the waiters take the lock in the order they asked for it.
//
// Thread safety: any thread may lock and release. A waiter whose task ends before it is
// handed the lock leaves the queue; one handed the lock but never resumed passes it on.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "app/async/task.h"
#include "app/core/mutex.h"

namespace qv {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and this caller's turn has come.
  Task<Guard> lock();
  // Callers waiting now (those whose task has ended not counted).
  std::size_t waiting();

  struct Waiter;

 private:
  void unlock();

  qv::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<std::weak_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

}  // namespace qv
