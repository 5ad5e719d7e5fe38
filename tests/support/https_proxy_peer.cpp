/*
 * Runs a small TLS proxy as coroutines on one `io_context` thread. The accept loop spawns one
 * coroutine per connection, which does the handshake, reads one request head, records the CONNECT
 * and then either refuses it or pumps bytes both ways to the relay port. The list of CONNECTs is
 * shared with the test's threads and guarded by `mu`; the settings are written before the thread
 * starts and only read afterwards.
 */
#include "tests/support/https_proxy_peer.h"

#include <array>
#include <cctype>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each operation return its error code in a tuple instead of throwing, so a dropped
// connection ends its coroutine by a plain return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sizes the string by the upper bound first, then cuts it to the count `encode` returns. "a:b"
// becomes "YTpi".
std::string base64(const std::string& text) {
  std::string out(boost::beast::detail::base64::encoded_size(text.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

// Starts at the first line end, which skips the request line. Names are compared in lower case, so
// `lower_name` must already be lower case. The first match wins; only leading spaces are stripped
// from its value.
std::optional<std::string> header(const std::string& head, const std::string& lower_name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lower_name) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    at = end;
  }
  return std::nullopt;
}

// Closes the sending half only, so bytes can still arrive from the other side.
void end_writing(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
// For TLS the half-close is made on the TCP socket beneath the stream.
void end_writing(TlsStream& s) { end_writing(s.next_layer()); }

// Copies until a read or write fails, the end of input included, then passes that end on to `to`.
// It does not throw on such errors, so one direction ending leaves the other running.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    auto [ec2, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
    if (ec2) break;
  }
  end_writing(to);
}

}  // namespace

struct HttpsProxyPeer::Impl {
  // Declared first because the acceptor is built on it and must be destroyed before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::string expected;  // the Proxy-Authorization that signs in
  int relay_port = 0;
  mutable std::mutex mu;
  std::vector<Connect> seen;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // The coroutine holds the stream by shared pointer, so it lives exactly as long as its
      // connection is served.
      asio::co_spawn(io, serve(std::make_shared<TlsStream>(std::move(sock), tls)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<TlsStream> s) {
    auto [handshake] = co_await s->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake) co_return;
    std::string buf;
    // `n` counts the head with its blank line, but the read may have taken more; what stays in
    // `buf` already belongs to the tunnel.
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), "\r\n\r\n", use_tuple);
    if (ec) co_return;
    const std::string head = buf.substr(0, n);
    buf.erase(0, n);
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' '), last = line.rfind(' ');
    if (first == std::string::npos || line.substr(0, first) != "CONNECT") {
      // The temporary string lives until the whole `co_await` expression is done, so the buffer
      // stays valid during the write.
      co_await asio::async_write(*s, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")), use_tuple);
      co_return;
    }
    // The target lies between the first and last space: in "CONNECT a.test:443 HTTP/1.1" they are
    // at 7 and 18, giving 10 characters, "a.test:443".
    Connect c{line.substr(first + 1, last - first - 1), header(head, "proxy-authorization")};
    // Compared before `c` is moved away. A missing header is an empty optional, which equals no
    // string, so it is refused too.
    const bool signed_in = c.authorization == expected;
    {
      // Recorded before any answer goes out, so a client that has its 200 or 407 already finds its
      // CONNECT in `connects()`.
      std::lock_guard lock(mu);
      seen.push_back(std::move(c));
    }
    if (!signed_in) {
      const std::string refused =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"peer\"\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      co_await asio::async_write(*s, asio::buffer(refused), use_tuple);
      co_return;
    }
    tcp::socket upstream(io);
    auto [connect] = co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay_port)), use_tuple);
    // With no relay to reach, the connection closes without an answer; 200 is sent only once the
    // upstream is connected.
    if (connect) co_return;
    co_await asio::async_write(*s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), use_tuple);
    // Early tunnel bytes must go ahead of the pump, or they would be lost.
    if (!buf.empty()) co_await asio::async_write(upstream, asio::buffer(buf), use_tuple);
    // Waits for both directions to end; `upstream` and the stream must outlive both.
    co_await (pump(*s, upstream) && pump(upstream, *s));
  }
};

HttpsProxyPeer::HttpsProxyPeer(std::string cert_pem, std::string key_pem, std::string user, std::string password,
                               int relay_port)
    : impl_(std::make_shared<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  impl_->expected = "Basic " + base64(user + ":" + password);
  impl_->relay_port = relay_port;
  // Port 0 lets the system pick a free port, which `port()` reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, since `run()` returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The thread uses a raw pointer to `Impl`, so it has to be joined before `impl_` is released.
HttpsProxyPeer::~HttpsProxyPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

int HttpsProxyPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<HttpsProxyPeer::Connect> HttpsProxyPeer::connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace qv::test
