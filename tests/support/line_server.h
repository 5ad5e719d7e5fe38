#pragma once
// What the loopback line-protocol servers (IRC, IMAP) share: a listener on 127.0.0.1, TLS
// with a PEM certificate when one is given, one coroutine per client that reads and writes
// lines, every line a client sent kept per connection, and a wait for a connection's end.
// `SilentPeer` takes connections and never writes a byte.
//
// Thread safety: the server runs on its own thread; every public member may be called from
// any thread. The conversation runs on the server's thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class LineClient {
 public:
  virtual ~LineClient() = default;
  // The next line without its line end, kept in the connection's list; none once it ended.
  virtual boost::asio::awaitable<std::optional<std::string>> read_line() = 0;
  virtual boost::asio::awaitable<void> write(std::string bytes) = 0;
  // Whether a whole line more has already arrived.
  virtual bool line_waiting() const = 0;
};

struct PeerCertificate {
  std::string cert_pem;
  std::string key_pem;
  // How long the server waits before it answers a client's TLS handshake (a slow server).
  std::chrono::milliseconds handshake_delay{0};
};

class LineServer {
 public:
  using Conversation = std::function<boost::asio::awaitable<void>(LineClient&)>;
  LineServer(Conversation conversation, std::optional<PeerCertificate> tls);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  int port() const;
  std::vector<std::vector<std::string>> sessions() const;
  // Waits (up to 10 s) until a client's connection has ended; false when none did.
  bool wait_for_close() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener that takes every connection and says nothing: without a certificate it answers
// no TLS handshake, no greeting and no WebSocket upgrade; with one it completes the handshake
// and is silent after it. A connection lasts until its client ends it.
class SilentPeer : public LineServer {
 public:
  explicit SilentPeer(std::optional<PeerCertificate> tls = std::nullopt);
};

}  // namespace qv::test
