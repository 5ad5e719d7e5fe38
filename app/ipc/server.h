#pragma once
// The IPC of the pages: a loopback WebSocket at /ipc per window, authorised by the window's
// token, carrying commands and events; and custom-scheme content under /scheme/<name>/,
// authorised by the scheme token. The wire is described in README.md ("IPC wire").
//
// The server's one IPC thread reads and writes every connection and delivers their
// invocations: synchronous commands run on it one at a time, in arrival order, as their
// requests are read; asynchronous and blocking ones are started from there on the runtime,
// and so are the scheme handlers. A request of `read_aside_from` bytes or more is read on
// the runtime's blocking pool instead, its synchronous command run there too, while its
// connection waits and every other connection is served. A connection whose page does not read its answers stops
// being read while its pending answers reach the bound (backpressure), and gives back what
// it held when it closes. A connection whose page stops reading its events is closed once
// what waits to be written to it stays past the queue's bounds.
//
// Thread safety: `emit_all`/`emit_to` may be called from any thread; `stop` from any thread
// except a handler's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/ipc/scheme.h"
#include "app/ipc/state.h"
#include "app/ipc/window_labels.h"

namespace qv::ipc {

// Largest WebSocket message a page may send (one command carries 50 MiB in base64).
inline constexpr std::size_t kMaxFrameBytes = 96u * 1024 * 1024;

// A request this large is read away from the IPC thread (see above).
inline constexpr std::size_t kReadAsideFrom = 256u * 1024;

// A connection is not read while this many of its requests are pending (read, and their
// answer not yet written), or while they hold this many bytes (a request until it is
// answered, then its answer until it is written).
inline constexpr std::size_t kMaxPendingAnswers = 1024;
inline constexpr std::size_t kMaxPendingBytes = 32u * 1024 * 1024;

// A window's outgoing queue (events and answers not yet written) past `kQueueSoftBytes` for
// `kQueueGrace`, or past `kQueueHardBytes` at any moment, closes that window's connection:
// a page that stopped reading must not keep the program's memory growing.
inline constexpr std::size_t kQueueSoftBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kQueueHardBytes = 256u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kQueueGrace{5000};

// Answers a page's call of one of the shell's own operations (names that begin with
// "plugin:"), given the calling window as the connection's token decided it. Served by the
// shell; called on the IPC thread, several connections at once.
class ShellOperations {
 public:
  virtual ~ShellOperations() = default;
  virtual Answer answer(std::string_view window, std::string_view operation, const Body& body) const = 0;
};

struct IpcOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::vector<std::string> windows = window_labels();
  std::size_t max_frame_bytes = kMaxFrameBytes;
  std::size_t max_pending_answers = kMaxPendingAnswers;
  std::size_t max_pending_bytes = kMaxPendingBytes;
  std::size_t max_scheme_body_bytes = 16u * 1024 * 1024;
  std::size_t queue_soft_bytes = kQueueSoftBytes;
  std::size_t queue_hard_bytes = kQueueHardBytes;
  std::chrono::milliseconds queue_grace = kQueueGrace;
  // Requests this large take long enough to read to hold every other window's commands.
  std::size_t read_aside_from = kReadAsideFrom;
  // The clock of the queue's grace period (read on the IPC thread as messages are
  // queued); tests step it. It outlives the server.
  const TimeSource* time = &system_time();
  // Once the traffic (commands answered, events sent) pauses this long, the memory the
  // allocator kept from it goes back to the system and the code it ran is let go: a chat
  // turn's buffers and code would otherwise stay resident while the program rests. Checked
  // when the pause ends, never per message.
  std::chrono::milliseconds return_memory_after_pause{2000};
  // The shell's own operations; calls of theirs never reach the program's commands. It
  // outlives the server. Null: those names are looked up as commands.
  const ShellOperations* shell_operations = nullptr;
};

class IpcServer : public EventSink {
 public:
  // Binds 127.0.0.1 and serves. `commands`, `state` and `runtime` must outlive the server.
  static Result<std::unique_ptr<IpcServer>> start(AsyncRuntime& runtime, const CommandRegistry& commands,
                                                  StateRegistry& state, IpcOptions options = {},
                                                  SchemeRegistry schemes = {});
  ~IpcServer() override;

  std::uint16_t port() const;
  // The window's token (64 hex characters, new at every start), or nullopt for no such window.
  std::optional<std::string> token(std::string_view label) const;
  const std::string& scheme_token() const;
  // {"port":N,"pid":P,"windows":{label: token, ...},"schemeToken":"..."}
  OrderedJson shell_info() const;
  // Open WebSocket connections, for every window together.
  std::size_t connection_count() const;

  void emit_all(std::string_view event, const OrderedJson& payload) override;
  void emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) override;

  // Closes every connection and stops serving. Answers still pending are dropped.
  void stop();

  struct Impl;

 private:
  explicit IpcServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The port `QUONVELLI_SHELL_PORT` names: unset, empty or 0 give 0 (any free port).
Result<std::uint16_t> shell_port_from_env();

// `shell.json` in the local folder.
std::filesystem::path shell_json_path();

// Writes `info` to `path`, mode 0600, replacing the old file atomically.
Result<void> write_shell_json(const std::filesystem::path& path, const OrderedJson& info);

}  // namespace qv::ipc
