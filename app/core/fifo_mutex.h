#pragma once
// A mutex handed over in the order it was asked for. A thread that lets it go and asks for
// it again at once waits behind those already waiting, so a long piece of work done in short
// turns of the lock lets every other user in between two turns (a plain mutex may let the
// same thread take it back again and again). It is a capability to the thread-safety
// analysis, held with `FifoLock`.
//
// Thread safety: lock and unlock from any thread; not recursive.

#include <cstdint>

#include "app/core/mutex.h"

namespace qv {

class CAPABILITY("mutex") FifoMutex {
 public:
  void lock() ACQUIRE() {
    MutexLock hold(mu_);
    const std::uint64_t ticket = next_++;
    turn_.wait(mu_, [&]() REQUIRES(mu_) { return serving_ == ticket; });
  }
  void unlock() RELEASE() {
    {
      MutexLock hold(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar turn_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;
};

// Holds a FifoMutex for its scope.
class SCOPED_CAPABILITY FifoLock {
 public:
  explicit FifoLock(FifoMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~FifoLock() RELEASE() { mu_.unlock(); }
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

 private:
  FifoMutex& mu_;
};

}  // namespace qv
