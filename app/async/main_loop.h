#pragma once
// The main event loop: runs on the thread that calls `run` (the process's main thread) and
// executes posted work there in order, until `quit`.
//
// Thread safety: `post` and `quit` may be called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool quit_ = false;                        // guarded by mu_
  bool waiting_ = false;                     // guarded by mu_; the loop sleeps on cv_
  std::thread::id loop_thread_;              // guarded by mu_
};

}  // namespace qv
