#include "app/loopback/server.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/async/sockets.h"
#include "app/core/log.h"
#include "app/core/mutex.h"

namespace qv::loopback {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The parser's complaints about the request itself (not a peer that went away).
bool is_parse_error(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool prefix_matches(std::string_view prefix, std::string_view path) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.size() == prefix.size() || prefix.empty()) return true;
  return prefix.back() == '/' || path[prefix.size()] == '/';
}
}  // namespace

void Router::add(http::verb method, std::string prefix, Handler handler, std::size_t body_limit, HeadCheck admit) {
  routes_.push_back(Route{method, std::move(prefix), std::move(handler), nullptr, body_limit, std::move(admit)});
}

void Router::any(std::string prefix, Handler handler, std::size_t body_limit, HeadCheck admit) {
  routes_.push_back(Route{std::nullopt, std::move(prefix), std::move(handler), nullptr, body_limit, std::move(admit)});
}

void Router::upgrade(std::string prefix, UpgradeHandler handler, HeadCheck admit) {
  routes_.push_back(Route{http::verb::get, std::move(prefix), nullptr, std::move(handler), 0, std::move(admit)});
}

Response make_response(const Request& request, http::status status, std::string body, std::string_view content_type) {
  Response res{status, request.version()};
  res.set(http::field::content_type, content_type);
  res.keep_alive(request.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

namespace {
enum class ConnState { idle, busy, upgraded };

struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  ConnState state = ConnState::idle;  // touched on the connection's strand only
  // Guarded by the server's mu.
  std::list<std::shared_ptr<Conn>>::iterator pending_at;
  bool pending = true;
  bool admitted = false;
  bool pushed_out = false;
};

// A bare response for requests that never reached a route (no request object to copy from).
Response plain(http::status status, std::string text, bool keep_alive = false) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(keep_alive);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Router r, ServerOptions o)
      : executor(ex), router(std::move(r)), options(std::move(o)), acceptor(connection_executor()) {}

  // A strand per connection, unless the executor runs on one thread.
  asio::any_io_executor connection_executor() const {
    return options.one_thread ? executor : asio::any_io_executor(asio::make_strand(executor));
  }

  asio::any_io_executor executor;
  Router router;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::uint16_t bound_port = 0;

  qv::Mutex mu;
  qv::CondVar cv;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  std::list<std::shared_ptr<Conn>> pending GUARDED_BY(mu);  // oldest first
  std::size_t admitted GUARDED_BY(mu) = 0;
  bool accepting GUARDED_BY(mu) = false;  // the accept loop runs
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;

  const Router::Route* find_route(std::string_view path, http::verb method, bool* path_known) const {
    const Router::Route* best = nullptr;
    *path_known = false;
    for (const auto& route : router.routes()) {
      if (!prefix_matches(route.prefix, path)) continue;
      if (best && best->prefix.size() > route.prefix.size()) continue;
      *path_known = true;
      if (route.method && *route.method != method) continue;
      if (!best || route.prefix.size() > best->prefix.size()) best = &route;
    }
    return best;
  }

  Task<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(connection_executor(), use_tuple);
      if (stopping.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        log_line("{}: accept failed: {}", options.name, ec.message());
        co_await sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      send_without_delay(socket);
      auto conn = std::make_shared<Conn>(std::move(socket));
      std::shared_ptr<Conn> pushed_out;
      {
        qv::MutexLock lock(mu);
        conns.emplace(conn.get(), conn);
        conn->pending_at = pending.insert(pending.end(), conn);
        if (pending.size() > std::max<std::size_t>(options.max_pending, 1)) {
          pushed_out = pending.front();
          pending.pop_front();
          pushed_out->pending = false;
          pushed_out->pushed_out = true;
        }
      }
      if (pushed_out) close_on_strand(pushed_out);
      asio::co_spawn(conn->stream.get_executor(), serve(conn), [self, conn](std::exception_ptr ep) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            log_line("{}: connection failed: {}", self->options.name, e.what());
          } catch (...) {
          }
        }
        beast::error_code ignored;
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn->stream.socket().close(ignored);
        qv::MutexLock lock(self->mu);
        if (conn->pending) self->pending.erase(conn->pending_at);
        if (conn->admitted) --self->admitted;
        self->conns.erase(conn.get());
        self->cv.notify_all();
      });
    }
    qv::MutexLock lock(mu);
    accepting = false;
    cv.notify_all();
  }

  static void close_on_strand(const std::shared_ptr<Conn>& c) {
    asio::post(c->stream.get_executor(), [c] {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.socket().close(ignored);
    });
  }

  enum class Admission { admitted, full, pushed_out };

  // Moves a connection from the pending ones to the admitted ones, once.
  Admission admit(Conn& conn) {
    qv::MutexLock lock(mu);
    if (conn.admitted) return Admission::admitted;
    if (conn.pushed_out) return Admission::pushed_out;
    if (admitted >= options.max_connections) return Admission::full;
    ++admitted;
    conn.admitted = true;
    if (conn.pending) pending.erase(conn.pending_at);
    conn.pending = false;
    return Admission::admitted;
  }

  bool is_admitted(Conn& conn) {
    qv::MutexLock lock(mu);
    return conn.admitted;
  }

  Task<void> send(Conn& conn, Response res) {
    conn.stream.expires_after(options.request_timeout);
    co_await http::async_write(conn.stream, res, use_tuple);
  }

  // Answers and ends the connection, reading off what the peer still sends for a moment so
  // that closing does not reset the connection before the answer arrives.
  Task<void> reject(Conn& conn, Response res) {
    co_await send(conn, std::move(res));
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(std::chrono::milliseconds(200));
    char scratch[4096];
    for (std::size_t total = 0; total < 1024 * 1024;) {
      auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (rec) break;
      total += n;
    }
  }

  Task<void> serve(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    beast::error_code peer_ec;
    auto peer = conn->stream.socket().remote_endpoint(peer_ec);
    bool first = true;
    for (;;) {
      conn->state = ConnState::idle;
      if (stopping.load()) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
      parser.body_limit(boost::none);  // the route decides; checked below
      if (is_admitted(*conn))
        conn->stream.expires_after(first ? options.request_timeout : options.idle_timeout);
      else
        conn->stream.expires_after(std::min(options.head_timeout, first ? options.request_timeout : options.idle_timeout));
      first = false;
      auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec == http::error::header_limit)
          co_await reject(*conn, plain(http::status::request_header_fields_too_large, "The request header is too large."));
        else if (is_parse_error(ec))
          co_await reject(*conn, plain(http::status::bad_request, "The request is malformed."));
        co_return;
      }
      conn->state = ConnState::busy;
      auto& req = parser.get();
      std::string_view target(req.target().data(), req.target().size());
      if (target.empty() || target.front() != '/') {
        co_await reject(*conn, plain(http::status::bad_request, "The request target is malformed."));
        co_return;
      }
      auto qpos = target.find('?');
      std::string path(target.substr(0, qpos));
      std::string query(qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1));
      bool path_known = false;
      const auto* route = find_route(path, req.method(), &path_known);
      if (!route) {
        auto status = path_known ? http::status::method_not_allowed : http::status::not_found;
        bool keep = req.keep_alive() && parser.is_done();
        auto res = plain(status, path_known ? "Method not allowed." : "Not found.", keep);
        if (!keep) {
          co_await reject(*conn, std::move(res));
          co_return;
        }
        co_await send(*conn, std::move(res));
        continue;
      }
      if (route->upgrade && !beast::websocket::is_upgrade(req)) {
        auto res = plain(http::status::upgrade_required, "This path takes WebSocket connections only.");
        res.set(http::field::upgrade, "websocket");
        co_await reject(*conn, std::move(res));
        co_return;
      }
      if (route->admit) {
        if (auto refusal = route->admit(req)) {
          refusal->keep_alive(false);
          refusal->prepare_payload();
          co_await reject(*conn, std::move(*refusal));
          co_return;
        }
      }
      switch (admit(*conn)) {
        case Admission::admitted: break;
        case Admission::full:
          co_await reject(*conn, plain(http::status::service_unavailable, "Too many connections."));
          co_return;
        case Admission::pushed_out: co_return;
      }
      if (route->upgrade) {
        conn->state = ConnState::upgraded;
        if (stopping.load()) co_return;
        conn->stream.expires_never();
        Incoming in{parser.release(), std::move(path), std::move(query), peer};
        co_await route->upgrade(in, conn->stream);
        co_return;
      }
      const std::size_t limit = route->body_limit ? route->body_limit : options.body_limit;
      parser.body_limit(limit);
      if (parser.content_length() && *parser.content_length() > limit) {
        co_await reject(*conn, plain(http::status::payload_too_large, "The request body is too large."));
        co_return;
      }
      if (!parser.is_done()) {
        if (beast::iequals(req[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, req.version()};
          co_await http::async_write(conn->stream, cont, use_tuple);
        }
        auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
        if (bec) {
          if (bec == http::error::body_limit)
            co_await reject(*conn, plain(http::status::payload_too_large, "The request body is too large."));
          else if (is_parse_error(bec))
            co_await reject(*conn, plain(http::status::bad_request, "The request is malformed."));
          co_return;
        }
      }
      Incoming in{parser.release(), std::move(path), std::move(query), peer};
      std::optional<Response> res;
      try {
        res.emplace(co_await route->handler(in));
      } catch (const std::exception& e) {
        log_line("{}: handler for {} failed: {}", options.name, in.path, e.what());
        res.emplace(make_response(in.request, http::status::internal_server_error, "The request failed."));
      }
      bool keep = in.request.keep_alive() && res->keep_alive() && !stopping.load();
      res->keep_alive(keep);
      res->prepare_payload();
      conn->stream.expires_after(options.request_timeout);
      auto [wec, wn] = co_await http::async_write(conn->stream, *res, use_tuple);
      if (wec || !keep) co_return;
    }
  }

  void close_connections(bool busy_too) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      qv::MutexLock lock(mu);
      for (auto& [p, c] : conns) all.push_back(c);
    }
    for (auto& c : all) {
      asio::post(c->stream.get_executor(), [c, busy_too] {
        if (c->state == ConnState::busy && !busy_too) return;
        beast::error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.socket().close(ignored);
      });
    }
  }

  template <class Pred>
  bool wait_until(std::chrono::milliseconds limit, Pred pred) {
    qv::MutexLock lock(mu);
    return cv.wait_for(mu, limit, pred);
  }

  void stop() {
    std::call_once(stop_once, [this] {
      stopping.store(true);
      std::promise<void> closed;
      asio::post(acceptor.get_executor(), [this, &closed] {
        beast::error_code ignored;
        acceptor.close(ignored);
        closed.set_value();
      });
      closed.get_future().wait_for(std::chrono::seconds(5));
      close_connections(false);
      auto drained = [this]() REQUIRES(mu) { return conns.empty() && !accepting; };
      // Idle connections are closed now; requests in progress finish within the grace period.
      // A close posted while one was busy may have landed between two requests, so repeat it.
      auto until = std::chrono::steady_clock::now() + options.stop_grace;
      while (std::chrono::steady_clock::now() < until) {
        if (wait_until(std::chrono::milliseconds(50), drained)) return;
        close_connections(false);
      }
      close_connections(true);
      if (!wait_until(std::chrono::seconds(5), drained))
        log_line("{}: connections still open after stop", options.name);
    });
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->bound_port; }
const std::string& Server::address() const { return impl_->options.address; }
void Server::stop() { impl_->stop(); }

Result<std::unique_ptr<Server>> Server::start(asio::any_io_executor executor, Router router, ServerOptions options) {
  beast::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec || !address.is_loopback())
    return fail(fmt::format("The local server can only listen on a loopback address, not \"{}\".", options.address));
  auto impl = std::make_shared<Impl>(executor, std::move(router), options);
  tcp::endpoint endpoint(address, options.port);
  auto& acc = impl->acceptor;
  auto bind_fail = [&](const beast::error_code& e) {
    return fail(fmt::format("Could not listen on {}:{}: {}.", options.address, options.port, e.message()));
  };
  ec = open_listener(acc, endpoint);
  if (ec) return bind_fail(ec);
  impl->bound_port = acc.local_endpoint(ec).port();
  {
    qv::MutexLock lock(impl->mu);  // before the accept loop can end
    impl->accepting = true;
  }
  asio::co_spawn(acc.get_executor(), impl->accept_loop(), [impl](std::exception_ptr ep) {
    if (ep) {
      log_line("{}: accept loop ended unexpectedly", impl->options.name);
      qv::MutexLock lock(impl->mu);
      impl->accepting = false;
      impl->cv.notify_all();
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace qv::loopback
