#include "app/async/runtime.h"

#include <boost/asio/redirect_error.hpp>

#include "app/async/race.h"
#include "app/core/log.h"

namespace qv {

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

void AsyncRuntime::spawn(Task<void> task, std::string what) {
  asio::co_spawn(io_, std::move(task), [what = std::move(what)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log_line("task {} failed: {}", what, e.what());
    } catch (...) {
      log_line("task {} failed with an unknown exception", what);
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
Task<void> watch_flag(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.load(std::memory_order_acquire)) {
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}
}  // namespace

Task<bool> until_stopped(Task<void> op, const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  if (stop.load(std::memory_order_acquire)) co_return false;
  auto watching = watch_flag(stop, poll);
  auto which = co_await first_of(std::move(op), std::move(watching));
  co_return which.index() == 0;
}

}  // namespace qv
