#pragma once
// The one thread that talks to the accessibility service. Callers pack their work into a job
// and wait for its answer with a deadline, so an application that stops answering delays a
// tool call by seconds but never hangs it. A worker that misses a deadline is abandoned (it
// goes on with the job it is stuck in and ends once that returns); the next request starts a
// fresh one, unless too many abandoned workers are still stuck, which answers at once.
//
// Every job runs on the worker thread, one at a time in arrival order, with the context the
// worker built when it started; the context lives and dies with its worker, so whatever it
// keeps (element refs) starts again with a new worker.
//
// Thread safety: `request` may be called from any number of threads at once; the slot lock is
// held while a worker starts and while a job is queued, never while waiting for an answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::computer_use {

// "{} did not answer in time: an app may be hung. Capture again or use coordinates." and
// "{} did not start", with the platform's accessibility service named.
std::string worker_hung_text();
std::string worker_did_not_start_text();

// What a worker builds when it starts and lends to each job in turn.
class WorkerContext {
 public:
  virtual ~WorkerContext() = default;
};

struct WorkerLimits {
  std::chrono::milliseconds start{8000};
  std::chrono::milliseconds reply{8000};
  // Abandoned workers still stuck in a job beyond which no new one is started.
  std::size_t stuck_workers = 3;
};

class AccessibilityWorker {
 public:
  // Runs on the new worker thread and builds its context, or says why it cannot.
  using Start = std::function<Result<std::unique_ptr<WorkerContext>>()>;

  explicit AccessibilityWorker(Start start, WorkerLimits limits = {});
  // Closes the current worker's queue; it ends after the jobs already queued.
  ~AccessibilityWorker();
  AccessibilityWorker(const AccessibilityWorker&) = delete;
  AccessibilityWorker& operator=(const AccessibilityWorker&) = delete;

  // The job's answer, or the sentence why there is none (the start's failure,
  // `worker_did_not_start_text()`, or `worker_hung_text()` when no answer came in time or the job died).
  template <class T>
  Result<T> request(std::function<Result<T>(WorkerContext&)> job) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> answer = promise->get_future();
    // Only the job holds the promise, so a job that dies or is dropped unrun breaks it.
    auto sent = send([job = std::move(job), promise = std::move(promise)](WorkerContext& context) {
      promise->set_value(job(context));
    });
    if (!sent) return sent.error();
    if (answer.wait_for(limits_.reply) == std::future_status::ready) {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        // The job died or was dropped unrun: no answer will come.
      }
    }
    abandon();
    return Error(worker_hung_text());
  }

 private:
  struct Worker;
  using Job = std::function<void(WorkerContext&)>;

  Result<void> send(Job job);
  Result<std::shared_ptr<Worker>> start_worker() REQUIRES(mu_);
  void abandon();

  Start start_;
  WorkerLimits limits_;
  Mutex mu_;
  std::shared_ptr<Worker> current_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Worker>> abandoned_ GUARDED_BY(mu_);
};

}  // namespace qv::computer_use
