#include "app/async/stop_signal.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

#include "app/async/once_completion.h"
#include "app/async/race.h"

namespace qv {

// One pending wait: the raise or a cancellation completes it.
struct StopSignal::Waiter : detail::OnceCompletion<void(boost::system::error_code)> {
  using OnceCompletion::OnceCompletion;
};

void StopSignal::request() {
  std::list<std::shared_ptr<Waiter>> taken;
  {
    qv::MutexLock lock(mu_);
    requested_.store(true, std::memory_order_release);
    taken.swap(waiters_);
  }
  for (auto& waiter : taken) waiter->complete({});
}

void StopSignal::reset() {
  qv::MutexLock lock(mu_);
  requested_.store(false, std::memory_order_release);
}

std::size_t StopSignal::pending_waits() const {
  qv::MutexLock lock(mu_);
  return waiters_.size();
}

void StopSignal::start_wait(asio::any_io_executor executor, Handler handler) const {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Waiter>(std::move(executor), std::move(handler));
  // The slot may fire after the wait completed, or never; it only holds the waiter weakly.
  if (slot.is_connected())
    slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
    });
  bool raised;
  {
    qv::MutexLock lock(mu_);
    raised = requested_.load(std::memory_order_relaxed);
    if (!raised) {
      waiters_.remove_if([](const std::shared_ptr<Waiter>& w) { return w->completed(); });
      waiters_.push_back(waiter);
    }
  }
  if (raised) waiter->complete({});
}

Task<void> StopSignal::wait() const { co_await async_wait(asio::use_awaitable); }

namespace {

// Both sides of the race run on its strand, so `won` needs no lock.
Task<void> run_marked(Task<void> op, std::shared_ptr<bool> won) {
  co_await std::move(op);
  *won = true;
}

// The stop's side. Cancelled because the operation finished, as it mostly is, it ends
// quietly: the race is decided, and a throw of `operation_aborted` and its rethrow cost more
// than the rest of the race. Any other cancellation ends it as a plain wait does.
Task<void> watch_stop(const StopSignal& stop, std::shared_ptr<const bool> won) {
  boost::system::error_code ec;
  co_await stop.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec && !*won) throw boost::system::system_error(ec);
}

}  // namespace

Task<bool> until_stopped(Task<void> op, const StopSignal& stop) {
  if (stop.requested()) co_return false;
  auto won = std::make_shared<bool>(false);
  auto which = co_await first_of(run_marked(std::move(op), won), watch_stop(stop, won));
  co_return which.index() == 0;
}

}  // namespace qv
