#pragma once
// Scripted loopback peers for channel adapters, one per platform family, so every adapter's
// tests talk to the real wire formats:
// - `BotApiPeer`: an HTTP bot API (Telegram-, Discord-, Slack-style): every call is
//   recorded, and each method answers its scripted JSON (or a failure status) in turn;
// - `GatewayPeer`: a WebSocket gateway: sends its scripted frames on connect and on each
//   frame it receives, and records what clients sent;
// - `LinePeer`: a line protocol over TCP (IRC-style): records each line and answers lines
//   that start with a scripted prefix;
// - `WebhookCaller`: a platform calling a webhook: posts a body with the signature headers
//   of the platform's scheme (HMAC-SHA256 of the body or of "{prefix}{timestamp}:{body}").
//
// Thread safety: each peer serves on its own thread; every public member may be called from
// any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/raw_http_server.h"

namespace qv::test {

class BotApiPeer {
 public:
  struct Call {
    std::string method;  // the last path segment, e.g. "sendMessage"
    std::string path;
    std::string body;
  };
  BotApiPeer();
  // The next answers of `method`, in order; once used up the method answers `fallback`.
  void script(std::string method, std::vector<RawReply> replies);
  std::string url(std::string_view path = "/") const { return server_->url(path); }
  std::vector<Call> calls() const;
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  RawReply fallback = RawReply::text(200, R"({"ok":true,"result":{}})", {{"Content-Type", "application/json"}});

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<RawReply>> scripts_;  // guarded by mu_
  std::unique_ptr<RawHttpServer> server_;
};

// How a `GatewayPeer` meets its clients.
struct GatewayOptions {
  std::optional<RawTls> tls;  // serve wss:// with this certificate
  // A request that is not a WebSocket upgrade gets this body (200, JSON) for its target, or
  // 404 when none.
  std::function<std::optional<std::string>(const RawRequest&)> http;
  // When set, answers such a request with its status and JSON body instead of `http`.
  std::function<std::pair<int, std::string>(const RawRequest&)> http_reply;
  // When set, an upgrade request it refuses is answered as a plain request instead (a server
  // that has its socket at one path only).
  std::function<bool(const RawRequest&)> upgrade_at;
  // Take the connection and never answer its upgrade: the client's own limit ends it.
  bool silent = false;
  // When set, the frames each new WebSocket client gets in place of `on_connect`; it may wait
  // (on its client's own thread), so a test can hold a platform's first event back.
  std::function<std::vector<std::string>()> on_open;
  // Called, on the client's own thread, where a `GatewayPeer::kHold` frame stands: the frames
  // after it wait until it returns.
  std::function<void()> hold;
};

class GatewayPeer {
 public:
  // A frame to send that closes the connection with a close frame instead.
  static constexpr std::string_view kClose = "\x01close";
  // "{kCloseWith}{code}" or "{kCloseWith}{code}:{reason}": a close frame with that code.
  static constexpr std::string_view kCloseWith = "\x01close-with:";
  // A frame to send that starts with this goes out as a binary frame, without the prefix.
  static constexpr std::string_view kBinary = "\x01binary:";
  // A frame to send that goes out as a ping control frame.
  static constexpr std::string_view kPing = "\x01ping";
  // A frame to send that ends the connection without a close frame, as a dropped line does.
  static constexpr std::string_view kEnd = "\x01end";
  // A frame to send that calls `GatewayOptions::hold` instead.
  static constexpr std::string_view kHold = "\x01hold";

  // `on_connect`: frames sent to each new client; `on_frame`: the frames answering one
  // received frame (none: no answer).
  GatewayPeer(std::vector<std::string> on_connect,
              std::function<std::vector<std::string>(const std::string&)> on_frame, GatewayOptions options = {});
  ~GatewayPeer();
  int port() const;
  std::string url(std::string_view path = "/") const;  // "ws://127.0.0.1:PORT" + path (wss:// with TLS)
  std::string url_for(std::string_view host, std::string_view path = "/") const;  // the same at another name
  std::vector<std::string> received() const;
  std::vector<RawRequest> http_requests() const;
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` clients have ended their connection with a close frame.
  bool wait_for_client_closes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // When each connection was taken and when it ended (steady clock), in the order taken.
  struct Span {
    std::chrono::steady_clock::time_point opened, ended;
  };
  // Waits until `n` connections have ended and gives them.
  std::vector<Span> wait_for_ended(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct Impl;  // in the .cpp; its serve reads it

 private:
  std::shared_ptr<Impl> impl_;
};

class LinePeer {
 public:
  // Each received line starting with a key's prefix is answered with its lines ("\r\n" added).
  explicit LinePeer(std::map<std::string, std::vector<std::string>> answers, std::vector<std::string> greeting = {});
  ~LinePeer();
  int port() const;
  std::vector<std::string> lines() const;
  bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct SignedCall {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

class WebhookCaller {
 public:
  enum class Encoding { hex, base64 };
  struct Scheme {
    std::string signature_header;      // e.g. "X-Hub-Signature-256"
    std::string signature_prefix;      // put before the encoded digest, e.g. "sha256="
    Encoding encoding = Encoding::hex;
    std::string timestamp_header;      // empty: the body alone is signed
    std::string signed_prefix;         // before "{timestamp}:{body}", e.g. "v0:"
  };
  WebhookCaller(Scheme scheme, std::string secret) : scheme_(std::move(scheme)), secret_(std::move(secret)) {}
  // The signature header's value for a body (and timestamp, when the scheme has one).
  std::string signature(std::string_view body, std::string_view timestamp = {}) const;
  // POSTs `body` to 127.0.0.1:port `path` with the scheme's headers and `Connection: close`;
  // `tamper` flips the signature's last character. Returns once the answer's Content-Length
  // bytes arrived or the peer closed.
  SignedCall post(int port, std::string_view path, std::string_view body, std::string_view timestamp = "1700000000",
                  bool tamper = false) const;

 private:
  Scheme scheme_;
  std::string secret_;
};

}  // namespace qv::test
