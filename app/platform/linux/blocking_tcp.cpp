/*
 * Wraps blocking IPv4 sockets as a loopback listener and the streams it accepts. The kernel picks
 * the listening port, so a caller binds first, then asks for the local address to learn where
 * clients should connect. Failures come back as values: stream calls and accept give a kind string
 * with the system's text, while binding and the address query give the text alone.
 */
#include "app/platform/blocking_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {

namespace {

SocketError last_error() {
  // Saved first, since building the strings below may itself change errno.
  const int err = errno;
  return SocketError{socket_error_kind(err), std::strerror(err)};
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::string socket_error_kind(int err) {
  switch (err) {
    // A wait that runs into the limits from set_timeouts fails with EAGAIN, so it is reported as a
    // timeout.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, as a duplicate case label is an error.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case EPIPE:
      return "BrokenPipe";
    case EINTR:
      return "Interrupted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    default:
      return "Other";
  }
}

bool BlockingTcpStream::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const timeval r = to_timeval(read), w = to_timeval(write);
  // A zero duration means no limit, so the call may block forever. If the first option fails, the
  // second is not attempted.
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

SocketIo BlockingTcpStream::read_some(char* data, std::size_t size) {
  const ssize_t n = ::recv(fd_.get(), data, size, 0);
  // Zero bytes for a nonzero size means the peer finished sending; it is not an error. Unlike
  // write_all, an interrupted call is returned to the caller as "Interrupted".
  if (n >= 0) return SocketIo{static_cast<std::size_t>(n), std::nullopt};
  return SocketIo{0, last_error()};
}

std::optional<SocketError> BlockingTcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // No SIGPIPE: a peer that left is an error value, not the end of the program.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // send may take only part of the data, so the loop goes on with the rest. On an error, earlier
    // parts may already have been sent, and their count is not reported.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<BlockingTcpListener> BlockingTcpListener::bind_loopback(std::string& error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free one; local_address reads it back.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return BlockingTcpListener(std::move(fd));
}

std::optional<std::string> BlockingTcpListener::local_address(std::string& error) const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::optional<BlockingTcpStream> BlockingTcpListener::accept(SocketError& error) {
  for (;;) {
    // Close-on-exec is set in the same call, leaving no gap in which a process started by another
    // thread could inherit the descriptor.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return BlockingTcpStream(UniqueFd(fd));
    if (errno == EINTR) continue;
    // On Linux, close makes a blocked accept fail with EINVAL, which arrives here with the kind
    // "Other".
    error = last_error();
    return std::nullopt;
  }
}

void BlockingTcpListener::close() {
  // Only shut down: another thread may still be inside accept on this descriptor.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace qv::platform
