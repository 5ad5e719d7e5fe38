#pragma once
// A blocking TCP client to a loopback port, for tests that speak raw bytes to a server:
// connects at construction, writes, half-closes, and reads until the server closes.
// Every read gives up after 10 seconds without a byte. Given another IPv4 address of this
// machine, it connects there, so the server sees a caller that is not a loopback one; given
// a loopback address `from` (127.0.0.2, ...), it connects from there, so the server sees
// another loopback caller.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::test {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, const std::string& ipv4 = "127.0.0.1", const std::string& from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!from.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    connected_ = ::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) == 1 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-closes: the server reads the end of the stream, the answer can still come.
  void finish_writing() { ::shutdown(fd_, SHUT_WR); }
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace qv::test
