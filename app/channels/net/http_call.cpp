#include "app/channels/net/http_call.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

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
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  const std::string_view phrase(reason.data(), reason.size());
  // Beast also names codes of nginx and of some proxies (444, 499, 599), which no standard
  // gives a phrase.
  const bool standard = status != 444 && status != 499 && status != 599;
  if (!standard || phrase.empty() || phrase == "<unknown-status>")
    return when_unknown.empty() ? std::to_string(status) : fmt::format("{} {}", status, when_unknown);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace qv::channels
