#pragma once
// Outbound HTTP: one client drives many requests over libcurl's multi interface on an Asio
// strand, so waiting requests cost no thread.
//
//   qv::http::HttpClient client(rt.executor());
//   qv::http::HttpRequest req{.method = "POST", .url = "https://api.example.com/v1/chat"};
//   req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer ..."}};
//   req.body = payload;
//   req.idle_timeout = std::chrono::seconds(60);
//   req.on_body = [&](std::string_view piece) { parser.feed(piece); return true; };  // streaming
//   qv::http::HttpResult r = co_await client.send(std::move(req));
//   if (!r) return r.error();            // a sentence for the user; r.failure() says what kind
//   if (r->status != 200) ...            // any HTTP status is a response, not a failure
//
// Cancelling the awaiting coroutine (an Asio cancellation slot, `||`, a timeout race) stops the
// request at once: its connection is dropped and the result is a `cancelled` failure.
//
// Thread safety: `send` may be called from any thread and awaited on any executor. The
// `on_head`/`on_body` callbacks run on the client's strand, one at a time per client: keep them
// short and never block in them. The client must be destroyed before its io_context; destroying
// it fails the requests still running with `cancelled`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/result.h"
#include "app/platform/proxy.h"

namespace qv::http {

inline constexpr std::string_view kDefaultUserAgent = "Quonvelli/0.1.1";
inline constexpr std::size_t kDefaultMaxBodyBytes = 32u * 1024 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Status and headers of the final response, as they arrived.
struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;  // empty when `on_body` took the body
  std::string url;   // the address that answered (differs after a followed redirect)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // http:// or https:// only
  std::vector<HttpHeader> headers;  // sent in this order; a User-Agent here replaces the default
  std::string body;                 // sent as is when non-empty (or for POST/PUT/PATCH)
  // Sent in place of `body` when set: a body its caller keeps (to send it again) is shared
  // with the transfer, which holds it until it ends, rather than copied.
  std::shared_ptr<const std::string> shared_body;

  std::chrono::milliseconds total_timeout{0};       // whole request; 0: no limit
  std::chrono::milliseconds idle_timeout{60'000};   // longest wait without a byte; 0: no limit
  std::chrono::milliseconds connect_timeout{30'000};
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // counted on the decoded body, streamed or not

  // Redirects are returned as responses unless this is set. Even then a request that carries
  // credentials (Authorization, Cookie, an API-key or token header, or a user in the URL) never
  // follows one: the 3xx response comes back instead.
  bool follow_redirects = false;

  // HTTP/1.1 only: no HTTP/2, neither offered in the TLS handshake nor asked for in clear.
  bool http1_only = false;

  // Called once with the final status and headers, before any body. Return false to stop.
  std::function<bool(const HttpResponseHead&)> on_head;
  // When set, the body goes here piece by piece instead of into HttpResponse::body.
  // Return false to stop (the result is then a `cancelled` failure).
  std::function<bool(std::string_view)> on_body;
};

enum class HttpFailure {
  none,
  invalid_request,  // bad URL, method or header
  resolve,          // host name not found
  connect,          // no connection (or no connection in time)
  proxy,            // the proxy could not be reached or refused the tunnel
  tls,              // certificate not trusted or the secure handshake failed
  timeout,          // total_timeout passed
  idle_timeout,     // idle_timeout passed without a byte
  too_large,        // body past max_body_bytes
  connection_lost,  // the peer closed or broke the connection mid-way
  cancelled,        // the caller cancelled or a callback returned false
  unavailable,      // libcurl could not be loaded or set up: no request can run here
  other,
};

// A response, or a failure with its user-facing sentence and its kind.
class HttpResult : public Result<HttpResponse> {
 public:
  HttpResult(HttpResponse response) : Result<HttpResponse>(std::move(response)) {}
  HttpResult(HttpFailure failure, Error error) : Result<HttpResponse>(std::move(error)), failure_(failure) {}
  // A placeholder failure without a sentence, for containers such as std::future.
  HttpResult() : HttpResult(HttpFailure::other, Error{}) {}
  HttpFailure failure() const { return failure_; }

 private:
  HttpFailure failure_ = HttpFailure::none;
};

// A caller's own sentence for a request that reached nobody ("Could not reach Telegram."),
// followed by the failure's sentence when no request can run here at all (libcurl missing),
// so nobody looks for a network fault.
std::string unreachable(std::string_view sentence, const HttpResult& failed);
// The same for a failure that is no HTTP answer (a WebSocket that did not open, an address
// that would not read): the library's sentence follows only when libcurl could not be loaded.
std::string unreachable(std::string_view sentence);

// The sentence saying libcurl could not be loaded; none when it was. Without it no request
// runs and no address can be read.
std::optional<std::string> web_unavailable();

// Test seam, set only by code: lets a test serve a real host name from a loopback server with
// a certificate from a test authority while every URL rule stays as in production.
struct HttpConnectTo {
  std::string host;  // as written in URLs
  int port = 443;
  std::string address = "127.0.0.1";  // where to connect instead
  int to_port = 0;                    // 0: the same port
};
struct HttpTestSeam {
  std::string extra_trust_pem;  // PEM certificates trusted in addition to the system bundle
  std::vector<HttpConnectTo> connect_to;
  // The clock the requests' total and idle limits are measured and waited on, so a test can
  // let a limit pass without waiting it out; null: the steady clock and Asio's timers.
  const TimeSource* clock = nullptr;
};

// A host name the client connects to only at these addresses, never resolving it itself.
struct HttpPin {
  std::string host;
  int port = 443;
  std::vector<std::string> addresses;  // IPv4 or IPv6 literals
};

struct HttpClientOptions {
  std::string user_agent = std::string(kDefaultUserAgent);
  // Unset: the system proxy (read once per process). Set: this record instead; a record
  // without any proxy address means direct connections.
  std::optional<platform::SystemProxy> proxy;
  // A client with pins connects directly whatever `proxy` says: a proxy would resolve the
  // name itself and reach addresses the caller never checked.
  std::vector<HttpPin> pins;
  // The server's certificate is taken whatever it is (a device with its own self-signed one,
  // when the person said so); a proxy's certificate is still checked.
  bool accept_any_certificate = false;
  HttpTestSeam test;
};

class HttpClient {
 public:
  explicit HttpClient(asio::any_io_executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<HttpResult> send(HttpRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True when the header carries a credential (and so must never follow a redirect).
bool is_credential_header(std::string_view name);

// The standard reason phrase of an HTTP status ("Not Found"), or empty for one without.
std::string_view reason_phrase(int status);

}  // namespace qv::http
