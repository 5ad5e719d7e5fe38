#pragma once
// One DevTools connection to a bot browser over the pipe pair Chromium opens with
// --remote-debugging-pipe: messages are JSON texts ended by a NUL byte, descriptor 3 carries
// them to the browser and descriptor 4 back. No port is opened, so nothing else on this
// computer can reach the browser's DevTools.
//
// Thread safety: every member may be called from any thread. Writes are queued under one
// async lock, each bounded by its command's limit (a write left unfinished closes the pipe);
// the pending calls and the event handler sit behind their own lock, never held across an
// await.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "app/async/async_mutex.h"
#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/platform/fd.h"

namespace qv::bots {

class DevToolsPipe : public std::enable_shared_from_this<DevToolsPipe> {
 public:
  // An event: its method, its params and the target session it came from (empty: the browser).
  using EventHandler = std::function<void(const std::string& method, const OrderedJson& params,
                                          const std::string& session)>;

  // Takes the parent ends of the browser's two pipes; `start` must be called once.
  DevToolsPipe(asio::any_io_executor executor, platform::UniqueFd to_browser, platform::UniqueFd from_browser);
  ~DevToolsPipe();

  // Starts reading. Events go to `on_event`, on the reader's strand.
  void start(EventHandler on_event);

  // The failure of a command the browser did not take within its limit; the pipe is closed
  // with it.
  static constexpr std::string_view kStoppedReading = "The browser stopped taking commands.";

  // One command; its `result` object, or its error message, or `reason` once closed. The
  // write and the answer together get `timeout`.
  Task<Result<OrderedJson>> call(std::string method, OrderedJson params, std::string session,
                                 std::chrono::milliseconds timeout);
  // Sends a command without waiting for its answer (the answers of the request hold); its
  // write gets `timeout`.
  Task<void> send(std::string method, OrderedJson params, std::string session, std::chrono::milliseconds timeout);

  // Ends every waiting call with `reason`; later calls fail with it at once.
  void close(std::string reason);
  bool live() const;
  std::string closed_reason() const;

 private:
  struct Pending {
    StopSignal done;
    std::optional<Result<OrderedJson>> answer;
  };
  Task<void> read_loop(std::shared_ptr<DevToolsPipe> self);
  void dispatch(std::string_view text);
  Task<Result<void>> write(std::string text, std::chrono::milliseconds limit);

  asio::any_io_executor executor_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor in_;
  AsyncMutex write_mu_;
  mutable qv::Mutex mu_;
  long long next_id_ GUARDED_BY(mu_) = 1;
  std::map<long long, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::optional<std::string> closed_ GUARDED_BY(mu_);
  EventHandler on_event_;
};

}  // namespace qv::bots
