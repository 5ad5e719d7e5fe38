#pragma once
// The inbound channel server: webhook platforms reach their connection's runner through
// one local HTTP server. A runner enters its route and receives each request on its own
// bounded queue; the server listens only while a route exists, on 127.0.0.1, or on every
// interface while a route that other machines may reach is live. Each request names its
// connection and the connection's webhook secret in the path "/hooks/{id}/{secret}...".
//
//   auto queue = state.ingress.register_route(connection_id, false);   // the runner
//   while (auto request = co_await (*queue)->next())
//     request->reply->answer(text_response(200, "ok"));
//
// Thread safety: every member may be called from any thread, except the synchronous
// `register_route`, `remove_route` and `bind`, which may wait and so are for threads other
// than the runtime's I/O threads; a coroutine uses `open_route`, `remove_route_async` and
// `bind_async`. The routes, the listener record and the peer counts each have their own
// lock, held for one short operation and never two at once; the listener lock is also held
// while a socket is bound. No lock is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::settings {
class Credentials;
}

namespace qv::channels {

class ChannelsState;
struct ChannelSettings;

inline constexpr std::uint16_t INGRESS_DEFAULT_PORT = 47390;
inline constexpr std::size_t INGRESS_MAX_CONNECTIONS = 64;
inline constexpr std::size_t INGRESS_MAX_PER_PEER = 8;
inline constexpr std::size_t INGRESS_ROUTE_QUEUE = 32;
inline constexpr std::chrono::seconds INGRESS_REPLY_TIMEOUT{600};
inline constexpr int INGRESS_BIND_ATTEMPTS = 50;
inline constexpr std::chrono::milliseconds INGRESS_BIND_RETRY{100};
inline constexpr std::size_t INGRESS_MAX_BODY_BYTES = 4194304;
inline constexpr std::chrono::seconds INGRESS_REQUEST_TIMEOUT{20};
inline constexpr std::chrono::seconds INGRESS_HEAD_TIMEOUT{8};
// Both from the start of serving a connection; passing either is answered 408.
struct IngressReadDeadlines {
  std::chrono::milliseconds head = INGRESS_HEAD_TIMEOUT;
  std::chrono::milliseconds request = INGRESS_REQUEST_TIMEOUT;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct IngressResponse {
  std::uint16_t status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
};

IngressResponse ingress_response(std::uint16_t status, std::string content_type, std::string body);
// "text/plain; charset=utf-8".
IngressResponse text_response(std::uint16_t status, std::string text);

// One request as read from the wire: the method upper-cased, the target as sent, header
// names lower-cased and values trimmed, in arrival order, the body without its framing.
struct RawIngressRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
};

// Where a runner puts its one answer to a request. Answering twice keeps the first.
class IngressReply {
 public:
  virtual ~IngressReply() = default;
  virtual void answer(IngressResponse response) = 0;
};

struct IngressPeer {
  std::string address;
  std::uint16_t port = 0;
  bool loopback() const;
};

// What a runner receives for one webhook call.
struct IngressRequest {
  std::string method;
  std::string path;   // after the secret segment, from its "/"; empty when none
  std::string query;  // after the first "?", not decoded
  HeaderList headers;
  std::string body;
  std::string url;    // the connection's endpoint, then `path`, then "?" and `query`
  IngressPeer peer;
  std::shared_ptr<IngressReply> reply;
  // Raised when the caller left (closed or half-closed its side) before its answer; a
  // runner may stop the work done for it.
  std::shared_ptr<StopSignal> gone = std::make_shared<StopSignal>();
};

// The runner's receiving side of its route; dropping it closes the route's queue.
class IngressQueue {
 public:
  virtual ~IngressQueue() = default;
  // The next request; none once the queue is closed.
  virtual Task<std::optional<IngressRequest>> next() = 0;
};

class IngressServer {
 public:
  explicit IngressServer(ChannelsState& state);
  ~IngressServer();
  IngressServer(const IngressServer&) = delete;
  IngressServer& operator=(const IngressServer&) = delete;

  // The `ingress_port` preference when it is a number from 1024 to 65535, else 47390; the
  // test override when one is set.
  std::uint16_t port() const;
  // Tests: listen on this port instead (0: any free port).
  void set_port_override(std::optional<std::uint16_t> port) { port_override_ = port; }
  // The head and whole-request deadlines of each connection; tests set shorter ones.
  IngressReadDeadlines read_deadlines() const {
    return {std::chrono::milliseconds(head_ms_.load()), std::chrono::milliseconds(request_ms_.load())};
  }
  void set_read_deadlines(IngressReadDeadlines deadlines) {
    head_ms_ = deadlines.head.count();
    request_ms_ = deadlines.request.count();
  }

