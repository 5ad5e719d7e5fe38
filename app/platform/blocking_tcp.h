#pragma once
// Blocking TCP on the loopback interface for servers that run on their own OS threads: a
// listener on 127.0.0.1 and connections with read and write time-outs. Failures carry a kind
// name ("TimedOut", "ConnectionReset", "BrokenPipe", "Interrupted", "Other"...) beside the
// system's text, so callers can log the kind without the message.
//
// Thread safety: one object per thread at a time, except `BlockingTcpListener::close`, which
// may be called from another thread to end a blocked `accept`.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/fd.h"

namespace qv::platform {

struct SocketError {
  std::string kind;     // the system error's class, as a name
  std::string message;  // the system's text
};

// Bytes moved, or why not. `error` empty and `bytes` 0 on a read: the peer ended the stream.
struct SocketIo {
  std::size_t bytes = 0;
  std::optional<SocketError> error;
};

class BlockingTcpStream {
 public:
  BlockingTcpStream() = default;
  explicit BlockingTcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  bool valid() const { return fd_.valid(); }
  // False when either cannot be set.
  bool set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // One read of at most `size` bytes; a read that ran into the time-out fails as "TimedOut".
  SocketIo read_some(char* data, std::size_t size);
  // All of `bytes`, or the first failure.
  std::optional<SocketError> write_all(std::string_view bytes);
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class BlockingTcpListener {
 public:
  // A listener on 127.0.0.1 at a port the system picks, or the system's text.
  static std::optional<BlockingTcpListener> bind_loopback(std::string& error);
  // The bound address as "127.0.0.1:{port}", or the system's text as the error.
  std::optional<std::string> local_address(std::string& error) const;
  // Waits for the next connection.
  std::optional<BlockingTcpStream> accept(SocketError& error);
  // Stops listening: a blocked accept fails and new connections are refused. The
  // descriptor is closed with the object.
  void close();

 private:
  explicit BlockingTcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The kind name of an errno value.
std::string socket_error_kind(int err);

}  // namespace qv::platform
