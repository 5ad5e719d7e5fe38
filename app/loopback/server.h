#pragma once
// A small HTTP/1.1 server for loopback addresses only (127.0.0.1 or ::1), with a route
// table of method and path prefix, size limits, per-request timeouts, a WebSocket upgrade
// hook and a graceful stop. A malformed request gets a 4xx answer and its connection is
// closed; the server goes on serving the others.
//
// Paths are routed as sent, without percent-decoding; handlers that map paths to files
// check them themselves.
//
// A route may check each request head before anything else happens (a token, an origin):
// a refused head gets the check's answer before any body is read. Until a route has
// admitted one of its requests (its check passed, or it has none), a connection is pending:
// each of its heads must arrive within `head_timeout`, and only `max_pending` pending
// connections are kept, a new one pushing out the oldest, so sockets held open without a
// request never keep admitted peers out. Admitted connections are capped at
// `max_connections`; past it a request gets 503.
//
// Thread safety: `start`, `port` and `stop` may be called from any thread; `stop` must not
// be called from inside a handler (it waits for the handlers to finish). Handlers run on a
// strand of their connection, so several connections run in parallel (or, with `one_thread`,
// on the executor's one thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <boost/asio/any_io_executor.hpp>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::loopback {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Incoming {
  Request request;
  std::string path;   // the target up to '?'
  std::string query;  // after '?', without it; empty when none
  tcp::endpoint peer;
};

using Handler = std::function<Task<Response>(Incoming&)>;

// Looks at a request head before its body is read: nullopt admits it, a response refuses it
// (sent as it stands; the connection is then closed).
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

// Takes over the connection of a WebSocket upgrade request. It answers the upgrade itself
// (accept, or an HTTP refusal) and runs until the connection ends; the server closes the
// socket afterwards, and also closes it when the server stops.
using UpgradeHandler = std::function<Task<void>(Incoming&, beast::tcp_stream&)>;

class Router {
 public:
  // `prefix` matches the path itself and the paths below it ("/ipc" matches "/ipc" and
  // "/ipc/x", never "/ipcx"); the longest matching prefix wins. `body_limit` 0 keeps the
  // server's limit.
  void add(http::verb method, std::string prefix, Handler handler, std::size_t body_limit = 0, HeadCheck admit = {});
  // Any method.
  void any(std::string prefix, Handler handler, std::size_t body_limit = 0, HeadCheck admit = {});
  // WebSocket upgrades (GET with the upgrade headers) under `prefix`; other requests there
  // get 426 before `admit` sees them.
  void upgrade(std::string prefix, UpgradeHandler handler, HeadCheck admit = {});

  struct Route {
    std::optional<http::verb> method;  // nullopt: any
    std::string prefix;
    Handler handler;
    UpgradeHandler upgrade;
    std::size_t body_limit = 0;
    HeadCheck admit;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // a loopback address: "127.0.0.1" or "::1"
  std::uint16_t port = 0;              // 0: any free port
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::milliseconds request_timeout{30'000};  // to receive one request, or to send one answer
  std::chrono::milliseconds idle_timeout{60'000};     // between requests on a kept-alive connection
  std::chrono::milliseconds stop_grace{2'000};        // for requests in progress when stop() is called
  std::chrono::milliseconds head_timeout{5'000};      // for each request head of a pending connection
  std::size_t max_connections = 512;                  // admitted connections
  std::size_t max_pending = 128;                      // connections no route has admitted yet
  std::string name = "loopback";  // for log lines
  // The executor runs its handlers on one thread only, which already keeps each
  // connection's handlers apart: connections then go without a strand of their own.
  bool one_thread = false;
};

class Server {
 public:
  // Binds and starts accepting on `executor`. Fails with a sentence when the address is not
  // a loopback address or cannot be bound (the port is taken, ...).
  static Result<std::unique_ptr<Server>> start(asio::any_io_executor executor, Router router,
                                              ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;

  // Stops accepting, closes idle and upgraded connections at once, lets requests in
  // progress finish within the grace period, then closes the rest. Returns when every
  // connection is gone. Calling it again does nothing.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A response to `request` with the request's HTTP version and keep-alive wish.
Response make_response(const Request& request, http::status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");

}  // namespace qv::loopback
