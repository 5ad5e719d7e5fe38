#include "app/async/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "app/core/io_thread.h"
#include "app/core/log.h"

namespace qv {

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] {
      mark_io_thread();
      io_.run();
    });
}

// One task of the group: its strand, and the signal that cancels it there.
struct AsyncRuntime::GroupTask {
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  explicit GroupTask(asio::io_context& io) : strand(asio::make_strand(io)) {}
  void cancel(const std::shared_ptr<GroupTask>& self) {
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

AsyncRuntime::~AsyncRuntime() { shutdown(kDestructorShutdownBound); }

void AsyncRuntime::stop() {
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

namespace {

// A race of waits that was cancelled ends with each of its waits aborted, which the race
// reports as several exceptions at once; the first says whether it was a cancellation.
std::exception_ptr first_of_several(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const asio::multiple_exceptions& e) {
    return e.first_exception() ? first_of_several(e.first_exception()) : ep;
  } catch (...) {
    return ep;
  }
}

}  // namespace

void AsyncRuntime::spawn(Task<void> task, std::string what) {
  spawn(std::move(task), [what = std::move(what)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(first_of_several(ep));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;  // cancelled at shutdown
      log_line("task {} failed: {}", what, e.what());
    } catch (const std::exception& e) {
      log_line("task {} failed: {}", what, e.what());
    } catch (...) {
      log_line("task {} failed with an unknown exception", what);
    }
  });
}

void AsyncRuntime::spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  auto entry = std::make_shared<GroupTask>(io_);
  std::uint64_t id;
  bool closing;
  {
    qv::MutexLock lock(group_mutex_);
    id = next_task_++;
    closing = closing_;
    group_.emplace(id, entry);
  }
  // The signal carries the spawned coroutine's own cancellation state, so the entry leaves
  // the group only in a later step of its strand, once that coroutine is gone.
  auto finished = [this, id, entry, done = std::move(done)](std::exception_ptr ep) {
    if (done) done(ep);
    asio::post(entry->strand, [this, id, entry] { task_ended(id); });
  };
  asio::co_spawn(entry->strand, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), std::move(finished)));
  if (closing) entry->cancel(entry);
}

void AsyncRuntime::task_ended(std::uint64_t id) {
  qv::MutexLock lock(group_mutex_);
  group_.erase(id);
  if (group_.empty()) group_idle_.notify_all();
}

std::size_t AsyncRuntime::running_tasks() const {
  qv::MutexLock lock(group_mutex_);
  return group_.size();
}

bool AsyncRuntime::cancel_tasks(std::chrono::milliseconds bound) {
  if (stopped_.load()) return running_tasks() == 0;
  std::vector<std::shared_ptr<GroupTask>> running;
  {
    qv::MutexLock lock(group_mutex_);
    closing_ = true;
    for (auto& [id, task] : group_) running.push_back(task);
  }
  for (auto& task : running) task->cancel(task);
  running.clear();
  qv::MutexLock lock(group_mutex_);
  return group_idle_.wait_for(group_mutex_, bound, [this]() REQUIRES(group_mutex_) { return group_.empty(); });
}

bool AsyncRuntime::shutdown(std::chrono::milliseconds bound) {
  bool ended = cancel_tasks(bound);
  stop();
  return ended;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv
