/*
 * Opens the TCP, TLS and WebSocket connections of the channels and flattens their failures into
 * plain error texts. Both stream forms share LineStream::connect and differ in its TLS flag and in
 * how a failure is worded.
 */
#include "app/channels/common/connect.h"

#include <fmt/format.h>

#include <variant>

namespace qv::channels {

std::string_view url_for_messages(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// The reason is passed on without host or port, so a caller that wants them shown must add them.
Task<Result<std::unique_ptr<LineStream>>> tcp_connect(std::string host, std::uint16_t port,
                                                       LineStream::Deadline deadline) {
  auto connected = co_await LineStream::connect(host, port, false, deadline);
  if (auto* failure = std::get_if<LineStream::ConnectFailure>(&connected)) co_return fail(failure->why);
  co_return std::move(std::get<std::unique_ptr<LineStream>>(connected));
}

Task<Result<std::unique_ptr<LineStream>>> tls_connect(std::string host, std::uint16_t port,
                                                       LineStream::Deadline deadline) {
  auto connected = co_await LineStream::connect(host, port, true, deadline);
  if (auto* failure = std::get_if<LineStream::ConnectFailure>(&connected)) {
    // The stage decides the wording, and an invalid server name drops the underlying reason.
    switch (failure->stage) {
      case LineStream::Stage::reach: co_return fail(fmt::format("Could not reach {}:{}: {}", host, port, failure->why));
      case LineStream::Stage::server_name: co_return fail(fmt::format("{} is not a valid TLS server name.", host));
      case LineStream::Stage::handshake: co_return fail(fmt::format("TLS handshake with {} failed: {}", host, failure->why));
    }
  }
  co_return std::move(std::get<std::unique_ptr<LineStream>>(connected));
}

Task<Result<std::unique_ptr<ChannelSocket>>> ws_connect(std::string url, std::chrono::milliseconds limit) {
  co_return co_await ChannelSocket::connect(std::move(url), limit);
}

// Socket and value are held by reference, so both must outlive the awaited send.
Task<Result<void>> ws_send_text(ChannelSocket& socket, const OrderedJson& value) {
  std::string text = value.dump();
  co_return co_await socket.send_text(std::move(text));
}

}  // namespace qv::channels
