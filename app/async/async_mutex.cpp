/*
 * Hands a lock from one coroutine to the next in queue order. A caller that finds it held queues a
 * weak reference to its waiter and suspends on that waiter's channel; releasing a guard marks the
 * first live waiter granted and sends to its channel. held_ stays true through such a handover, so
 * a newcomer cannot slip in between.
 */
#include "app/async/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

struct AsyncMutex::Waiter {
  // The channel buffers one message, so a grant sent before the waiter starts receiving is kept.
  Waiter(AsyncMutex* owner, asio::any_io_executor executor) : owner(owner), turn(std::move(executor), 1) {}
  // Handed the lock but gone before taking it: the next waiter gets it.
  ~Waiter() {
    bool pass_on = false;
    {
      qv::MutexLock lock(owner->mu_);
      pass_on = granted && !taken;
    }
    if (pass_on) owner->unlock();
  }
  AsyncMutex* owner;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> turn;
  bool granted = false;  // guarded by owner->mu_
  bool taken = false;    // guarded by owner->mu_
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (owner_) std::exchange(owner_, nullptr)->unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(this, executor);
  {
    qv::MutexLock lock(mu_);
    if (!held_) {
      held_ = true;
      waiter->granted = waiter->taken = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  auto [ec] = co_await waiter->turn.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    qv::MutexLock lock(mu_);
    // A cancellation can cross a grant: the wait then ends with an error, yet the lock is already
    // this waiter's and is taken.
    if (!ec || waiter->granted) {
      waiter->taken = true;
      co_return Guard(this);
    }
  }
  throw boost::system::system_error(ec);
}

std::size_t AsyncMutex::waiting() {
  qv::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& w : waiters_) n += w.expired() ? 0 : 1;
  return n;
}

void AsyncMutex::unlock() {
  // Outlives the locked block below: dropping the last reference runs ~Waiter, which locks mu_
  // itself.
  std::shared_ptr<Waiter> next;
  {
    qv::MutexLock lock(mu_);
    while (!waiters_.empty() && !next) {
      next = waiters_.front().lock();
      waiters_.pop_front();
    }
    if (!next) {
      held_ = false;
      return;
    }
    next->granted = true;
  }
  next->turn.try_send(boost::system::error_code());
}

}  // namespace qv
