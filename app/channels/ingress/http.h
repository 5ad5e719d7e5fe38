#pragma once
// The inbound server's HTTP layer: exactly one request per connection, framed by a
// content length or by chunks, "100-continue" answered, plain answers, then the connection
// is closed. Its limits and time spans are fixed.
//
// Thread safety: one call serves one connection; nothing is shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/channels/ingress/routes.h"

namespace qv::channels {

inline constexpr std::size_t INGRESS_MAX_HEAD_BYTES = 32768;
inline constexpr std::size_t INGRESS_READ_CHUNK = 8192;
// Writing an answer is bounded too, so a peer that stops reading cannot hold its slot.
inline constexpr std::chrono::seconds INGRESS_WRITE_TIMEOUT{20};

std::string_view reason_phrase(std::uint16_t status);

// The head of a response: status line, the fixed headers and the response's own headers,
// leaving out any whose name or value holds CR or LF.
std::string response_head(const IngressResponse& response);

// A source of bytes for the reader: `read` gives up to `max` bytes, an empty string at the
// end of the stream, or throws on a read error; it gives up (status 408) past the head's
// deadline when `head` is set.
struct ByteSource {
  virtual ~ByteSource() = default;
  // None when the head deadline passed before any byte came.
  virtual Task<std::optional<std::string>> read(std::size_t max, bool head) = 0;
  // Writes "100 Continue"; failures are ignored.
  virtual Task<void> write_continue() = 0;
};

// The peer closed before sending anything.
struct PeerClosed {};
using ReadOutcome = std::variant<RawIngressRequest, std::uint16_t, PeerClosed>;

// How many body bytes the request's target may send; read once the head is in, so a body
// past it is refused (413) before it is read.
using BodyLimit = std::function<std::size_t(std::string_view target)>;

// `body_limit` null: `INGRESS_MAX_BODY_BYTES` for every target.
Task<ReadOutcome> read_ingress_request(ByteSource& source, const BodyLimit& body_limit = nullptr);

namespace detail {
// Decimal with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text);
// Hexadecimal with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text);
}  // namespace detail

}  // namespace qv::channels
