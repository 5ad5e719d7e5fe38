#pragma once
// The async runtime: one io_context served by a pool of worker threads for coroutines,
// timers and sockets, and a separate blocking pool for SQLite and file work so that slow
// disk calls never hold a worker.
//
// Every task started through `spawn` belongs to the runtime's task group: `shutdown` asks
// each to cancel, waits a bounded time for them to unwind, and only then stops the workers,
// so no suspended frame is destroyed later behind the back of what it points to.
//
// Thread safety: all members may be called from any thread.
//
// g++ 12 destroys twice a class-type temporary made inside a co_await expression, such
// as a lambda with captures or a braced aggregate passed by value:
//     co_await send(Request{url, body});           // double free
//     co_await rt.run_blocking([s] { ... });       // double free
// Name such values first and move them in:
//     Request request{url, body};
//     co_await send(std::move(request));

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/task.h"
#include "app/core/mutex.h"

namespace qv {

namespace detail {

// Runs `work` once: what it returns (true for a void work) lands in `slot`, what it throws in `ep`.
template <class F, class Slot>
void run_into_slot(F& work, std::exception_ptr& ep, Slot& slot) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      slot.emplace(true);
    } else {
      slot.emplace(work());
    }
  } catch (...) {
    ep = std::current_exception();
  }
}

}  // namespace detail

class AsyncRuntime {
 public:
  static constexpr std::chrono::milliseconds kDestructorShutdownBound{5000};

  // `workers` 0 means one per core (at least 2).
  explicit AsyncRuntime(unsigned workers = 0, unsigned blocking_threads = 4);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` detached, on a strand of its own, in the task group. An escaping exception
  // becomes one log line naming `what`.
  void spawn(Task<void> task, std::string what);
  // The same, with `done` called once the task has ended (null: it ended normally, including
  // by cancellation). A task spawned during or after `shutdown` is cancelled at once.
  void spawn(Task<void> task, std::function<void(std::exception_ptr)> done);

  // Tasks of the group that have not ended yet.
  std::size_t running_tasks() const;

  // Cancels every task of the group (terminal cancellation, delivered on the task's own
  // strand) and waits until they have all ended or `bound` has passed; the workers keep
  // running. Returns whether every task ended in time.
  bool cancel_tasks(std::chrono::milliseconds bound);

  // `cancel_tasks`, then `stop`. The destructor calls it with `kDestructorShutdownBound`.
  bool shutdown(std::chrono::milliseconds bound);

  // Runs `fn` on the blocking pool and resumes the caller on its executor with the result.
  // An exception thrown by `fn` is rethrown in the caller.
  template <class F>
  Task<std::invoke_result_t<std::decay_t<F>>> run_blocking(F&& fn) {
    return run_blocking_shared(std::make_shared<std::decay_t<F>>(std::forward<F>(fn)));
  }

  // The works `run_blocking` has started on the blocking pool so far.
  std::uint64_t blocking_runs() const { return blocking_runs_.load(std::memory_order_relaxed); }

  // Stops the workers and joins them; pending work is dropped.
  void stop();

 private:
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking_shared(std::shared_ptr<F> work) {
    using R = std::invoke_result_t<F>;
    using Slot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
    auto resume_on = co_await asio::this_coro::executor;
    auto initiate = [pool = &blocking_, runs = &blocking_runs_, resume_on, work](auto handler) {
      asio::post(*pool, [work, runs, resume_on, handler = std::move(handler)]() mutable {
        runs->fetch_add(1, std::memory_order_relaxed);
        std::exception_ptr ep;
        Slot slot;
        detail::run_into_slot(*work, ep, slot);
        asio::post(resume_on, [handler = std::move(handler), ep, slot = std::move(slot)]() mutable {
          handler(ep, std::move(slot));
        });
      });
    };
    Slot out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
        std::move(initiate), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  struct GroupTask;
  void task_ended(std::uint64_t id);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  mutable qv::Mutex group_mutex_;
  qv::CondVar group_idle_;
  std::map<std::uint64_t, std::shared_ptr<GroupTask>> group_ GUARDED_BY(group_mutex_);
  std::uint64_t next_task_ GUARDED_BY(group_mutex_) = 0;
  bool closing_ GUARDED_BY(group_mutex_) = false;
  std::atomic<std::uint64_t> blocking_runs_{0};  // before the pool: its works still count while it joins
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

// Waits `d` on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace qv
