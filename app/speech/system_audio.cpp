#include "app/speech/system_audio.h"

namespace qv::speech {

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
      outcome->reset();
    }
  });
  slot_ = std::move(capture);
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
