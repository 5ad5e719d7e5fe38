/*
 * Serves scripted HTTP/1.1 replies over plain TCP or TLS on a loopback port, down to stalls,
 * dropped connections and proxy tunnels. A `RawReply` is a list of steps; for each parsed request
 * the handler returns one, and `play` carries it out while `peer_closed` watches for the client
 * leaving. The accept loop and all connections are coroutines on one thread, so connection code
 * needs no locking among itself, but a handler that blocks holds up the whole server. The request
 * list and the close count are shared with test threads under `mu`, with `cv` waking those that
 * wait.
 */
#include "tests/support/raw_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation return its error code as a value instead of throwing, so an ordinary
// disconnect is a plain `if (ec)`.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Changes ASCII letters only, independent of the locale; header names need no more.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Expects the head with its closing blank line. The target lies between the first and the last
// space, so "GET /a b HTTP/1.1" gives "/a b"; a request line with fewer than two spaces is
// refused.
std::optional<RawRequest> parse_head(std::string_view head) {
  RawRequest r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    auto colon = h.find(':');
    // A line without a colon is skipped rather than failing the request.
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
  }
  return r;
}

}  // namespace

// Ignores case in the name; of repeated headers the first is returned.
std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Writes just the headers given: one without Content-Length or Transfer-Encoding leaves the client
// to find the body's end by the connection closing.
std::string raw_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

RawReply RawReply::text(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  RawReply r;
  r.send(raw_head(status, headers) + body);
  return r;
}

// The pause comes before each chunk, so the client gets the head alone first. A chunk of 26 bytes
// is framed as "1a", its bytes and a line end; an empty one would read as the terminator and end
// the body early.
RawReply RawReply::chunked(std::vector<std::string> chunks, std::chrono::milliseconds pause,
                           std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Transfer-Encoding", "chunked");
  RawReply r;
  r.send(raw_head(200, headers));
  for (auto& c : chunks) {
    if (pause.count() > 0) r.pause(pause);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    r.send(size + c + "\r\n");
  }
  r.send("0\r\n\r\n");
  return r;
}

RawReply RawReply::redirect(int status, std::string location) {
  return text(status, "moved", {{"Location", std::move(location)}});
}

// Answers a CONNECT request: after the blank line the connection carries raw bytes to and from
// `port` on 127.0.0.1.
RawReply RawReply::tunnel(int port) {
  RawReply r;
  r.send("HTTP/1.1 200 Connection established\r\n\r\n");
  r.steps.push_back(RawStep{RawStep::Kind::tunnel, {}, {}, port});
  return r;
}

RawReply& RawReply::send(std::string bytes) {
  steps.push_back(RawStep{RawStep::Kind::send, std::move(bytes)});
  return *this;
}
RawReply& RawReply::pause(std::chrono::milliseconds d) {
  steps.push_back(RawStep{RawStep::Kind::pause, {}, d});
  return *this;
}
RawReply& RawReply::stall() {
  steps.push_back(RawStep{RawStep::Kind::stall});
  return *this;
}
RawReply& RawReply::drop() {
  steps.push_back(RawStep{RawStep::Kind::drop});
  return *this;
}
// `f` runs on the server's thread once the steps before it are done, so it must not wait for
// something that thread has to do.
RawReply& RawReply::then(std::function<void()> f) {
  steps.push_back(RawStep{RawStep::Kind::reached, {}, {}, 0, std::move(f)});
  return *this;
}

