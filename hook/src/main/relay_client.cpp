/*
 * Carries one request per connection to the desktop program over a Unix socket. The start
 * functions put a worker on a detached thread and return the channel it shares with the caller.
 * The worker connects through connect_relay, writes the request, reads a reply if one is wanted,
 * closes the socket and only then sends its single message. Failures travel as an empty string for
 * hooks and as an error sentence for MCP.
 */
#include "hook/src/main/relay_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "app/platform/relay_place.h"
#include "hook/src/main/deadlines.h"
#include "hook/src/main/text.h"

namespace qv::hook {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until a line feed, the end of the data or a read error, or past `limit` bytes.
std::string read_reply(int fd, std::size_t chunk, std::size_t limit) {
  std::string buffer;
  for (;;) {
    const std::size_t old = buffer.size();
    buffer.resize(old + chunk);
    const ssize_t n = ::recv(fd, buffer.data() + old, chunk, 0);
    if (n < 0 && errno == EINTR) {
      buffer.resize(old);
      continue;
    }
    buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) break;
    // The size is tested after a whole chunk, so the buffer may pass the limit by up to one chunk:
    // with 16384 and chunks of 1024 it can reach 17408 bytes.
    if (buffer.find('\n') != std::string::npos || buffer.size() > limit) break;
  }
  return buffer;
}

bool served_by_this_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

}  // namespace

std::optional<std::string> relay_socket_path() {
  std::string path = platform::relay_socket_path().string();
  // A path as long as sun_path is refused too, which keeps room for the closing zero byte that the
  // zeroed address supplies.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

int connect_relay() {
  const auto path = relay_socket_path();
  if (!path) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->data(), path->size());
  const auto busy_deadline = std::chrono::steady_clock::now() + kBusyDeadline;
  for (;;) {
    // Non-blocking, so a listener whose queue is full answers EAGAIN instead of holding us.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return -1;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Blocking mode is restored because write_all and read_reply take EAGAIN for the end of the
      // connection.
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
      // This check has to come before the socket is handed out, since callers write their request
      // to it at once.
      if (!served_by_this_user(fd.get())) return -1;
      return fd.release();
    }
    if (errno == EINTR) continue;
    // Only a full queue is retried, each time on a new socket; a missing socket file or a refused
    // connection fails immediately.
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= busy_deadline) return -1;
    std::this_thread::sleep_for(kBusyRetry);
  }
}

void pipe_request_worker(std::string request, bool read_reply_flag, std::shared_ptr<ReplyChannel> channel) {
  std::string reply;
  // Without read_reply_flag the message stays empty and merely tells the waiting caller that the
  // sending is over.
  if (Fd fd(connect_relay()); fd.get() >= 0 && write_all(fd.get(), request) && read_reply_flag)
    reply = trimmed_text(read_reply(fd.get(), kHookReplyChunk, kHookReplyLimit));
  channel->send(std::move(reply));
}

void pipe_send_only(std::string request) {
  if (Fd fd(connect_relay()); fd.get() >= 0) write_all(fd.get(), request);
}

void mcp_pipe_request_worker(std::string request, std::shared_ptr<OneShot<McpRelayOutcome>> channel) {
  McpRelayOutcome outcome;
  Fd fd(connect_relay());
  if (fd.get() < 0) {
    outcome.text = "Quonvelli is not running.";
  } else if (!write_all(fd.get(), request)) {
    outcome.text = "Quonvelli closed the connection.";
  } else {
    outcome.text = trimmed_text(read_reply(fd.get(), kMcpReplyChunk, kMcpReplyLimit));
    outcome.ok = !outcome.text.empty();
    if (!outcome.ok) outcome.text = "Quonvelli closed the connection.";
  }
  if (fd.get() >= 0) ::close(fd.release());
  channel->send(std::move(outcome));
}

std::shared_ptr<ReplyChannel> start_hook_exchange(std::string request, bool read_reply_flag) {
  auto channel = std::make_shared<ReplyChannel>();
  // The thread holds its own reference to the channel, so a caller that gave up waiting leaves the
  // worker a valid place to send to.
  std::thread(pipe_request_worker, std::move(request), read_reply_flag, channel).detach();
  return channel;
}

std::shared_ptr<OneShot<McpRelayOutcome>> start_mcp_exchange(std::string request) {
  auto channel = std::make_shared<OneShot<McpRelayOutcome>>();
  std::thread(mcp_pipe_request_worker, std::move(request), channel).detach();
  return channel;
}

}  // namespace qv::hook
