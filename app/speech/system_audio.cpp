#include "app/speech/system_audio.h"

#include <mutex>
#include <thread>

namespace qv::speech {

namespace {

struct Capture {
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread worker;
  std::shared_ptr<std::optional<Result<Json>>> outcome;  // empty after an exception
};

std::mutex& slot_lock() {
  static std::mutex mu;
  return mu;
}

std::optional<Capture>& slot() {  // SYSTEM_AUDIO_CAPTURE, guarded by slot_lock()
  static std::optional<Capture> capture;
  return capture;
}

std::optional<Result<Json>> end(Capture& capture) {
  capture.stop->store(true);
  if (capture.worker.joinable()) capture.worker.join();
  return std::move(*capture.outcome);
}

}  // namespace

void start_system_audio_capture(std::string session_id, CaptureWork work) {
  std::lock_guard lock(slot_lock());
  if (slot()) {
    end(*slot());
    slot().reset();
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
  slot() = std::move(capture);
}

std::optional<std::string> running_system_audio_session() {
  std::lock_guard lock(slot_lock());
  if (!slot()) return std::nullopt;
  return slot()->session_id;
}

void reset_system_audio_capture() {
  std::lock_guard lock(slot_lock());
  if (!slot()) return;
  Capture capture = std::move(*slot());
  slot().reset();
  (void)end(capture);
}

std::optional<Result<Json>> stop_system_audio_capture(std::string_view session_id) {
  std::lock_guard lock(slot_lock());
  if (!slot() || slot()->session_id != session_id) return std::nullopt;
  Capture capture = std::move(*slot());
  slot().reset();
  auto outcome = end(capture);
  if (!outcome) return Result<Json>(fail("System-audio worker panicked during capture"));
  return std::move(*outcome);
}

}  // namespace qv::speech