struct RawHttpServer::Impl : std::enable_shared_from_this<RawHttpServer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::vector<asio::ssl::context> renewed;  // earlier certificates, kept for their connections
  RawHandler handler;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RawRequest> seen;
  int closes = 0;
  std::thread thread;

  void note_request(const RawRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    cv.notify_all();
  }
  // Counts clients that left while a reply was being played. A close between two requests ends
  // `serve` at its read and is not counted.
  void note_close() {
    std::lock_guard lock(mu);
    ++closes;
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      if (tls) {
        // The stream takes its certificate from the context current at accept time, so a renewal
        // affects later connections only.
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *tls);
        asio::co_spawn(io, serve_tls(stream), asio::detached);
      } else {
        asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(s);
  }

  template <class Stream>
  static tcp::socket& raw_socket(Stream& s) {
    // Gives the TCP socket itself, beneath TLS if there is any, for peeking at it and for cutting
    // it off without a TLS goodbye.
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return s;
    else
      return s.next_layer();
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> s) {
    // Lives across requests: a read may bring in bytes beyond the head, which belong to the body
    // or to the next request.
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), "\r\n\r\n", use_tuple);
      if (ec) co_return;
      // `n` counts up to and including the blank line, although `buf` may hold more.
      auto req = parse_head(std::string_view(buf).substr(0, n));
      buf.erase(0, n);
      if (!req) co_return;
      std::size_t length = 0;
      if (auto cl = req->header("Content-Length")) length = std::stoul(*cl);
      // Part of the body may have come with the head: with a length of 10 and 4 bytes in `buf`, 6
      // more are read.
      if (buf.size() < length) {
        auto [ec2, m] = co_await asio::async_read(*s, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()), use_tuple);
        if (ec2) co_return;
      }
      req->body = buf.substr(0, length);
      buf.erase(0, length);
      // Recorded before the handler runs, so `wait_for_requests` can return before any of the
      // reply is sent.
      note_request(*req);
      RawReply reply = handler(*req);
      // Whichever finishes first cancels the other; index 0 is the reply, 1 the client's close.
      // This is how a stalled or paused reply ends when the client gives up.
      auto outcome = co_await (play(*s, reply) || peer_closed(raw_socket(*s)));
      if (outcome.index() == 1) {
        note_close();
        co_return;
      }
      // True means the reply was played to its end, and the loop reads the next request on the
      // same connection.
      if (!std::get<0>(outcome)) co_return;
    }
  }

  // Returns false when the connection must end here.
  template <class Stream>
  asio::awaitable<bool> play(Stream& s, const RawReply& reply) {
    asio::steady_timer timer(io);
    for (const auto& step : reply.steps) {
      switch (step.kind) {
        case RawStep::Kind::send: {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(step.bytes), use_tuple);
          if (ec) co_return false;
          break;
        }
        case RawStep::Kind::pause: {
          timer.expires_after(step.delay);
          co_await timer.async_wait(use_tuple);
          break;
        }
        case RawStep::Kind::stall: {
          // A timer that never fires: the stall lasts until the client closes or the server stops.
          timer.expires_at(asio::steady_timer::time_point::max());
          co_await timer.async_wait(use_tuple);
          co_return false;
        }
        case RawStep::Kind::drop: {
          boost::system::error_code ignored;
          // Closes beneath TLS, so a TLS client sees the stream cut off without a close
          // notification. Errors are ignored because the peer may already be gone.
          raw_socket(s).shutdown(tcp::socket::shutdown_both, ignored);
          raw_socket(s).close(ignored);
          co_return false;
        }
        case RawStep::Kind::tunnel: {
          // Tunnels exist on plain connections only; over TLS the step just ends the connection.
          if constexpr (std::is_same_v<Stream, tcp::socket>) co_await relay(s, step.tunnel_port);
          co_return false;
        }
        case RawStep::Kind::reached: {
          if (step.on_reached) step.on_reached();
          break;
        }
      }
    }
    co_return true;
  }

  // Finishes when the client has closed its side (a peek reads end of stream).
  asio::awaitable<bool> peer_closed(tcp::socket& sock) {
    asio::steady_timer timer(io);
    for (;;) {
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return true;
      char c;
      // The peek leaves the byte in place for the next real read, and MSG_DONTWAIT keeps the call
      // from blocking the server's one thread.
      ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return true;
      // Unread bytes, such as a pipelined request, make the wait above return at once each time;
      // the delay keeps this loop from spinning.
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(use_tuple);
    }
  }

  asio::awaitable<void> relay(tcp::socket& client, int port) {
    tcp::socket upstream(io);
    auto [ec] = co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                              static_cast<unsigned short>(port)),
                                                use_tuple);
    if (ec) co_return;
    // The end of either direction ends the tunnel and cancels the other, so a half-closed
    // connection is not kept open.
    co_await (pump(client, upstream) || pump(upstream, client));
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      // Writes all `n` bytes before reading again, which keeps their order and limits what is held
      // to one buffer.
      auto [ec2, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
      if (ec2) co_return;
    }
  }
};

RawHttpServer::RawHttpServer(RawHandler handler, std::optional<RawTls> tls) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel choose a free one. The socket is listening before the constructor
  // returns, so `port()` is valid and clients can connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // Started last, when the handler, the TLS context and the acceptor are in place. The pending
  // accept keeps `run` from returning for lack of work.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RawHttpServer::~RawHttpServer() {
  // Stopping abandons connections where they are, stalled ones included; the join then waits just
  // for a handler or callback still running.
  impl_->io.stop();
  impl_->thread.join();
}

// Requires a server built with TLS, since it replaces the existing context. It must not be called
// from a handler: it waits for the server's thread, which would then be waiting for itself.
void RawHttpServer::renew_certificate(const RawTls& tls) {
  asio::ssl::context next(asio::ssl::context::tls_server);
  next.use_certificate_chain(asio::buffer(tls.cert_pem));
  next.use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  std::promise<void> done;
  // Posting the swap puts it between the accept loop's steps, so no connection meets a
  // half-replaced context. The references to `next` and `done` stay valid because this function
  // waits below.
  asio::post(impl_->io, [impl = impl_.get(), &next, &done] {
    impl->renewed.push_back(std::move(*impl->tls));
    impl->tls.emplace(std::move(next));
    done.set_value();
  });
  done.get_future().wait();
}

int RawHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RawHttpServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

int RawHttpServer::peer_closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

bool RawHttpServer::wait_for_peer_closes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The count runs from the server's start, so a call made after the nth close returns true
  // immediately.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closes >= n; });
}

bool RawHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

}  // namespace qv::test
