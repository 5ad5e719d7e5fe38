#pragma once
// The outbound HTTP this area needs, as one small interface: a request with its headers in
// order, a total limit, an idle limit for streamed bodies, a body cap, and never a redirect
// (requests here carry keys). `make_provider_transport` gives the program's implementation;
// everything in the area takes a `ProviderTransport&` so the same code runs against the
// loopback peer of the tests.
//
// Thread safety: implementations may be used from many tasks at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/async/stop_signal.h"

namespace qv::providers {

inline constexpr std::size_t kDefaultBodyCap = 16u * 1024u * 1024u;

struct OutboundRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // Sent in place of `body` when set: shared with the caller, who may send it again.
  std::shared_ptr<const std::string> shared_body;
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::chrono::milliseconds idle_timeout{0};   // streamed bodies: no byte for this long ends it; 0: none
  std::size_t body_cap = kDefaultBodyCap;      // whole bodies past this fail
  std::string user_agent;                      // empty: none sent
  const StopSignal* cancel = nullptr;          // set: the transfer ends with kCancelled
};

struct InboundResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// kConnect and kConnectionLost are the passing network faults worth a second try: no
// connection could be made (name, proxy or server), or it broke before the reply was read.
// kUnavailable: no request can run here at all (libcurl could not be loaded).
enum class TransportFailure { kTimeout, kTooLarge, kCancelled, kConnect, kConnectionLost, kUnavailable, kOther };
struct TransportError {
  TransportFailure kind = TransportFailure::kOther;
  std::string message;  // the transport's own text
};

using FetchResult = std::variant<InboundResponse, TransportError>;

class ProviderTransport {
 public:
  virtual ~ProviderTransport() = default;
  // The whole response, its body capped at `body_cap`.
  virtual Task<FetchResult> fetch(OutboundRequest request) = 0;
  // Streams the body: `on_head` once with the status and headers, then `on_chunk` per
  // piece as it arrives (return false to stop reading). Gives the failure, or nullopt at
  // the body's end or when a callback stopped it.
  virtual Task<std::optional<TransportError>> stream(
      OutboundRequest request,
      std::function<void(int status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head,
      std::function<bool(std::string_view chunk)> on_chunk) = 0;
};

// The program's transport: libcurl on the async runtime, with the system proxy.
std::unique_ptr<ProviderTransport> make_provider_transport(AsyncRuntime& runtime);

}  // namespace qv::providers
