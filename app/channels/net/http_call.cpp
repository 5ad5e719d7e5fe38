#include "app/channels/net/http_call.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

namespace qv::channels {

Task<http::HttpResult> http_call(http::HttpRequest request, http::HttpClientOptions options) {
  // Awaited on its own line: g++ 12 mishandles temporaries beside a co_await.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  http::HttpClient client(executor, std::move(options));
  co_return co_await client.send(std::move(request));
}

Task<http::HttpResult> http_call(http::HttpRequest request) {
  http::HttpClientOptions options;
  co_return co_await http_call(std::move(request), std::move(options));
}

std::string http_status_line(int status, std::string_view when_unknown) {
  const std::string_view phrase = http::reason_phrase(status);
  if (phrase.empty())
    return when_unknown.empty() ? std::to_string(status) : fmt::format("{} {}", status, when_unknown);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace qv::channels
