#include "app/async/main_loop.h"

#include "app/core/log.h"

namespace qv {

void MainLoop::post(std::function<void()> fn) {
  bool wake = false;
  {
    qv::MutexLock lock(mu_);
    if (quit_) return;
    queue_.push_back(std::move(fn));
    wake = waiting_;
  }
  // A loop that is busy takes the new work with its next batch; waking it costs a system call.
  if (wake) cv_.notify_one();
}

void MainLoop::quit() {
  {
    qv::MutexLock lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool MainLoop::on_loop_thread() const {
  qv::MutexLock lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

void MainLoop::run() {
  qv::MutexLock lock(mu_);
  loop_thread_ = std::this_thread::get_id();
  std::deque<std::function<void()>> batch;
  for (;;) {
    waiting_ = true;
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return quit_ || !queue_.empty(); });
    waiting_ = false;
    if (queue_.empty()) break;
    // Everything queued so far is taken under one hold of the lock and runs in order.
    batch.swap(queue_);
    qv::MutexUnlock unlocked(mu_);
    while (!batch.empty()) {
      auto fn = std::move(batch.front());
      batch.pop_front();
      try {
        fn();
      } catch (const std::exception& e) {
        log_line("ui  main loop task failed: {}", e.what());
      }
    }
  }
  loop_thread_ = {};
}

}  // namespace qv
