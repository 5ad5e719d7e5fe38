#include "tests/support/irc_peer.h"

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
#include <thread>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Parsed {
  std::string command;
  std::vector<std::string> params;
};

Parsed parse(std::string_view line) {
  Parsed out;
  const auto word = [&line] {
    while (line.starts_with(' ')) line.remove_prefix(1);
    const auto space = line.find(' ');
    std::string w(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space);
    return w;
  };
  if (line.starts_with(':')) word();
  out.command = word();
  for (char& c : out.command)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (true) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line.empty()) break;
    if (line.starts_with(':')) {
      out.params.emplace_back(line.substr(1));
      break;
    }
    out.params.push_back(word());
  }
  return out;
}

}  // namespace

struct IrcPeer::Impl {
  IrcPeerRules rules;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::vector<std::string>> sessions;
  int closed = 0;

  void record(std::size_t session, std::string line) {
    std::lock_guard lock(mu);
    sessions[session].push_back(std::move(line));
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream, std::size_t session) {
    std::string buffer;
    std::string nickname;
    bool user = false, password_ok = !rules.password, capping = false, ponged = !rules.ping_first, pinged = false;
    bool welcomed = false;
    const auto send = [&](std::string text) -> asio::awaitable<bool> {
      text += "\r\n";
      auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(text), kTuple);
      co_return !ec;
    };
    while (true) {
      auto [ec, size] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), '\n', kTuple);
      if (ec) break;
      std::string line = buffer.substr(0, size);
      buffer.erase(0, size);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      record(session, line);
      if (rules.silent) continue;
      const Parsed p = parse(line);
      const std::string arg = p.params.empty() ? std::string() : p.params[0];
      if (p.command == "PASS") {
        password_ok = rules.password && arg == *rules.password;
      } else if (p.command == "NICK") {
        if (rules.error_after_nick) {
          std::string error = "ERROR :" + *rules.error_after_nick;
          co_await send(std::move(error));
          break;
        }
        if (rules.taken_nicknames.contains(arg)) {
          std::string taken = ":irc.test 433 * " + arg + " :Nickname is already in use";
          co_await send(std::move(taken));
          continue;
        }
        nickname = arg;
      } else if (p.command == "USER") {
        user = true;
      } else if (p.command == "CAP" && arg == "REQ") {
        capping = true;
        const std::string caps = p.params.size() > 1 ? p.params[1] : std::string();
        std::string answer = std::string(":irc.test CAP * ") + (rules.refuse_caps ? "NAK" : "ACK") + " :" + caps;
        co_await send(std::move(answer));
      } else if (p.command == "CAP" && arg == "END") {
        capping = false;
      } else if (p.command == "PONG") {
        if (arg == "token-7") ponged = true;
      } else if (p.command == "QUIT") {
        std::string bye = "ERROR :Closing Link: 127.0.0.1 (Quit: " + arg + ")";
        co_await send(std::move(bye));
        break;
      }
      // Like an ircd, it finishes a batch of lines (its lookups run meanwhile) before it
      // registers the client.
      if (buffer.find('\n') != std::string::npos) continue;
      if (welcomed || nickname.empty() || !user) continue;
      if (rules.banned || !password_ok) {
        std::string refusal = rules.banned ? ":irc.test 465 " + nickname + " :You are banned from this server"
                                           : ":irc.test 464 " + nickname + " :Password incorrect";
        co_await send(std::move(refusal));
        std::string closing = "ERROR :Closing Link: 127.0.0.1";
        co_await send(std::move(closing));
        break;
      }
      if (!ponged) {
        std::string ping = "PING :token-7";
        if (!pinged) co_await send(std::move(ping));
        pinged = true;
        continue;
      }
      if (capping) continue;
      welcomed = true;
      std::string welcome = ":irc.test 001 " + nickname + " :Welcome to the test network " + nickname;
      co_await send(std::move(welcome));
    }
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
    std::lock_guard lock(mu);
    ++closed;
    changed.notify_all();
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
      if (tls) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
        asio::co_spawn(io, [this, stream, session]() -> asio::awaitable<void> {
          auto [handshake] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
          if (handshake) {
            std::lock_guard lock(mu);
            ++closed;
            changed.notify_all();
            co_return;
          }
          co_await serve(stream, session);
        }, asio::detached);
      } else {
        asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket)), session), asio::detached);
      }
    }
  }
};

IrcPeer::IrcPeer(IrcPeerRules rules, std::optional<IrcPeerTls> tls) : impl_(std::make_unique<Impl>()) {
  impl_->rules = std::move(rules);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

IrcPeer::~IrcPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

int IrcPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::vector<std::string>> IrcPeer::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

bool IrcPeer::wait_for_close() const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->closed > 0; });
}

}  // namespace qv::test
