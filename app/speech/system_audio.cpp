/*
 * Runs one capture worker at a time on its own thread and hands its result to whoever ends it.
 * Caller and worker share the stop flag and the outcome through shared pointers, so the capture
 * record can move in and out of the slot while the thread runs. The outcome is read after the
 * join, which makes the worker's write visible without a lock of its own. The slot's lock is held
 * across that join, so a worker that called back into this object would deadlock.
 */
#include "app/speech/system_audio.h"

#include <pthread.h>

namespace qv::speech {

namespace {
// Linux allows a thread name 15 characters plus the terminator and refuses a longer one outright.
constexpr const char* kWorkerName = "quonvelli-syste";  // "quonvelli-system-audio" as the kernel keeps it
}  // namespace

std::optional<Result<Json>> SystemAudioCapture::end(Capture& capture) {
  capture.stop->store(true);
  if (capture.worker.joinable()) capture.worker.join();
  return std::move(*capture.outcome);
}

SystemAudioCapture::~SystemAudioCapture() { reset(); }

void SystemAudioCapture::start(std::string session_id, CaptureWork work) {
  qv::MutexLock lock(mu_);
  if (slot_) {
    end(*slot_);
    slot_.reset();
  }
  Capture capture;
  capture.session_id = std::move(session_id);
  capture.stop = std::make_shared<std::atomic<bool>>(false);
  capture.outcome = std::make_shared<std::optional<Result<Json>>>();
  capture.worker = std::thread([work = std::move(work), stop = capture.stop, outcome = capture.outcome] {
    try {
      outcome->emplace(work(*stop));
    } catch (...) {
      // An exception leaving the thread function would terminate the process; an empty outcome
      // records it instead.
      outcome->reset();
    }
  });
  pthread_setname_np(capture.worker.native_handle(), kWorkerName);
  slot_ = std::move(capture);
}

Result<void> SystemAudioCapture::begin(std::string session_id, ReportingWork work) {
  qv::MutexLock lock(mu_);
  // A worker that ended by itself stays in the slot until something takes it out, so a matching
  // session id alone does not prove a live capture.
  if (slot_ && slot_->session_id == session_id && !slot_->finished->load()) return ok();
  if (slot_) {
    end(*slot_);
    slot_.reset();
  }
  Capture capture;
  capture.session_id = std::move(session_id);
  capture.stop = std::make_shared<std::atomic<bool>>(false);
  capture.outcome = std::make_shared<std::optional<Result<Json>>>();
  auto report = std::make_shared<std::promise<Result<void>>>();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::future<Result<void>> startup = report->get_future();
  try {
    capture.worker = std::thread([work = std::move(work), stop = capture.stop, outcome = capture.outcome,
                                  finished = capture.finished, report, reported] {
      StartupReport send = [report, reported](Result<void> r) {
        // A promise throws on a second value, so the first report wins and later ones are dropped.
        if (!reported->exchange(true)) report->set_value(std::move(r));
      };
      try {
        outcome->emplace(work(*stop, send));
      } catch (...) {
        outcome->reset();
      }
      // A worker that ended without a report closes the channel: the starter reads its result.
      if (!reported->exchange(true)) report->set_value(fail(""));
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    return fail(std::string("Could not start the system-audio worker: ") + e.what());
  }
  pthread_setname_np(capture.worker.native_handle(), kWorkerName);
  // Waits with the lock held, so a stop for this session cannot get in before startup is decided.
  Result<void> started = startup.get();
  if (started) {
    slot_ = std::move(capture);
    return ok();
  }
  const bool closed = started.error().message.empty();
  // Destroying a joinable std::thread terminates the process, so the worker is joined before
  // capture leaves scope.
  auto outcome = end(capture);
  if (!closed) return started;
  // Without a report, the worker's own error is the better reason; a worker that returned success
  // or threw gets the fixed sentence below.
  if (outcome && !outcome->ok()) return fail(outcome->error().message);
  return fail("System-audio worker exited before startup completed");
}

std::optional<std::string> SystemAudioCapture::running_session() const {
  qv::MutexLock lock(mu_);
  if (!slot_) return std::nullopt;
  return slot_->session_id;
}

void SystemAudioCapture::reset() {
  qv::MutexLock lock(mu_);
  if (!slot_) return;
  Capture capture = std::move(*slot_);
  slot_.reset();
  (void)end(capture);
}

std::optional<Result<Json>> SystemAudioCapture::stop(std::string_view session_id) {
  qv::MutexLock lock(mu_);
  if (!slot_ || slot_->session_id != session_id) return std::nullopt;
  Capture capture = std::move(*slot_);
  slot_.reset();
  auto outcome = end(capture);
  if (!outcome) return Result<Json>(fail("System-audio worker panicked during capture"));
  return std::move(*outcome);
}

}  // namespace qv::speech
