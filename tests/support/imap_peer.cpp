#include "tests/support/imap_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The quoted strings of a command, unescaped, in order.
std::vector<std::string> quoted(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!current) {
      if (c == '"') current.emplace();
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      *current += text[++i];
    } else if (c == '"') {
      out.push_back(std::move(*current));
      current.reset();
    } else {
      *current += c;
    }
  }
  return out;
}

}  // namespace

struct ImapPeer::Impl {
  ImapPeerRules rules;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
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

  asio::awaitable<void> serve(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream, std::size_t session) {
    auto [handshake] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake) {
      ended();
      co_return;
    }
    std::string out = rules.greeting + "\r\n";
    co_await asio::async_write(*stream, asio::buffer(out), kTuple);
    std::string buffer;
    while (true) {
      auto [ec, size] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), '\n', kTuple);
      if (ec) break;
      std::string line = buffer.substr(0, size);
      buffer.erase(0, size);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        std::lock_guard lock(mu);
        sessions[session].push_back(line);
      }
      if (rules.silent) continue;
      const auto space = line.find(' ');
      const std::string tag = line.substr(0, space);
      const std::string command = space == std::string::npos ? std::string() : line.substr(space + 1);
      if (command.starts_with("LOGIN ")) {
        const auto words = quoted(command);
        const bool known = words.size() == 2 && words[0] == rules.user && words[1] == rules.password;
        out = known ? tag + " OK LOGIN completed\r\n" : tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n";
      } else if (command == "LOGOUT") {
        out = "* BYE Logging out\r\n" + tag + " OK LOGOUT completed\r\n";
      } else {
        out = tag + " BAD Unknown command\r\n";
      }
      co_await asio::async_write(*stream, asio::buffer(out), kTuple);
      if (command == "LOGOUT") break;
    }
    boost::system::error_code ignored;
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
        sessions.emplace_back();
      }
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
      asio::co_spawn(io, serve(stream, session), asio::detached);
    }
  }
};

ImapPeer::ImapPeer(ImapPeerRules rules, std::string cert_pem, std::string key_pem) : impl_(std::make_unique<Impl>()) {
  impl_->rules = std::move(rules);
  impl_->tls.use_certificate_chain(asio::buffer(cert_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ImapPeer::~ImapPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

int ImapPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::vector<std::string>> ImapPeer::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

bool ImapPeer::wait_for_close() const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->closed > 0; });
}

}  // namespace qv::test
