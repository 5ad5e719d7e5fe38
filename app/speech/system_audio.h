#pragma once
// The one system-audio capture: its session id, its stop flag and its worker thread, in one
// slot behind a lock, kept by the managed `SystemAudioCapture`. The capture engine puts a
// capture in; `system_audio_stop` ends the running one of a given session,
// `system_audio_reset` ends whatever runs.
//
// Thread safety: every member may be called from any thread. The slot's lock is held while
// a stopped worker is joined, so a start never races a stop.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::speech {

// The worker's body: capture until `stop` is set, then give back what was captured.
using CaptureWork = std::function<Result<Json>(const std::atomic<bool>& stop)>;
// A worker that first reports whether it started (once), then captures until `stop` is set
// and gives back how the capture ended.
using StartupReport = std::function<void(Result<void>)>;
using ReportingWork = std::function<Result<Json>(const std::atomic<bool>& stop, const StartupReport& report)>;

// Where each captured chunk is also recorded (the meeting's system-audio track): given the
// capture's session id and the 16 kHz samples. Managed state; without one nothing is recorded.
// A capture keeps its own copy of `record`, so it may outlive the managed object.
using MeetingAudioRecord = std::function<void(std::string_view session_id, std::span<const float> samples)>;
struct MeetingAudioTap {
  MeetingAudioRecord record;
};

class SystemAudioCapture {
 public:
  SystemAudioCapture() = default;
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;
  // Ends a capture still running, as a reset does.
  ~SystemAudioCapture();

  // Starts `work` on its own thread as the running capture of `session_id`. A capture that
  // already runs is stopped first (as a reset does).
  void start(std::string session_id, CaptureWork work);

  // Starts `work` as the capture of `session_id` and waits for its startup report. A capture
  // of the same session (byte for byte) whose worker is still alive is left untouched and the
  // start succeeds; any other is stopped first and its result dropped. A failed report, or a
  // worker that ends without one, is this start's failure (the worker is joined first).
  Result<void> begin(std::string session_id, ReportingWork work);

  // Whether a capture runs now, and its session id.
  std::optional<std::string> running_session() const;

  // Takes the running capture out of the slot, sets its stop flag, waits for its worker and
  // drops its result. Nothing when none runs.
  void reset();

  // Ends the running capture when it belongs to `session_id` (byte for byte) and gives back
  // what its worker returned, or "System-audio worker panicked during capture" when it ended
  // by an exception. None when no capture of that session runs.
  std::optional<Result<Json>> stop(std::string_view session_id);

 private:
  struct Capture {
    std::string session_id;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread worker;
    std::shared_ptr<std::optional<Result<Json>>> outcome;  // empty after an exception
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  static std::optional<Result<Json>> end(Capture& capture);

  mutable qv::Mutex mu_;
  std::optional<Capture> slot_ GUARDED_BY(mu_);  // SYSTEM_AUDIO_CAPTURE
};

}  // namespace qv::speech
