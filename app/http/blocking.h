#pragma once
// A GET that runs on the calling thread, for code that lives on OS threads of its own and
// streams large bodies onwards (the speech-model server, the native runtime downloads). The
// body goes to the caller piece by piece as it arrives, so the caller's own writes pace the
// download. Proxies, trust and test seams come from the same `HttpClientOptions` as the
// asynchronous client.
//
// Thread safety: a client holds only its options; `get` may run on several threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http.h"

namespace qv::http {

struct BlockingGet {
  std::string url;  // http:// or https://
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{0};  // 0: no limit
  // Asked before each redirect is followed, with the number of addresses visited so far (the
  // first one included) and the absolute address next: a sentence refuses it and fails the
  // request with that sentence. Unset: up to ten redirects are followed.
  std::function<std::optional<std::string>(std::size_t visited, const std::string& next)> redirect_rule;
  // Deliver every byte the peer sends until it closes, whatever Content-Length says (the
  // request asks for "Connection: close"), so a caller can tell a body longer than declared.
  bool read_until_close = false;
  // The final head, before any body. False stops the request (a `cancelled` failure).
  std::function<bool(const HttpResponseHead&)> on_head;
  // Pieces of the body; unset collects it into the response. False stops the request.
  std::function<bool(std::string_view)> on_body;
  std::size_t piece_bytes = 65'536;  // the largest piece handed to `on_body`
};

class BlockingHttpClient {
 public:
  explicit BlockingHttpClient(HttpClientOptions options = {});
  ~BlockingHttpClient();
  BlockingHttpClient(BlockingHttpClient&&) noexcept;
  BlockingHttpClient& operator=(BlockingHttpClient&&) noexcept;

  // Runs the request to its end. Any status is a response; failures carry their sentence.
  HttpResult get(const BlockingGet& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
