#include <fmt/format.h>

#include <algorithm>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <thread>

#include "app/async/race.h"
#include "app/async/sockets.h"
#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/channels/connections.h"
#include "app/channels/ingress/http.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/core/io_thread.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using RequestChannel = asio::experimental::concurrent_channel<void(error_code, IngressRequest)>;
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, IngressResponse)>;

constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kChannelOffText = "This Quonvelli channel is off.";
constexpr std::string_view kNoAnswer = "Quonvelli did not answer in time.";
constexpr std::size_t kMaxDraining = 64;
constexpr std::size_t kDrainBytes = INGRESS_MAX_BODY_BYTES + 65536;
constexpr std::chrono::seconds kDrainTime{2};
constexpr std::chrono::milliseconds kDrainIdle{300};

class ChannelReply final : public IngressReply {
 public:
  explicit ChannelReply(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  // A request dropped without an answer ends the caller's wait at once.
  ~ChannelReply() override {
    if (!answered_.load()) channel_->close();
  }
  void answer(IngressResponse response) override {
    if (answered_.exchange(true)) return;
    channel_->try_send(error_code(), std::move(response));
  }

 private:
  std::shared_ptr<ReplyChannel> channel_;
  std::atomic<bool> answered_{false};
};

class ChannelQueue final : public IngressQueue {
 public:
  explicit ChannelQueue(std::shared_ptr<RequestChannel> channel) : channel_(std::move(channel)) {}
  ~ChannelQueue() override { channel_->close(); }
  Task<std::optional<IngressRequest>> next() override {
    auto [ec, request] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(request);
  }

