#pragma once
// A mutex handed over in the order it was asked for. A thread that lets it go and asks for
// it again at once waits behind those already waiting, so a long piece of work done in short
// turns of the lock lets every other user in between two turns (a plain mutex may let the
// same thread take it back again and again).
//
// Thread safety: lock and unlock from any thread; not recursive.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock hold(mu_);
    const std::uint64_t ticket = next_++;
    turn_.wait(hold, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard hold(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // guarded by mu_
  std::uint64_t serving_ = 0;  // guarded by mu_
};

}  // namespace qv
