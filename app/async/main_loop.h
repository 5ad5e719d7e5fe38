#pragma once
// The main event loop: runs on the thread that calls `run` (the process's main thread) and
// executes posted work there in order, until `quit`.
//
// Thread safety: `post` and `quit` may be called from any thread.

#include <deque>
#include <functional>
#include <thread>

#include "app/core/mutex.h"

namespace qv {

class MainLoop {
 public:
  // Queues `fn` to run on the loop's thread. Work posted after `quit` is dropped.
  void post(std::function<void()> fn);
  // Runs posted work until `quit`; work already queued at that point still runs.
  void run();
  void quit();
  bool on_loop_thread() const;

 private:
  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  bool waiting_ GUARDED_BY(mu_) = false;  // the loop sleeps on cv_
  std::thread::id loop_thread_ GUARDED_BY(mu_);
};

}  // namespace qv