 private:
  std::shared_ptr<RequestChannel> channel_;
};

bool parse_port(std::string_view text, std::uint16_t& out) {
  std::string t = trim(text);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 5) return false;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool is_hex_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

using ReadSome = std::tuple<error_code, std::size_t>;

Task<ReadSome> read_some(tcp::socket& socket, std::string& buf) {
  co_return co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

struct ConnectionSlot;

// A connection still reading its request. While it reads it holds its slot here, so that a
// caller over a cap can take its place: closing it frees the slot at once.
struct Reader {
  explicit Reader(std::string peer_address, std::shared_ptr<ConnectionSlot> held)
      : peer(std::move(peer_address)), slot(std::move(held)) {}
  const std::string peer;
  const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::atomic<bool> sent{false};         // a byte of its request arrived
  StopSignal closed;                     // raised when another caller takes its place
  std::shared_ptr<ConnectionSlot> slot;  // guarded by the readers' lock
  void touch() { sent.store(true); }
};

// The connections of one listener still reading their requests.
struct Readers {
  qv::Mutex mu;
  std::list<std::shared_ptr<Reader>> reading GUARDED_BY(mu);

  std::shared_ptr<Reader> enter(std::string peer, std::shared_ptr<ConnectionSlot> slot) {
    auto reader = std::make_shared<Reader>(std::move(peer), std::move(slot));
    qv::MutexLock lock(mu);
    reading.push_back(reader);
    return reader;
  }
  // The slot back once the request is read; none when another caller took it.
  std::shared_ptr<ConnectionSlot> leave(const std::shared_ptr<Reader>& reader) {
    qv::MutexLock lock(mu);
    reading.remove(reader);
    return std::move(reader->slot);
  }
  // Closes the connection (of `peer`, or any) that has sent nothing of its request for the
  // longest and gives its slot back; false when there is none. A caller whose request is on
  // its way, however slowly, never gives way.
  bool close_idlest(std::optional<std::string_view> peer) {
    std::shared_ptr<Reader> idlest;
    std::shared_ptr<ConnectionSlot> freed;
    {
      qv::MutexLock lock(mu);
      auto pick = reading.end();
      for (auto it = reading.begin(); it != reading.end(); ++it)
        if ((!peer || (*it)->peer == *peer) && !(*it)->sent.load() &&
            (pick == reading.end() || (*it)->opened < (*pick)->opened))
          pick = it;
      if (pick == reading.end()) return false;
      idlest = *pick;
      reading.erase(pick);
      freed = std::move(idlest->slot);
    }
    freed.reset();  // the slot's own lock is taken outside this one
    idlest->closed.request();
    return true;
  }
};

// Reads from the connection under the head and request deadlines. A deadline that passes,
// or another caller taking the connection's place, cancels the read and leaves the socket
// open, so the caller still gets its 408.
class StreamSource final : public ByteSource {
 public:
  StreamSource(beast::tcp_stream& stream, std::chrono::steady_clock::time_point start, IngressReadDeadlines deadlines,
               std::shared_ptr<Reader> reader)
      : stream_(stream), start_(start), deadlines_(deadlines), reader_(std::move(reader)) {}
  Task<std::optional<std::string>> read(std::size_t max, bool head) override {
    const auto until = start_ + (head ? deadlines_.head : deadlines_.request);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || reader_->closed.requested()) co_return std::nullopt;
    stream_.expires_never();
    std::string buf(max, '\0');
    auto raced = co_await first_of(read_some(stream_.socket(), buf),
                                   first_of(sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now)),
                                            reader_->closed.wait()));
    if (raced.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(raced);
    if (ec == asio::error::eof) co_return std::string();
    if (ec) throw boost::system::system_error(ec);
    reader_->touch();
    buf.resize(n);
    co_return buf;
  }
  Task<void> write_continue() override {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(INGRESS_WRITE_TIMEOUT);
    (void)co_await asio::async_write(stream_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
  }

 private:
  beast::tcp_stream& stream_;
  std::chrono::steady_clock::time_point start_;
  IngressReadDeadlines deadlines_;
  std::shared_ptr<Reader> reader_;
};

Task<void> write_response(beast::tcp_stream& stream, const IngressResponse& response) {
  std::string head = response_head(response);
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(response.body)};
  stream.expires_after(INGRESS_WRITE_TIMEOUT);
  (void)co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

bool IngressPeer::loopback() const {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

IngressResponse ingress_response(std::uint16_t status, std::string content_type, std::string body) {
  return IngressResponse{status, std::move(content_type), {}, std::move(body)};
}

IngressResponse text_response(std::uint16_t status, std::string text) {
  return ingress_response(status, "text/plain; charset=utf-8", std::move(text));
}

struct IngressServer::Route {
  std::shared_ptr<RequestChannel> sender;
  bool reachable = false;
  std::string secret;
  std::string endpoint;
  std::size_t max_body = INGRESS_MAX_BODY_BYTES;
  bool live() const { return reachable && sender->is_open(); }
};

// A running accept loop. The permits and the stop belong to it; the peer counts are the
// server's (shared by a moved listener's connections still being served).
struct IngressServer::Listener {
  std::uint16_t port = 0;
  bool reachable = false;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  // The accept loop's socket and the executor it runs on; a stop closes the socket there,
  // which ends the loop. No race of two operations is involved, so a stop that meets the
  // runtime's own cancellation cannot touch a finished operation.
  qv::Mutex mu;
  std::shared_ptr<tcp::acceptor> acceptor GUARDED_BY(mu);
  std::optional<asio::any_io_executor> executor GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  void stop() {
    qv::MutexLock lock(mu);
    stopping = true;
    if (executor && acceptor)
      asio::post(*executor, [acc = acceptor] {
        error_code ignored;
        acc->close(ignored);
      });
  }
};

struct IngressServer::PeerCounts {
  qv::Mutex mu;
  std::map<std::string, std::size_t> counts GUARDED_BY(mu);
};

namespace {

using PeerCounts = IngressServer::PeerCounts;

// Frees a connection's permit and its peer's slot when the connection ends.
struct ConnectionSlot {
  std::shared_ptr<std::atomic<std::size_t>> permits;
  std::shared_ptr<PeerCounts> peer_counts;
  std::string peer;
  ~ConnectionSlot() {
    permits->fetch_sub(1);
    if (peer.empty()) return;
    auto& pc = *peer_counts;
    qv::MutexLock lock(pc.mu);
    auto it = pc.counts.find(peer);
    if (it != pc.counts.end() && --it->second == 0) pc.counts.erase(it);
  }
};

// Completes when the caller closes or half-closes its side, or its connection fails; what
// it sends after its request is read and dropped.
Task<void> until_caller_leaves(tcp::socket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Ends a connection whose caller may still be sending (a refusal written before its request
// was read whole): reads and drops what comes while it keeps coming, for a bounded time and
// amount, so that closing does not reset the connection under an answer the caller has not
// read yet.
Task<void> drain_and_close(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  const auto end = std::chrono::steady_clock::now() + kDrainTime;
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    stream.expires_at(std::min(end, std::chrono::steady_clock::now() + kDrainIdle));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// Connections being drained at once; past the cap one is closed at once instead.
struct Draining {
  std::shared_ptr<std::atomic<std::size_t>> count;
  bool enter() {
    if (count->fetch_add(1) < kMaxDraining) return true;
    count->fetch_sub(1);
    return false;
  }
};

Task<void> serve_connection(IngressServer& server, tcp::socket socket, IngressPeer peer,
                            std::shared_ptr<ConnectionSlot> slot, Draining draining,
                            std::shared_ptr<Readers> readers) {
  beast::tcp_stream stream(std::move(socket));
  const auto start = std::chrono::steady_clock::now();
  auto reader = readers->enter(peer.address, std::move(slot));
  // However the reading ends, a cancelled task's included, the reader leaves with its slot.
  struct Leave {
    Readers& readers;
    const std::shared_ptr<Reader>& reader;
    ~Leave() { readers.leave(reader); }
  } leave{*readers, reader};
  StreamSource source(stream, start, server.read_deadlines(), reader);
  ReadOutcome read =
      co_await read_ingress_request(source, [&server](std::string_view target) { return server.body_limit(target); });
  slot = readers->leave(reader);
  IngressResponse response;
  if (std::holds_alternative<PeerClosed>(read)) co_return;
  const bool refused = std::holds_alternative<std::uint16_t>(read);
  if (refused) {
    response = text_response(std::get<std::uint16_t>(read), "");
  } else {
    // A caller that leaves while its request waits frees its slot at once, and its runner
    // learns it through `gone`.
    stream.expires_never();
    auto gone = std::make_shared<StopSignal>();
    auto answered = co_await first_of(server.route(std::move(std::get<RawIngressRequest>(read)), std::move(peer), gone),
                                      until_caller_leaves(stream.socket()));
    if (answered.index() == 1) {
      gone->request();
      co_return;
    }
    response = std::move(std::get<0>(answered));
  }
  // Freed before the answer goes out: a caller that has read its answer may connect again
  // at once and find its slot.
  slot.reset();
  co_await write_response(stream, response);
  if (refused && draining.enter()) {
    co_await drain_and_close(stream);
    draining.count->fetch_sub(1);
    co_return;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// A caller over a cap while every connection is being answered: closed at once, unanswered.
void close_unanswered(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

Task<void> accept_loop(IngressServer& server, AsyncRuntime& runtime, std::shared_ptr<tcp::acceptor> acceptor,
                       std::string address, std::shared_ptr<PeerCounts> peer_counts) {
  append_app_log(fmt::format("Channel listener on {}", address));
  auto permits = std::make_shared<std::atomic<std::size_t>>(0);
  auto readers = std::make_shared<Readers>();
  Draining draining{std::make_shared<std::atomic<std::size_t>>(0)};
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Past a cap, the caller takes the place of a connection that has sent nothing of its
    // request for the longest: callers that hold connections open without sending give way,
    // and only callers whose requests are all on their way or answered keep a new one out.
    if (permits->fetch_add(1) >= INGRESS_MAX_CONNECTIONS) {
      permits->fetch_sub(1);
      if (!readers->close_idlest(std::nullopt)) {
        close_unanswered(socket);
        continue;
      }
      permits->fetch_add(1);
    }
    send_without_delay(socket);
    auto slot = std::make_shared<ConnectionSlot>();
    slot->permits = permits;
    slot->peer_counts = peer_counts;
    error_code pec;
    auto remote = socket.remote_endpoint(pec);
    IngressPeer peer{pec ? std::string() : remote.address().to_string(), pec ? std::uint16_t(0) : remote.port()};
    // Another machine's address gets eight at once; loopback callers (a tunnel's among them,
    // all from 127.0.0.1) are bound only by the overall cap.
    auto count_peer = [&] {
      if (peer.loopback()) return true;
      auto& pc = *peer_counts;
      qv::MutexLock lock(pc.mu);
      auto& count = pc.counts[peer.address];
      if (count >= INGRESS_MAX_PER_PEER) return false;
      ++count;
      slot->peer = peer.address;
      return true;
    };
    const bool over = !count_peer() && !(readers->close_idlest(peer.address) && count_peer());
    if (over) {
      slot.reset();  // returns the permit
      close_unanswered(socket);
      continue;
    }
    runtime.spawn(serve_connection(server, std::move(socket), std::move(peer), std::move(slot), draining, readers),
                  "channel ingress connection");
  }
}

Result<std::shared_ptr<tcp::acceptor>> bind_acceptor(AsyncRuntime& runtime, const tcp::endpoint& at) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.io());
  if (const error_code ec = open_listener(*acceptor, at)) return fail(ec.message());
  return acceptor;
}

}  // namespace

IngressServer::IngressServer(ChannelsState& state) : state_(state), peer_counts_(std::make_shared<PeerCounts>()) {}

IngressServer::~IngressServer() { stop_listener(); }

std::uint16_t IngressServer::port() const {
  if (auto forced = port_override_.load()) {
    if (*forced != 0) return *forced;
    qv::MutexLock lock(listener_mu_);
    return listener_ ? listener_->port : 0;
  }
  auto db = state_.store.open();
  if (!db) return INGRESS_DEFAULT_PORT;
  auto st = db->prepare("SELECT value FROM channel_prefs WHERE key='ingress_port'");
  if (!st) return INGRESS_DEFAULT_PORT;
  auto row = st->step();
  if (!row || !*row) return INGRESS_DEFAULT_PORT;
  std::uint16_t port = 0;
  if (!parse_port(st->text(0), port) || port < 1024) return INGRESS_DEFAULT_PORT;
  return port;
}

bool IngressServer::any_public_route() const {
  qv::MutexLock lock(routes_mu_);
  for (const auto& [id, route] : routes_)
    if (route->live()) return true;
  return false;
}

bool IngressServer::has_route(std::string_view connection_id) const {
  qv::MutexLock lock(routes_mu_);
  return routes_.contains(connection_id);
}

std::optional<std::pair<std::uint16_t, bool>> IngressServer::listening() const {
  qv::MutexLock lock(listener_mu_);
  if (!listener_ || listener_->ended->load()) return std::nullopt;
  return std::make_pair(listener_->port, listener_->reachable);
}

void IngressServer::stop_listener() {
  std::shared_ptr<Listener> old;
  {
    qv::MutexLock lock(listener_mu_);
    old = std::move(listener_);
  }
  if (old) old->stop();
}

IngressServer::BindPlan IngressServer::bind_plan() const { return BindPlan{any_public_route(), port()}; }

std::optional<Result<void>> IngressServer::bind_attempt(AsyncRuntime& runtime, const BindPlan& plan, bool& moving,
                                                        bool last) {
  qv::MutexLock lock(listener_mu_);
  if (listener_ && listener_->reachable == plan.reachable && listener_->port == plan.wanted &&
      !listener_->ended->load())
    return ok();
  if (listener_ && port_override_.load() == std::uint16_t{0} && listener_->reachable == plan.reachable &&
      !listener_->ended->load())
    return ok();  // a test's free port stays what it is
  if (listener_ || moves_waiting_ > 0) moving = true;
  const auto address = plan.reachable ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  const tcp::endpoint at(address, plan.wanted);
  if (listener_) {
    listener_->stop();
    listener_.reset();
  }
  auto bound = bind_acceptor(runtime, at);
  if (!bound) {
    // A moved listener waits for the old socket to close, and only a bound socket counts.
    if (moving && !last) return std::nullopt;
    if (moving) append_app_log(fmt::format("Channel listener could not bind {}:{}", address.to_string(), plan.wanted));
    return fail(fmt::format("Could not listen on port {}: {}. Another app may be using it.", plan.wanted,
                            bound.error().message));
  }
  auto acceptor = std::move(*bound);
  auto listener = std::make_shared<Listener>();
  error_code ec;
  listener->port = acceptor->local_endpoint(ec).port();
  listener->reachable = plan.reachable;
  {
    qv::MutexLock lock(listener->mu);  // not shared yet; the analysis cannot tell
    listener->acceptor = acceptor;
  }
  auto run = [](IngressServer& server, AsyncRuntime& rt, std::shared_ptr<Listener> self, std::string where,
                std::shared_ptr<PeerCounts> peer_counts) -> Task<void> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<tcp::acceptor> acc;
    {
      qv::MutexLock lock(self->mu);
      if (!self->stopping) {
        self->executor = executor;
        acc = self->acceptor;
      }
    }
    if (acc) co_await accept_loop(server, rt, acc, std::move(where), std::move(peer_counts));
    {
      qv::MutexLock lock(self->mu);
      error_code ignored;
      self->acceptor->close(ignored);
      self->executor.reset();
    }
    self->ended->store(true);
  };
  runtime.spawn(
      run(*this, runtime, listener, fmt::format("{}:{}", address.to_string(), listener->port), peer_counts_),
      "channel listener");
  listener_ = std::move(listener);
  return ok();
}

void IngressServer::count_move(bool waiting) {
  qv::MutexLock lock(listener_mu_);
  if (waiting) ++moves_waiting_;
  else --moves_waiting_;
}

Result<void> IngressServer::bind() {
  assert_not_io_thread("a synchronous bind of the channel listener");
  AsyncRuntime* runtime = state_.runtime();
  if (runtime == nullptr) return fail("The channel server cannot run without the async runtime.");
  const BindPlan plan = bind_plan();
  bool moving = false;
  bool counted = false;
  for (int i = 0;; ++i) {
    auto done = bind_attempt(*runtime, plan, moving, i + 1 >= INGRESS_BIND_ATTEMPTS);
    if (done) {
      if (counted) count_move(false);
      return std::move(*done);
    }
    if (!counted) count_move(counted = true);
    std::this_thread::sleep_for(INGRESS_BIND_RETRY);
  }
}

Task<Result<void>> IngressServer::bind_async() {
  AsyncRuntime* runtime = state_.runtime();
  if (runtime == nullptr) co_return fail("The channel server cannot run without the async runtime.");
  auto read_plan = [this] { return bind_plan(); };
  const BindPlan plan = co_await runtime->run_blocking(std::move(read_plan));
  bool moving = false;
  bool counted = false;
  for (int i = 0;; ++i) {
    auto done = bind_attempt(*runtime, plan, moving, i + 1 >= INGRESS_BIND_ATTEMPTS);
    if (done) {
      if (counted) count_move(false);
      co_return std::move(*done);
    }
    if (!counted) count_move(counted = true);
    co_await sleep_for(INGRESS_BIND_RETRY);
  }
}

std::shared_ptr<IngressServer::Route> IngressServer::enter_route(std::string_view connection_id, bool reachable,
                                                                 std::size_t max_body, std::string secret,
                                                                 AsyncRuntime& runtime) {
  auto route = std::make_shared<Route>();
  route->sender = std::make_shared<RequestChannel>(runtime.io(), INGRESS_ROUTE_QUEUE);
  route->reachable = reachable;
  route->max_body = std::min(max_body, INGRESS_MAX_BODY_BYTES);
  route->secret = std::move(secret);
  std::shared_ptr<Route> replaced;
  {
    qv::MutexLock lock(routes_mu_);
    auto [it, fresh] = routes_.try_emplace(std::string(connection_id), route);
    if (!fresh) replaced = std::exchange(it->second, route);
  }
  // The older route's reader sees its queue close, as it would on removal.
  if (replaced) replaced->sender->close();
  return route;
}

std::string IngressServer::route_endpoint(std::string_view connection_id, const std::string& secret) const {
  // The endpoint as the caller reaches it, kept with the route for rebuilding addresses.
  auto found = find_channel_connection(state_, connection_id);
  ChannelSettings settings;
  if (found && *found) {
    settings.provider = (*found)->provider;
    settings.config = (*found)->config;
  }
  auto made = connection_endpoint(*this, connection_id, settings);
  return made ? std::move(*made) : fmt::format("http://127.0.0.1:{}/hooks/{}/{}", port(), connection_id, secret);
}

std::unique_ptr<IngressQueue> IngressServer::publish_route(std::string_view connection_id,
                                                           const std::shared_ptr<Route>& route, std::string endpoint) {
  {
    qv::MutexLock lock(routes_mu_);
    route->endpoint = endpoint;
  }
  state_.display.set_endpoint(connection_id, std::move(endpoint));
  return std::make_unique<ChannelQueue>(route->sender);
}

Result<std::unique_ptr<IngressQueue>> IngressServer::register_route(std::string_view connection_id,
                                                                   bool reachable_from_other_machines,
                                                                   std::size_t max_body) {
  auto secret = ingress_secret(state_.credentials(), connection_id);
  if (!secret) return std::move(secret).error();
  AsyncRuntime* runtime = state_.runtime();
  if (runtime == nullptr) return fail("The channel server cannot run without the async runtime.");
  auto route = enter_route(connection_id, reachable_from_other_machines, max_body, std::move(*secret), *runtime);
  if (auto r = bind(); !r) {
    remove_route(connection_id);
    return std::move(r).error();
  }
  return publish_route(connection_id, route, route_endpoint(connection_id, route->secret));
}

Task<Result<std::unique_ptr<IngressQueue>>> IngressServer::open_route(std::string id, bool reachable_from_other_machines,
                                                                     std::size_t max_body) {
  AsyncRuntime* runtime = state_.runtime();
  if (runtime == nullptr) co_return fail("The channel server cannot run without the async runtime.");
  auto read_secret = [this, &id] { return ingress_secret(state_.credentials(), id); };
  auto secret = co_await runtime->run_blocking(std::move(read_secret));
  if (!secret) co_return std::move(secret).error();
  auto route = enter_route(id, reachable_from_other_machines, max_body, std::move(*secret), *runtime);
  if (auto r = co_await bind_async(); !r) {
    co_await remove_route_async(id);
    co_return std::move(r).error();
  }
  auto read_endpoint = [this, &id, &route] { return route_endpoint(id, route->secret); };
  std::string endpoint = co_await runtime->run_blocking(std::move(read_endpoint));
  co_return publish_route(id, route, std::move(endpoint));
}

bool IngressServer::drop_route(std::string_view connection_id) {
  std::size_t remaining = 0;
  std::shared_ptr<Route> removed;
  {
    qv::MutexLock lock(routes_mu_);
    auto it = routes_.find(connection_id);
    if (it != routes_.end()) {
      removed = std::move(it->second);
      routes_.erase(it);
    }
    remaining = routes_.size();
  }
  if (removed) removed->sender->close();
  if (remaining == 0) {
    stop_listener();
    return false;
  }
  bool public_listener = false;
  {
    qv::MutexLock lock(listener_mu_);
    public_listener = listener_ && listener_->reachable;
  }
  return public_listener && !any_public_route();
}

void IngressServer::remove_route(std::string_view connection_id) {
  if (drop_route(connection_id)) (void)bind();
}

Task<void> IngressServer::remove_route_async(std::string id) {
  if (drop_route(id)) (void)co_await bind_async();
}

std::size_t IngressServer::body_limit(std::string_view target) const {
  constexpr std::string_view kPrefix = "/hooks/";
  if (!target.starts_with(kPrefix)) return INGRESS_MAX_BODY_BYTES;
  target.remove_prefix(kPrefix.size());
  const std::string_view id = target.substr(0, target.find('/'));
  qv::MutexLock lock(routes_mu_);
  auto it = routes_.find(id);
  return it == routes_.end() ? INGRESS_MAX_BODY_BYTES : it->second->max_body;
}

Task<IngressResponse> IngressServer::route(RawIngressRequest request, IngressPeer peer,
                                          std::shared_ptr<StopSignal> gone) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string_view::npos ? std::string()
                                                                   : std::string(target.substr(target.find('?') + 1));
  constexpr std::string_view kPrefix = "/hooks/";
  if (!path.starts_with(kPrefix)) co_return text_response(404, std::string(kNotFound));
  std::string_view rest = path.substr(kPrefix.size());
  const auto id_end = rest.find('/');
  if (id_end == std::string_view::npos) co_return text_response(404, std::string(kNotFound));
  const std::string id(rest.substr(0, id_end));
  if (!is_hex_id(id)) co_return text_response(404, std::string(kNotFound));
  rest = rest.substr(id_end + 1);
  const auto secret_end = rest.find('/');
  const std::string given(rest.substr(0, secret_end));
  if (given.empty()) co_return text_response(404, std::string(kNotFound));
  std::string sub_path = secret_end == std::string_view::npos ? std::string() : std::string(rest.substr(secret_end));

  std::shared_ptr<Route> route;
  {
    qv::MutexLock lock(routes_mu_);
    if (auto it = routes_.find(id); it != routes_.end()) route = it->second;
  }
  if (!peer.loopback() && (!route || !route->reachable)) co_return text_response(404, std::string(kNotFound));
  // The route keeps the secret it was entered with; without a route the stored one decides.
  std::optional<std::string> secret =
      route ? std::optional<std::string>(route->secret) : read_channel_secret(state_.credentials(), id, "_ingress");
  if (!secret || !constant_time_equal(*secret, given)) co_return text_response(404, std::string(kNotFound));
  if (!route) co_return text_response(503, std::string(kChannelOffText));

  std::string url;
  {
    qv::MutexLock lock(routes_mu_);
    url = route->endpoint.empty() ? fmt::format("http://127.0.0.1:{}/hooks/{}/{}", port(), id, given) : route->endpoint;
  }
  url += sub_path;
  if (!query.empty()) url += "?" + query;
  auto executor = co_await asio::this_coro::executor;
  auto reply_channel = std::make_shared<ReplyChannel>(executor, 1);
  IngressRequest queued{.method = std::move(request.method),
                        .path = std::move(sub_path),
                        .query = std::move(query),
                        .headers = std::move(request.headers),
                        .body = std::move(request.body),
                        .url = std::move(url),
                        .peer = std::move(peer),
                        .reply = std::make_shared<ChannelReply>(reply_channel),
                        .gone = gone ? std::move(gone) : std::make_shared<StopSignal>()};
  const auto deadline = std::chrono::steady_clock::now() + INGRESS_REPLY_TIMEOUT;
  auto sender = route->sender;
  route.reset();
  // Waiting for room in the queue is bounded by the same deadline as the answer.
  auto send = [](std::shared_ptr<RequestChannel> ch, IngressRequest r) -> Task<error_code> {
    auto [ec] = co_await ch->async_send(error_code(), std::move(r), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto timer = [](std::chrono::steady_clock::time_point at) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto sent = co_await first_of(send(sender, std::move(queued)), timer(deadline));
  if (sent.index() == 1) co_return text_response(503, std::string(kNoAnswer));
  if (std::get<0>(sent)) co_return text_response(503, std::string(kChannelOffText));
  sender.reset();

  auto receive = [](std::shared_ptr<ReplyChannel> ch) -> Task<std::optional<IngressResponse>> {
    auto [ec, response] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(response);
  };
  // The request's reply holds the channel; a runner that drops the request unanswered
  // leaves the wait to the deadline.
  auto answered = co_await first_of(receive(reply_channel), timer(deadline));
  if (answered.index() == 1 || !std::get<0>(answered)) co_return text_response(503, std::string(kNoAnswer));
  co_return std::move(*std::get<0>(answered));
}

const settings::Credentials& IngressServer::credentials() const { return state_.credentials(); }

Result<std::string> connection_endpoint(const IngressServer& server, std::string_view connection_id,
                                        const ChannelSettings& settings) {
  auto secret = ingress_secret(server.credentials(), connection_id);
  if (!secret) return std::move(secret).error();
  std::string base;
  if (auto url = config_text(settings, "public_url")) {
    base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.starts_with("https://") && !base.starts_with("http://"))
      return fail("Enter the Public URL starting with https://.");
  } else {
    base = fmt::format("http://127.0.0.1:{}", server.port());
  }
  return fmt::format("{}/hooks/{}/{}", base, connection_id, *secret);
}

}  // namespace qv::channels
