/*
 * Runs a loopback listener on one background thread, where an accept loop starts a coroutine per
 * connection, does the TLS handshake if a certificate was given, and hands the conversation a
 * client that reads and writes lines. The recorded lines and the count of ended connections are
 * shared with the test's threads under one mutex, and a condition variable announces each end.
 * Conversation and TLS settings are filled in before the thread starts and are not changed after
 * that, so they are read without the lock.
 */
#include "tests/support/line_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Makes an operation return its error code as a value, so a client that hangs up does not throw
// through the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct LineServer::Impl {
  Conversation conversation;
  asio::io_context io;
  // Port 0 lets the system choose a free one. The socket listens as soon as this is constructed,
  // so port() is valid before the accept loop has run.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<asio::ssl::context> tls;
  std::chrono::milliseconds handshake_delay{0};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::vector<std::string>> sessions;
  int closed = 0;

  void ended() {
    std::lock_guard lock(mu);
    ++closed;
    changed.notify_all();
  }

  template <class Stream>
  class Client final : public LineClient {
   public:
    Client(Impl& peer, Stream& stream, std::size_t session) : peer_(peer), stream_(stream), session_(session) {}
    asio::awaitable<std::optional<std::string>> read_line() override {
      // The size runs through the newline, but the read may have brought in more. With "NICK
      // a\r\nUSER b\r\n" in the buffer it is 8: "NICK a" is returned and the USER line stays for
      // the next call. Bytes without a newline are dropped when the connection ends.
      auto [ec, size] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), '\n', kTuple);
      if (ec) co_return std::nullopt;
      std::string line = buffer_.substr(0, size);
      buffer_.erase(0, size);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard lock(peer_.mu);
      // Goes by index, since a new connection can make `sessions` reallocate.
      peer_.sessions[session_].push_back(line);
      co_return line;
    }
    asio::awaitable<void> write(std::string bytes) override {
      co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    }
    // Looks at bytes already read into the buffer, not at those still in the socket.
    bool line_waiting() const override { return buffer_.find('\n') != std::string::npos; }

   private:
    Impl& peer_;
    Stream& stream_;
    std::size_t session_;
    std::string buffer_;
  };

  template <class Stream>
  asio::awaitable<void> talk(std::shared_ptr<Stream> stream, std::size_t session) {
    Client<Stream> client(*this, *stream, session);
    co_await conversation(client);
    boost::system::error_code ignored;
    // The lowest layer is the TCP socket for both stream types, so a TLS client sees the
    // connection end without a TLS shutdown.
    stream->lowest_layer().close(ignored);
    ended();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      std::size_t session;
      {
        std::lock_guard lock(mu);
        session = sessions.size();
        // Added before the handshake, so sessions are in order of acceptance and a client that
        // fails the handshake leaves an empty list.
        sessions.emplace_back();
      }
      if (!tls) {
        asio::co_spawn(io, talk(std::make_shared<tcp::socket>(std::move(socket)), session), asio::detached);
        continue;
      }
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
      // The handshake runs in the client's own coroutine, so a delayed one does not hold up the
      // next accept.
      asio::co_spawn(io, [this, stream, session]() -> asio::awaitable<void> {
        if (handshake_delay.count() > 0) {
          asio::steady_timer wait(io, handshake_delay);
          (void)co_await wait.async_wait(kTuple);
        }
        auto [handshake] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
        if (handshake) {
          ended();
          co_return;
        }
        co_await talk(stream, session);
      }, asio::detached);
    }
  }
};

LineServer::LineServer(Conversation conversation, std::optional<PeerCertificate> tls) : impl_(std::make_unique<Impl>()) {
  impl_->conversation = std::move(conversation);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    impl_->handshake_delay = tls->handshake_delay;
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping makes run() return with coroutines still suspended. The join must come before Impl
// goes, because the thread uses it.
LineServer::~LineServer() {
  impl_->io.stop();
  impl_->thread.join();
}

int LineServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::vector<std::string>> LineServer::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

bool LineServer::wait_for_close() const {
  std::unique_lock lock(impl_->mu);
  // Counts from the server's start, so an end that came before the call returns true at once.
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->closed > 0; });
}

SilentPeer::SilentPeer(std::optional<PeerCertificate> tls)
    : LineServer(
          [](LineClient& client) -> asio::awaitable<void> {
            // Reading is what lets the server notice that the client has closed.
            while (co_await client.read_line()) {
            }
          },
          std::move(tls)) {}

}  // namespace qv::test
