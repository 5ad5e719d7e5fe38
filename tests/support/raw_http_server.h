#pragma once
// A scriptable HTTP/1.1 peer on 127.0.0.1 for client tests. Each request goes to a handler
// that returns the exact steps to play: bytes to send, pauses, a stall, a dropped connection,
// or a CONNECT tunnel to another loopback port (so it can act as a forward proxy). A TLS
// variant serves a certificate given as PEM (see test_ca.h).
//
// Thread safety: the server runs on its own thread; every public member may be called from
// any thread. The handler runs on the server's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

struct RawRequest {
  std::string method;
  std::string target;  // as on the request line: "/path", "http://host/path" or "host:port"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first header of that name, ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

struct RawStep {
  enum class Kind { send, pause, stall, drop, tunnel, reached };
  Kind kind = Kind::send;
  std::string bytes;                    // send
  std::chrono::milliseconds delay{0};   // pause
  int tunnel_port = 0;                  // tunnel: pipe both ways to 127.0.0.1:port
  std::function<void()> on_reached;     // reached
};

struct RawReply {
  std::vector<RawStep> steps;

  // A whole response with Content-Length.
  static RawReply text(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  // Headers for a chunked body, then each chunk with `pause` before it, then the last chunk.
  static RawReply chunked(std::vector<std::string> chunks, std::chrono::milliseconds pause = {},
                          std::vector<std::pair<std::string, std::string>> headers = {});
  static RawReply redirect(int status, std::string location);
  // Answers a CONNECT with 200 and then relays bytes to 127.0.0.1:port.
  static RawReply tunnel(int port);

  RawReply& send(std::string bytes);
  RawReply& pause(std::chrono::milliseconds d);
  RawReply& stall();  // keep the connection open, send nothing more
  RawReply& drop();   // close the connection now
  // Calls `f` on the server's thread once every step before it was played (each send written
  // to the socket); keep it short.
  RawReply& then(std::function<void()> f);
};

using RawHandler = std::function<RawReply(const RawRequest&)>;

struct RawTls {
  std::string cert_pem;
  std::string key_pem;
};

class RawHttpServer {
 public:
  explicit RawHttpServer(RawHandler handler, std::optional<RawTls> tls = std::nullopt);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" + path (https:// for the TLS variant).
  std::string url(std::string_view path = "/") const;

  std::vector<RawRequest> requests() const;
  // Serves the connections taken from now on with this certificate (a server that renewed its
  // own); a TLS server only.
  void renew_certificate(const RawTls& tls);
  // Connections the client closed while a reply was still playing.
  int peer_closes() const;
  // Waits until peer_closes() reaches `n`; false after `timeout`.
  bool wait_for_peer_closes(int n, std::chrono::milliseconds timeout) const;
  // Waits until `n` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "HTTP/1.1 {status} {reason}\r\n" + headers + "\r\n" (no body).
std::string raw_head(int status, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace qv::test
