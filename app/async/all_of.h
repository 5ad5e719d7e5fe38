#pragma once
// Runs tasks side by side and waits for them all.
//
// Asio's ranged parallel group reads the caller's range and cancellation slot after starting
// its last operation; on the pool an operation can end on another thread first, resume the
// awaiting frame and free it, so that read touches freed memory. Here each task reports into
// a shared state and the waiter is resumed by a post, after which nothing of its frame is read.
//
// Cancelling the waiter does not reach the tasks: each must bound its own time.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/task.h"
#include "app/core/mutex.h"

namespace qv {

// The tasks' results in their order; empty where a task threw.
template <class T>
Task<std::vector<std::optional<T>>> all_of(std::vector<Task<T>> tasks) {
  struct State {
    explicit State(std::size_t n) : left(n), results(n) {}
    Mutex mu;
    std::size_t left GUARDED_BY(mu);
    std::vector<std::optional<T>> results GUARDED_BY(mu);
    std::optional<asio::any_completion_handler<void()>> waiter GUARDED_BY(mu);
  };
  const std::size_t n = tasks.size();
  if (n == 0) co_return std::vector<std::optional<T>>{};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(n);
  for (std::size_t i = 0; i < n; ++i)
    asio::co_spawn(ex, std::move(tasks[i]), [state, ex, i](std::exception_ptr error, T value) {
      std::optional<asio::any_completion_handler<void()>> wake;
      {
        MutexLock lock(state->mu);
        if (!error) state->results[i].emplace(std::move(value));
        if (--state->left == 0) wake.swap(state->waiter);
      }
      if (wake) asio::post(ex, std::move(*wake));
    });
  // Named: g++ 12 mishandles a temporary inside a co_await.
  auto wait = [state, ex](auto handler) {
    MutexLock lock(state->mu);
    if (state->left == 0)
      asio::post(ex, std::move(handler));
    else
      state->waiter.emplace(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait), asio::use_awaitable);
  MutexLock lock(state->mu);
  co_return std::move(state->results);
}

}  // namespace qv
