// Throughput of a streamed loopback response through the HTTP client against a plain recv()
// loop reading the same response from the same kind of loopback TCP connection.
//
//   http_stream_bench [megabytes per run, default 1024] [runs, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/async/runtime.h"
#include "app/http/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every connection's request with `bytes` of body, sent in 1 MiB writes.
class BlastServer {
 public:
  // Everything the loop uses is set before the thread starts on the last line. The payload's bytes
  // are non-zero, which the readers' sums rely on.
  explicit BlastServer(std::size_t bytes) : bytes_(bytes), payload_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address leaves the port at 0, so the kernel picks a free one, and getsockname reads it
    // back for the clients.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes a blocked accept, which
  // fails and ends the loop. The join comes before the members the thread uses are destroyed.
  ~BlastServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Serves one connection at a time and closes it after a single response, so a second request
  // needs a new connection.
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the request headers, in as many pieces as arrive.
      // What the request asks for is not looked at.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_) + "\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::size_t left = bytes_;
      // A send may accept less than offered, so the remainder is counted down by its result.
      // MSG_NOSIGNAL turns a reader that has gone away into an error return, where SIGPIPE would
      // end the process.
      while (left > 0) {
        ssize_t n = ::send(c, payload_.data(), std::min(left, payload_.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::size_t bytes_;
  std::string payload_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The time includes connecting and sending the request, as it does in the client's run, so the two
// rates cover the same work.
double raw_run(int port, std::size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  std::uint64_t sum = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    // Reading one byte per piece makes the program touch the data it received, and the sum is
    // checked below so that the read has a use.
    sum += static_cast<unsigned char>(buf[0]);
  }
  ::close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The count includes the response headers, so it may exceed the body size; just a smaller one
  // means a cut stream.
  if (got < bytes || sum == 0) std::abort();
  return static_cast<double>(bytes) / secs;
}

// Here the count holds body bytes alone and must match exactly. bytes has to be above zero, since
// a run without a body leaves the sum at 0 and is treated as failed.
double client_run(qv::AsyncRuntime& rt, qv::http::HttpClient& client, int port, std::size_t bytes) {
  std::size_t got = 0;
  std::uint64_t sum = 0;
  qv::http::HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(port) + "/"};
  req.max_body_bytes = std::numeric_limits<std::size_t>::max();
  // The callback refers to locals of this function, which stay alive because the get below blocks
  // until the request has finished. It reads the first byte, so a piece must not be empty.
  req.on_body = [&](std::string_view piece) {
    got += piece.size();
    sum += static_cast<unsigned char>(piece[0]);
    return true;
  };
  auto start = Clock::now();
  auto r = qv::asio::co_spawn(rt.io(), client.send(std::move(req)), qv::asio::use_future).get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.ok() || got != bytes || sum == 0) {
    std::fprintf(stderr, "client run failed: %s\n", r.ok() ? "short body" : r.error().message.c_str());
    std::exit(1);
  }
  return static_cast<double>(bytes) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  std::size_t bytes = mb << 20;
  BlastServer server(bytes);
  qv::AsyncRuntime rt(2, 1);
  qv::http::HttpClientOptions options;
  options.proxy = qv::platform::SystemProxy{};
  // Declared after the runtime whose executor it uses, so it is destroyed before it.
  qv::http::HttpClient client(rt.executor(), options);

  double raw = 0, via = 0;
  // The two readers alternate and the best run of each is kept, which reduces the effect of a
  // passing slowdown on the ratio.
  for (int i = 0; i < runs; ++i) {
    raw = std::max(raw, raw_run(server.port(), bytes));
    via = std::max(via, client_run(rt, client, server.port(), bytes));
  }
  std::printf("http_stream: %zu MiB per run, best of %d\n", mb, runs);
  // The rates are in bytes per second, and dividing by 2^20 gives MiB per second.
  std::printf("  raw recv     %8.1f MiB/s\n", raw / (1 << 20));
  std::printf("  http client  %8.1f MiB/s\n", via / (1 << 20));
  std::printf("  ratio        %8.2f (goal >= 0.80)\n", via / raw);
  return 0;
}
