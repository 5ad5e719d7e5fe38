#include "app/channels/synology/nas_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "app/channels/net/http_call.h"
#include "app/http/url.h"

namespace qv::channels::synology {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kAnswerBytes = 1'000'000;

bool is_address(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// A TLS session to the NAS that accepts whatever certificate it shows.
struct Session {
  explicit Session(const asio::any_io_executor& ex) : context(ssl::context::tls_client), stream(ex, context) {}
  ssl::context context;
  beast::ssl_stream<beast::tcp_stream> stream;
};

Task<Result<std::unique_ptr<Session>>> open_session(const http::Url& url, std::chrono::seconds limit) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto session = std::make_unique<Session>(ex);
  session->stream.set_verify_mode(ssl::verify_none);
  if (!is_address(url.host)) SSL_set_tlsext_host_name(session->stream.native_handle(), url.host.c_str());
  auto& tcp_layer = beast::get_lowest_layer(session->stream);
  tcp_layer.expires_after(limit);
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(url.host, std::to_string(url.port_or_default()), kAsError);
  if (resolve_error) co_return fail(resolve_error.message());
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsError);
  if (connect_error) co_return fail(connect_error.message());
  auto [handshake_error] = co_await session->stream.async_handshake(ssl::stream_base::client, kAsError);
  if (handshake_error) co_return fail(handshake_error.message());
  co_return session;
}

Task<NasOutcome> any_certificate_call(const NasRequest& request, const http::Url& url) {
  auto session = co_await open_session(url, request.limit);
  if (!session) co_return NasOutcome{.why = session.error().message};
  auto& stream = (*session)->stream;
  const std::string target = (url.path.empty() ? std::string("/") : url.path) +
                             (url.query.empty() ? std::string() : "?" + url.query);
  beast::http::request<beast::http::string_body> out{
      beast::http::string_to_verb(request.method) == beast::http::verb::unknown
          ? beast::http::verb::get
          : beast::http::string_to_verb(request.method),
      target, 11};
  out.set(beast::http::field::host, url.port ? url.host + ":" + std::to_string(*url.port) : url.host);
  out.set(beast::http::field::user_agent, "Quonvelli");
  out.set(beast::http::field::connection, "close");
  if (!request.content_type.empty()) out.set(beast::http::field::content_type, request.content_type);
  out.body() = request.body;
  out.prepare_payload();
  auto [write_error, written] = co_await beast::http::async_write(stream, out, kAsError);
  if (write_error) co_return NasOutcome{.why = write_error.message()};
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(kAnswerBytes);
  auto [read_error, read] = co_await beast::http::async_read(stream, buffer, parser, kAsError);
  if (read_error) co_return NasOutcome{.why = read_error.message()};
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  (void)co_await stream.async_shutdown(kAsError);
  auto& answer = parser.get();
  co_return NasOutcome{.answer = NasAnswer{static_cast<int>(answer.result_int()), std::move(answer.body())}};
}

}  // namespace

Task<NasOutcome> nas_call(NasRequest request) {
  const auto url = http::parse_web_url(request.url);
  if (request.self_signed && url && url->scheme == "https") co_return co_await any_certificate_call(request, *url);
  http::HttpRequest plain{.method = request.method, .url = request.url};
  if (!request.content_type.empty()) plain.headers = {{"Content-Type", request.content_type}};
  plain.body = request.body;
  plain.total_timeout = request.limit;
  auto answer = co_await http_call(std::move(plain));
  if (!answer) co_return NasOutcome{.why = answer.error().message};
  co_return NasOutcome{.answer = NasAnswer{answer->status, std::move(answer->body)}};
}

}  // namespace qv::channels::synology
