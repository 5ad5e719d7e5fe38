#pragma once
// The raw connections of the socket-based channels, with failures worded as whole sentences
// (a runner shows a failed run's text as the connection's status): a TCP stream, a TLS
// stream over TCP (the server's certificate checked against the system's trust and its
// name), a WebSocket, and one JSON value sent as a WebSocket text frame. Each connect takes
// the caller's deadline, so a silent server never holds a runner.
//
// Thread safety: nothing is shared; a stream belongs to the coroutine that opened it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/net/line_stream.h"
#include "app/channels/runner/websocket.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

// The system's text of the failed resolve or connect.
Task<Result<std::unique_ptr<LineStream>>> tcp_connect(std::string host, std::uint16_t port,
                                                       LineStream::Deadline deadline);
// "Could not reach {host}:{port}: {why}", "{host} is not a valid TLS server name." or
// "TLS handshake with {host} failed: {why}".
Task<Result<std::unique_ptr<LineStream>>> tls_connect(std::string host, std::uint16_t port,
                                                       LineStream::Deadline deadline);
// "Could not open a WebSocket to {url}: {why}", the URL shown only up to its first "?" or
// "#", so a token in the query never reaches a message.
Task<Result<std::unique_ptr<ChannelSocket>>> ws_connect(std::string url, std::chrono::milliseconds limit);
// The value's compact JSON, keys in its own order, as one text frame.
Task<Result<void>> ws_send_text(ChannelSocket& socket, const OrderedJson& value);

// The part of a URL before its first "?" or "#".
std::string_view url_for_messages(std::string_view url);

}  // namespace qv::channels
