// The relay listener: accepts the hook program's connections, refuses another user's and
// those past the limit, and gives each one a task of its own.

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/platform/relay_socket.h"
#include "app/relay/connection.h"
#include "app/relay/relay.h"

namespace qv::relay {
namespace {

using Protocol = asio::local::stream_protocol;
using boost::system::error_code;

// What the accept loop and the server object share. The loop records the executor it runs
// on, so the stop can reach the acceptor there.
struct ListenerCore {
  ListenerCore(AsyncRuntime& rt, RelayServices s, platform::RelayListener l)
      : runtime(rt), services(std::make_shared<const RelayServices>(std::move(s))), listener(std::move(l)) {}
  // A plain reference: the runtime must outlive the loop and the connections, which are given it
  // too.
  AsyncRuntime& runtime;
  std::shared_ptr<const RelayServices> services;
  platform::RelayListener listener;
  // Held by shared pointer, so a connection that ends after the server is gone can still count
  // itself out.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  // One counter for all connections of this server, so that no two of them get the same request
  // id.
  std::shared_ptr<HookRequestIds> hook_requests = std::make_shared<HookRequestIds>();
  // Made inside the loop, since it needs the loop's executor.
  std::optional<Protocol::acceptor> acceptor;
  qv::Mutex mu;
  // Empty until the loop has begun; the destructor then has no acceptor to close.
  std::optional<asio::any_io_executor> loop_executor GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
};

// Run on the loop's executor. Closing ends a waiting accept with an error, and the loop then finds
// `stopping` set.
void close_acceptor(const std::shared_ptr<ListenerCore>& core) {
  error_code ignored;
  if (core->acceptor) core->acceptor->close(ignored);
}

Task<void> accept_loop(std::shared_ptr<ListenerCore> core) {
  auto executor = co_await asio::this_coro::executor;
  {
    // Held until the acceptor is ready, so a stop either comes first and ends the loop at the
    // check below, or comes later and finds an executor to post the close to.
    qv::MutexLock lock(core->mu);
    if (core->stopping) co_return;
    core->loop_executor = executor;
    error_code ec;
    core->acceptor.emplace(executor);
    // `release()` gives the descriptor up, so that the listener does not also close what the
    // acceptor now uses.
    core->acceptor->assign(Protocol(), core->listener.fd.release(), ec);
    if (ec) {
      log_line("cannot open the relay pipe: {}", ec.message());
      co_return;
    }
  }
  for (;;) {
    auto [ec, socket] = co_await core->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    {
      qv::MutexLock lock(core->mu);
      // Looked at before `ec`: a closed acceptor also reports an error, and would otherwise be
      // retried every 200 ms for good.
      if (core->stopping) co_return;
    }
    if (ec) {
      // A failed wait is tried again on the same listener.
      co_await sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Comes before the count, so a refused program takes no slot. Leaving the round destroys the
    // socket, which disconnects it.
    if (!platform::peer_is_this_user(socket.native_handle())) {
      log_line("relay connection refused: its program runs as another user");
      continue;
    }
    // `fetch_add` gives the count from before: with 63 open the new one is the 64th and stays,
    // with 64 open it is put back and dropped.
    if (core->open->fetch_add(1) >= kMaxRelayConnections) {
      core->open->fetch_sub(1);
      log_line("relay connection dropped: too many open connections");
      continue;
    }
    // From here the slot counts the connection out, in its destructor; it moves into the task and
    // so lives as long as the connection.
    auto slot = std::make_shared<ConnectionSlot>(core->open);
    core->runtime.spawn(relay_connection(core->services, core->hook_requests, core->runtime, std::move(socket),
                                         std::move(slot)),
                        "relay connection");
  }
}

class Server final : public RelayServer {
 public:
  // `path_` reads from `core_`, not from the moved parameter; this relies on `core_` being
  // declared first.
  explicit Server(std::shared_ptr<ListenerCore> core) : core_(std::move(core)), path_(core_->listener.path) {}
  // Does not wait for the loop or for open connections; those hold their own shares of what they
  // use and run to their end.
  ~Server() override {
    std::optional<asio::any_io_executor> executor;
    {
      qv::MutexLock lock(core_->mu);
      core_->stopping = true;
      executor = core_->loop_executor;
    }
    // The posted call holds the core, so the acceptor still exists when it is closed.
    if (executor) asio::post(*executor, [core = core_] { close_acceptor(core); });
    platform::remove_relay_socket(core_->listener);
  }
  const std::filesystem::path& socket_path() const override { return path_; }
  std::size_t open_connections() const override { return core_->open->load(); }

 private:
  std::shared_ptr<ListenerCore> core_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<RelayServer>> start_relay_server(AsyncRuntime& runtime, RelayServices services,
                                                        const std::filesystem::path& socket_path) {
  // Opened before the loop is spawned, so that a socket that cannot be had is reported to the
  // caller and not just logged.
  auto listener = platform::open_relay_listener(socket_path, static_cast<int>(kMaxRelayConnections) * 2);
  if (!listener) return std::move(listener).error();
  auto core = std::make_shared<ListenerCore>(runtime, std::move(services), std::move(*listener));
  runtime.spawn(accept_loop(core), "the relay listener");
  return std::unique_ptr<RelayServer>(std::make_unique<Server>(std::move(core)));
}

}  // namespace qv::relay
