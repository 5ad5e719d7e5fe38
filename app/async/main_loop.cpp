#include "app/async/main_loop.h"

#include "app/core/log.h"

namespace qv {

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void MainLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool MainLoop::on_loop_thread() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

void MainLoop::run() {
  std::unique_lock lock(mu_);
  loop_thread_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      log_line("ui  main loop task failed: {}", e.what());
    }
    lock.lock();
  }
  loop_thread_ = {};
}

}  // namespace qv
