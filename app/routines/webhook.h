#pragma once
// The webhook listener: HTTP/1.1 on 127.0.0.1, port 47821 or else any free port. A POST to
// "/quon/{token}" of an enabled routine's webhook trigger queues a trigger event and asks
// the scheduler for a pass; every request gets a short plain-text answer and its connection
// is closed. Browsers (any request with an Origin header) are refused.
//
// Connections are capped (past the cap a new one is closed at once), every read has a
// 5-second time-out and every request a total deadline, so slow clients hold neither
// threads nor memory for long.
//
// Thread safety: `start` and `port` may be called from any thread. The listener runs on one
// thread of its own, which the destructor stops and joins.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/async/time_source.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/routines/ports.h"
#include "app/routines/store.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::routines {

inline constexpr std::size_t kWebhookHeadMax = 16'384;
inline constexpr std::size_t kWebhookBodyMax = 65'536;

struct WebhookServices {
  // routines.db, where the triggers and their events are; the program's store, or one of
  // these services' own.
  std::shared_ptr<const RoutinesStore> store = std::make_shared<const RoutinesStore>();
  // The event runs without waiting for the next pass; null: it waits for it.
  PassRequester* passes = nullptr;
  ipc::EventSink* events = nullptr;
  const TimeSource* time = &system_time();
  const LogSink* log = &app_log();
  std::uint16_t preferred_port = 47821;
  std::size_t max_connections = 32;
  std::chrono::milliseconds read_timeout{5'000};
  std::chrono::milliseconds request_deadline{15'000};
};

class WebhookListener {
 public:
  explicit WebhookListener(WebhookServices services);
  ~WebhookListener();
  WebhookListener(const WebhookListener&) = delete;
  WebhookListener& operator=(const WebhookListener&) = delete;

  // Binds and starts the listener unless it runs; a failed bind clears the started flag so a
  // later pass tries again. Emits "routine-changed" with {"companionId": ""} once bound.
  void start();
  bool started() const { return started_.load(); }
  std::uint16_t port() const { return port_.load(); }

 private:
  struct Impl;
  const WebhookServices services_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint16_t> port_{0};
  qv::Mutex mu_;
  std::shared_ptr<Impl> impl_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace qv::routines
