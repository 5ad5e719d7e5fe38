#include "app/computer_use/worker.h"

#include <pthread.h>

#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/platform/wording.h"

namespace qv::computer_use {

// One worker thread's queue and life, shared by the thread and the slot that sends to it.
struct AccessibilityWorker::Worker {
  Mutex mu;
  CondVar changed;
  std::deque<Job> jobs GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool alive GUARDED_BY(mu) = true;

  // False when the worker no longer takes jobs.
  bool push(Job job) {
    MutexLock lock(mu);
    if (closed) return false;
    jobs.push_back(std::move(job));
    changed.notify_all();
    return true;
  }

  void close() {
    MutexLock lock(mu);
    closed = true;
    changed.notify_all();
  }

  bool still_alive() {
    MutexLock lock(mu);
    return alive;
  }

  // The next job, or none once the queue is closed and empty.
  std::optional<Job> next() {
    MutexLock lock(mu);
    changed.wait(mu, [&]() REQUIRES(mu) { return closed || !jobs.empty(); });
    if (jobs.empty()) return std::nullopt;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  void ended() {
    MutexLock lock(mu);
    closed = true;
    alive = false;
    jobs.clear();  // their callers hear that no answer will come
  }
};

std::string worker_hung_text() {
  return fmt::format("{} did not answer in time: an app may be hung. Capture again or use coordinates.",
                     platform::platform_wording().accessibility);
}

std::string worker_did_not_start_text() {
  return fmt::format("{} did not start", platform::platform_wording().accessibility);
}

namespace {

using StartReport = std::promise<Result<void>>;

}  // namespace

AccessibilityWorker::AccessibilityWorker(Start start, WorkerLimits limits) : start_(std::move(start)), limits_(limits) {}

AccessibilityWorker::~AccessibilityWorker() {
  MutexLock lock(mu_);
  if (current_) current_->close();
}

Result<std::shared_ptr<AccessibilityWorker::Worker>> AccessibilityWorker::start_worker() {
  std::erase_if(abandoned_, [](const auto& w) { return !w->still_alive(); });
  // Each abandoned worker is a thread stuck in a hung application; past a few, starting
  // another would only add one more.
  if (abandoned_.size() >= limits_.stuck_workers) return Error(worker_hung_text());

  auto worker = std::make_shared<Worker>();
  auto report = std::make_shared<StartReport>();
  std::future<Result<void>> started = report->get_future();
  try {
    std::thread([worker, report, start = start_]() mutable {
      pthread_setname_np(pthread_self(), "computer-use-ui");  // the kernel keeps 15 characters
      std::unique_ptr<WorkerContext> context;
      try {
        auto built = start();
        if (!built) {
          report->set_value(built.error());
          worker->ended();
          return;
        }
        context = std::move(*built);
        report->set_value(ok());
        report.reset();
        while (auto job = worker->next()) (*job)(*context);
      } catch (...) {
        // A job that throws ends the worker; its caller hears that no answer will come.
      }
      context.reset();
      worker->ended();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  if (started.wait_for(limits_.start) != std::future_status::ready) {
    worker->close();  // a worker that finishes starting late finds its queue closed
    return Error(worker_did_not_start_text());
  }
  Result<void> outcome = Error(worker_did_not_start_text());
  try {
    outcome = started.get();
  } catch (const std::future_error&) {
  }
  if (!outcome) return outcome.error();
  return worker;
}

Result<void> AccessibilityWorker::send(Job job) {
  MutexLock lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!current_) {
      auto started = start_worker();
      if (!started) return started.error();
      current_ = std::move(*started);
    }
    if (current_->push(job)) return ok();
    current_.reset();  // the worker is gone: one fresh start, then give up
  }
  return Error(worker_hung_text());
}

void AccessibilityWorker::abandon() {
  MutexLock lock(mu_);
  if (!current_) return;
  current_->close();
  if (current_->still_alive()) abandoned_.push_back(current_);
  current_.reset();
}

}  // namespace qv::computer_use
