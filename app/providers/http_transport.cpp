// The program's transport: the shared HTTP client, never following a redirect.

#include "app/async/runtime.h"
#include "app/http/http.h"
#include "app/providers/transport.h"

namespace qv::providers {

namespace {

// Adapts the shared HTTP client to the ProviderTransport interface. A request is converted by
// to_http and goes through run, which adds cancellation; the outcome comes back as a response or
// as a TransportError whose kind is chosen here. HTTP statuses pass through unjudged, so an error
// status is still a response. Total and idle timeouts become one kind, and resolve, connect and
// proxy failures become another.
TransportFailure kind_of(http::HttpFailure f) {
  switch (f) {
    case http::HttpFailure::timeout:
    case http::HttpFailure::idle_timeout: return TransportFailure::kTimeout;
    case http::HttpFailure::too_large: return TransportFailure::kTooLarge;
    case http::HttpFailure::cancelled: return TransportFailure::kCancelled;
    case http::HttpFailure::resolve:
    case http::HttpFailure::connect:
    case http::HttpFailure::proxy: return TransportFailure::kConnect;
    case http::HttpFailure::connection_lost: return TransportFailure::kConnectionLost;
    case http::HttpFailure::unavailable: return TransportFailure::kUnavailable;
    default: return TransportFailure::kOther;
  }
}

// Lower-cases ASCII letters only, so that readers can look names up in one spelling. Order and
// repeated headers are kept.
std::vector<std::pair<std::string, std::string>> lowered(const std::vector<http::HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    std::string name = h.name;
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(std::move(name), h.value);
  }
  return out;
}

// Moves the URL, headers and body out of the request, which must not be sent again afterwards.
http::HttpRequest to_http(OutboundRequest& r) {
  http::HttpRequest req;
  req.method = r.method;
  req.url = std::move(r.url);
  for (auto& [k, v] : r.headers) req.headers.push_back({std::move(k), std::move(v)});
  if (!r.user_agent.empty()) req.headers.push_back({"User-Agent", r.user_agent});
  req.body = std::move(r.body);
  req.shared_body = std::move(r.shared_body);
  req.total_timeout = r.total_timeout;
  req.idle_timeout = r.idle_timeout;
  req.max_body_bytes = r.body_cap;
  req.follow_redirects = false;  // requests here carry keys
  return req;
}

class HttpTransport final : public ProviderTransport {
 public:
  explicit HttpTransport(AsyncRuntime& rt) : client_(rt.executor()) {}

  Task<FetchResult> fetch(OutboundRequest request) override {
    // A plain pointer to the caller's signal, so the signal has to stay alive until the request
    // ends.
    const auto* cancel = request.cancel;
    auto result = co_await run(to_http(request), cancel);
    if (!result.ok()) co_return TransportError{kind_of(result.failure()), result.error().message};
    InboundResponse out;
    out.status = result->status;
    out.headers = lowered(result->headers);
    out.body = std::move(result->body);
    co_return out;
  }

  Task<std::optional<TransportError>> stream(
      OutboundRequest request,
      std::function<void(int, const std::vector<std::pair<std::string, std::string>>&)> on_head,
      std::function<bool(std::string_view)> on_chunk) override {
    const auto* cancel = request.cancel;
    auto req = to_http(request);
    // Both callbacks below refer to locals of this coroutine, whose frame stays alive while it
    // waits for run.
    bool stopped_by_reader = false;
    req.on_head = [&](const http::HttpResponseHead& head) {
      on_head(head.status, lowered(head.headers));
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      if (on_chunk(piece)) return true;
      stopped_by_reader = true;
      return false;
    };
    auto result = co_await run(std::move(req), cancel);
    // When the reader returned false, ending early was its own choice, so a failed result is not
    // reported as a transport error. Without the flag the two cases would look the same.
    if (result.ok() || stopped_by_reader) co_return std::nullopt;
    co_return TransportError{kind_of(result.failure()), result.error().message};
  }

 private:
  Task<http::HttpResult> run(http::HttpRequest req, const StopSignal* cancel) {
    if (!cancel) co_return co_await client_.send(std::move(req));
    std::optional<http::HttpResult> out;
    // The lambda captures nothing and takes the client, request and slot as parameters, because a
    // coroutine's captures live in the lambda object and not in its frame. The result is handed
    // over through the slot.
    bool finished = co_await until_stopped(
        [](http::HttpClient& c, http::HttpRequest r, std::optional<http::HttpResult>& slot) -> Task<void> {
          slot.emplace(co_await c.send(std::move(r)));
        }(client_, std::move(req), out),
        *cancel);
    // A stop becomes an ordinary cancelled result, so fetch and stream need no branch of their own
    // and kind_of maps it to kCancelled.
    if (!finished || !out) co_return http::HttpResult(http::HttpFailure::cancelled, Error("The request was stopped."));
    co_return std::move(*out);
  }

  http::HttpClient client_;
};

}  // namespace

std::unique_ptr<ProviderTransport> make_provider_transport(AsyncRuntime& runtime) {
  return std::make_unique<HttpTransport>(runtime);
}

}  // namespace qv::providers