  // Enters the connection's route (replacing an older one) and makes sure the listener
  // runs; the runner keeps the queue. Its requests carry at most `max_body` bytes (never
  // more than `INGRESS_MAX_BODY_BYTES`). Fails with the listener's failure.
  Result<std::unique_ptr<IngressQueue>> register_route(std::string_view connection_id, bool reachable_from_other_machines,
                                                       std::size_t max_body = INGRESS_MAX_BODY_BYTES);
  // The same for a coroutine: the secret and the store are read on the blocking pool, and a
  // moving listener is waited for on a timer.
  Task<Result<std::unique_ptr<IngressQueue>>> open_route(std::string connection_id, bool reachable_from_other_machines,
                                                         std::size_t max_body = INGRESS_MAX_BODY_BYTES);
  // Removes the route; stops the listener after the last route, or moves it back to
  // 127.0.0.1 when no live public route remains. Never fails.
  void remove_route(std::string_view connection_id);
  Task<void> remove_route_async(std::string connection_id);
  bool has_route(std::string_view connection_id) const;
  // True when a route that other machines may reach has an open queue.
  bool any_public_route() const;
  // Makes sure the listener runs on the address and port the routes need. A moved listener
  // reports success only once its new socket is bound; it is tried again every
  // `INGRESS_BIND_RETRY` while the old socket closes, without the listener lock.
  Result<void> bind();
  Task<Result<void>> bind_async();

  // The listening port and whether it listens on every interface; none without a listener.
  std::optional<std::pair<std::uint16_t, bool>> listening() const;

  // The body bytes a request to `target` may send: its route's bound when the target names
  // a connection with a route, else `INGRESS_MAX_BODY_BYTES`.
  std::size_t body_limit(std::string_view target) const;

  // Routes one request that the HTTP layer read; `gone` (null: a fresh one) goes with the
  // request to its runner.
  Task<IngressResponse> route(RawIngressRequest request, IngressPeer peer, std::shared_ptr<StopSignal> gone = nullptr);

  // Where the routes' webhook secrets are kept.
  const settings::Credentials& credentials() const;

  struct Route;
  struct Listener;
  struct PeerCounts;

 private:
  struct BindPlan {
    bool reachable = false;
    std::uint16_t wanted = 0;
  };
  BindPlan bind_plan() const;
  // One try under the listener lock: the outcome, or none when a moving listener should be
  // tried again. `moving` stays set once a try found a listener to move.
  std::optional<Result<void>> bind_attempt(AsyncRuntime& runtime, const BindPlan& plan, bool& moving, bool last);
  void count_move(bool waiting);
  std::shared_ptr<Route> enter_route(std::string_view connection_id, bool reachable, std::size_t max_body,
                                     std::string secret, AsyncRuntime& runtime);
  std::string route_endpoint(std::string_view connection_id, const std::string& secret) const;
  std::unique_ptr<IngressQueue> publish_route(std::string_view connection_id, const std::shared_ptr<Route>& route,
                                              std::string endpoint);
  // Removes the route; true when the listener should move back to 127.0.0.1.
  bool drop_route(std::string_view connection_id);
  void stop_listener();

  ChannelsState& state_;
  // Open connections per peer address, kept across a listener's move; its connections
  // share it, so it outlives a server whose connections are still being served.
  const std::shared_ptr<PeerCounts> peer_counts_;
  std::atomic<std::optional<std::uint16_t>> port_override_{};
  std::atomic<std::int64_t> head_ms_{IngressReadDeadlines{}.head.count()};
  std::atomic<std::int64_t> request_ms_{IngressReadDeadlines{}.request.count()};
  mutable qv::Mutex routes_mu_;
  std::map<std::string, std::shared_ptr<Route>, std::less<>> routes_ GUARDED_BY(routes_mu_);
  mutable qv::Mutex listener_mu_;
  std::shared_ptr<Listener> listener_ GUARDED_BY(listener_mu_);
  // Binds waiting for a moved listener's old socket; a bind meanwhile waits as they do.
  int moves_waiting_ GUARDED_BY(listener_mu_) = 0;
};

// The webhook secret of the connection, made on first use (see secrets.h).
// The address to give the platform: "{base}/hooks/{id}/{secret}", the base being the
// connection's `public_url` without trailing slashes, or "http://127.0.0.1:{port}".
Result<std::string> connection_endpoint(const IngressServer& server, std::string_view connection_id,
                                        const ChannelSettings& settings);

}  // namespace qv::channels
