#pragma once
// The client side of the hook relay: one Unix stream connection per exchange to the socket
// `$XDG_RUNTIME_DIR/quonvelli-{uid}/relay.sock` that the desktop program serves, where the
// folder falls back to `{local}/run` when $XDG_RUNTIME_DIR is unset or relative. Both
// programs name it with the same `platform::relay_socket_path`, so they never disagree.
// A connection is used only when the server's uid (SO_PEERCRED) is this process's effective
// uid. Connect, write one request line, maybe read one reply line, close.
//
// Each worker runs on a thread of its own, owns its socket, and hands exactly one message to
// its caller through a `ReplyChannel`; the caller waits on the channel with a deadline and
// never joins the worker.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::hook {

// The socket path, or nothing when it does not fit a socket address.
std::optional<std::string> relay_socket_path();

// A connected socket to a relay of this user, or -1: no socket or no listener at once, a
// listener whose queue stays full for 700 ms, or one of another uid.
int connect_relay();

// One message from a worker thread to the thread that waits for it; it wakes the waiter at
// once, so a reply is handed on without waiting out a slice.
template <class T>
class OneShot {
 public:
  void send(T message) {
    {
      std::lock_guard lock(mutex_);
      message_ = std::move(message);
    }
    sent_.notify_all();
  }
  // The message once sent within `limit`, or nothing.
  std::optional<T> receive_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!sent_.wait_for(lock, limit, [this] { return message_.has_value(); })) return std::nullopt;
    return std::move(message_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  std::optional<T> message_;
};
using ReplyChannel = OneShot<std::string>;

inline constexpr std::size_t kHookReplyChunk = 1024;
inline constexpr std::size_t kHookReplyLimit = 16384;
inline constexpr std::size_t kMcpReplyChunk = 8192;
inline constexpr std::size_t kMcpReplyLimit = 4194304;

// Hook mode: sends the trimmed reply, or "" for no reply (not connected, write failed, no
// reply read, or only white space read).
void pipe_request_worker(std::string request, bool read_reply, std::shared_ptr<ReplyChannel> channel);
// The status line: connects, writes, closes; nothing is read or reported.
void pipe_send_only(std::string request);

// The MCP bridge: the reply text or one of these errors.
struct McpRelayOutcome {
  bool ok = false;
  std::string text;  // the trimmed reply, or the error sentence
};
void mcp_pipe_request_worker(std::string request, std::shared_ptr<OneShot<McpRelayOutcome>> channel);

// Each starts the worker on a detached thread and hands back the channel it answers on.
std::shared_ptr<ReplyChannel> start_hook_exchange(std::string request, bool read_reply);
std::shared_ptr<OneShot<McpRelayOutcome>> start_mcp_exchange(std::string request);

}  // namespace qv::hook
