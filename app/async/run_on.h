#pragma once
// Awaiting a task run on another executor, such as a strand, with cancellation passed on safely.
//
// co_spawn's own forwarding posts a raw pointer into the awaiting coroutine's cancellation slot.
// A cancel that crosses the task's end then emits through whatever that slot holds by the time
// the post runs: freed memory, or the awaiting coroutine's next operation.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/task.h"

namespace qv {

namespace detail {
// Takes the forwarding out of the awaiting coroutine's slot, the task ended or threw.
struct ForwardingGuard {
  explicit ForwardingGuard(asio::cancellation_slot s) : slot(s) {}
  ForwardingGuard(const ForwardingGuard&) = delete;
  ForwardingGuard& operator=(const ForwardingGuard&) = delete;
  ~ForwardingGuard() {
    if (slot.is_connected()) slot.clear();
  }
  asio::cancellation_slot slot;
};
}  // namespace detail

// The task's cancellation is a signal of our own, kept alive by every pending forward and
// emitted on `ex`, so a late cancel reaches only the finished task.
template <class T, class Executor>
Task<T> run_on(Executor ex, Task<T> task) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  detail::ForwardingGuard guard(state.slot());
  if (guard.slot.is_connected())
    guard.slot.assign([forward, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [forward, type] { forward->emit(type); });
    });
  auto awaiting = asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>)
    co_await asio::co_spawn(ex, std::move(task), std::move(awaiting));
  else
    co_return co_await asio::co_spawn(ex, std::move(task), std::move(awaiting));
}

}  // namespace qv
