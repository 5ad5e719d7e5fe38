#include "app/channels/runner/websocket.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "app/http/url.h"

namespace qv::channels {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
// How long a close frame may take to leave; the socket is dropped after it either way.
constexpr std::chrono::seconds kCloseLimit{5};

}  // namespace

struct ChannelSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

ChannelSocket::ChannelSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChannelSocket::~ChannelSocket() = default;

Task<Result<std::unique_ptr<ChannelSocket>>> ChannelSocket::connect(std::string url,
                                                                    std::optional<std::chrono::milliseconds> limit) {
  const auto refused = [&url](std::string_view why) {
    return fail(fmt::format("Could not open a WebSocket to {}: {}", url, why));
  };
  auto parsed = http::parse_web_url(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "ws" && parsed->scheme != "wss"))
    co_return refused("the address is not a ws:// or wss:// address");
  if (parsed->scheme == "wss") co_return refused("secure WebSockets (wss://) are not supported here");
  const int port = parsed->port.value_or(80);
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->query.empty()) target += "?" + parsed->query;

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);
  beast::tcp_stream& tcp_layer = impl->ws.next_layer();
  // One limit for resolving, connecting and the upgrade together.
  if (limit) tcp_layer.expires_after(*limit);
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(parsed->host, std::to_string(port), kAsError);
  if (resolve_error) co_return refused(resolve_error.message());
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsError);
  if (connect_error) co_return refused(connect_error == beast::error::timeout ? "no answer in time" : connect_error.message());
  const std::string host = parsed->port ? fmt::format("{}:{}", parsed->host, port) : parsed->host;
  auto [upgrade_error] = co_await impl->ws.async_handshake(host, target, kAsError);
  if (upgrade_error) co_return refused(upgrade_error == beast::error::timeout ? "no answer in time" : upgrade_error.message());
  tcp_layer.expires_never();
  impl->ws.text(true);
  co_return std::unique_ptr<ChannelSocket>(new ChannelSocket(std::move(impl)));
}

Task<Result<void>> ChannelSocket::send_text(std::string text) {
  impl_->ws.text(true);
  auto [error, written] = co_await impl_->ws.async_write(asio::buffer(text), kAsError);
  if (error) co_return fail(error.message());
  co_return ok();
}

Task<Result<ChannelSocket::Message>> ChannelSocket::read(std::chrono::steady_clock::time_point deadline) {
  impl_->buffer.consume(impl_->buffer.size());
  impl_->ws.next_layer().expires_at(deadline);
  auto [error, read] = co_await impl_->ws.async_read(impl_->buffer, kAsError);
  impl_->ws.next_layer().expires_never();
  if (error) {
    if (error == beast::error::timeout)
      end_ = ReadEnd::timed_out;
    else if (error == websocket::error::closed || error == asio::error::eof)
      end_ = ReadEnd::closed;
    else
      end_ = ReadEnd::failed;
    co_return fail(error.message());
  }
  co_return Message{impl_->ws.got_text(), beast::buffers_to_string(impl_->buffer.data())};
}

Task<void> ChannelSocket::close() {
  // A socket the peer closed, or one that timed out, has nothing left to say.
  if (!impl_->ws.is_open()) co_return;
  impl_->ws.next_layer().expires_after(kCloseLimit);
  auto [error] = co_await impl_->ws.async_close(websocket::close_code::normal, kAsError);
  (void)error;
}

}  // namespace qv::channels
