#pragma once
// The stop signal: a flag that is raised once (until reset) and can be awaited. Raising it
// completes every pending wait at once, so an operation raced against it through
// `until_stopped` is cancelled the moment the stop is asked for, with no polling.
//
// It serves any "it happened" edge a coroutine waits for: a person's stop, a background
// result being ready.
//
// Thread safety: every member may be called from any thread. A wait completes on the
// executor of the coroutine that awaits it.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "app/async/task.h"
#include "app/core/mutex.h"

namespace qv {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal and completes every pending wait; later ones complete at once.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Lowers the signal for its next use; waits already completed stay completed.
  void reset();

  // Completes once the signal is raised (at once when it already is). A cancellation of
  // the awaiting operation ends the wait with `operation_aborted`.
  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
          start_wait(std::move(executor), Handler(std::move(handler)));
        },
        token);
  }
  Task<void> wait() const;

  // Waits still registered (completed and cancelled ones are pruned as new ones arrive).
  std::size_t pending_waits() const;

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter;
  void start_wait(asio::any_io_executor executor, Handler handler) const;

  std::atomic<bool> requested_{false};  // written under mu_
  mutable qv::Mutex mu_;
  mutable std::list<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

// Races `op` against `stop`. Returns false when the stop came first: `op` is then
// cancelled through its cancellation slot and has unwound when this returns.
Task<bool> until_stopped(Task<void> op, const StopSignal& stop);

template <class T>
Task<std::optional<T>> until_stopped(Task<T> op, const StopSignal& stop) {
  std::optional<T> out;
  bool finished = co_await until_stopped(
      [](Task<T> inner, std::optional<T>& slot) -> Task<void> { slot.emplace(co_await std::move(inner)); }(
          std::move(op), out),
      stop);
  if (!finished) out.reset();
  co_return out;
}

}  // namespace qv
