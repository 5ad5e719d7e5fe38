/*
 * Carries a client connection over TCP, plain or under TLS, read by lines or by counted bytes. TLS
 * is set up either while connecting or later on a plain connection, both through one handshake
 * routine. The same stream object serves both cases, and a flag picks the layer that reads and
 * writes use. Bytes received beyond a line stay in a shared buffer, which the next read of either
 * kind uses first. Each operation sets the TCP layer's timer and clears it when done, so
 * operations on one connection must not overlap.
 */
#include "app/channels/net/line_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace qv::channels {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Results arrive as a tuple with the error first, so a network failure is a value to inspect and
// not an exception.
constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
// How long one write may take.
constexpr std::chrono::seconds kWriteLimit{30};

bool is_address(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// A DNS name as certificates name one: labels of letters, digits, "-" and "_", 1 to 63 long,
// neither starting nor ending with "-", 253 characters at most without a final dot.
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // The bound includes host.size() so that an empty last label is seen. "a.." loses one dot and
  // becomes "a.": after "a", start is 2, equal to the size, and the empty label is refused.
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}
}  // namespace

// The context must stay declared before the stream, which is constructed from it.
struct LineStream::Impl {
  Impl(asio::any_io_executor ex, bool tls) : context(ssl::context::tls_client), stream(ex, context), tls(tls) {}
  ssl::context context;
  beast::ssl_stream<beast::tcp_stream> stream;
  bool tls;
  std::string buffer;
};

// Sets no time limit itself: the caller arms the TCP layer's timer before the call and clears it
// afterwards. An empty result means success.
Task<std::optional<LineStream::ConnectFailure>> LineStream::handshake(Impl& impl, const std::string& host,
                                                                      bool address) {
  // The stream's own session was made with the context: its verify mode is set on it.
  impl.context.set_default_verify_paths();
  // The certificate store, unlike the mode, is reached through the context, so loading it after
  // the stream was made still takes effect.
  impl.stream.set_verify_mode(ssl::verify_peer);
  impl.stream.set_verify_callback(ssl::host_name_verification(host));
  // Server name indication is for names only, never for an address.
  if (!address) SSL_set_tlsext_host_name(impl.stream.native_handle(), host.c_str());
  auto [handshake_error] = co_await impl.stream.async_handshake(ssl::stream_base::client, kAsError);
  if (handshake_error)
    co_return LineStream::ConnectFailure{LineStream::Stage::handshake, handshake_error.message(),
                                         handshake_error == beast::error::timeout};
  co_return std::nullopt;
}

LineStream::LineStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
LineStream::~LineStream() = default;

Task<std::variant<std::unique_ptr<LineStream>, LineStream::ConnectFailure>> LineStream::connect(std::string host,
                                                                                              std::uint16_t port,
                                                                                              bool tls,
                                                                                              Deadline deadline) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex, tls);
  const bool address = is_address(host);
  // Refused before resolving: such a text must not reach the resolver as a name.
  if (tls && !address && !is_dns_name(host)) co_return ConnectFailure{Stage::server_name, {}};
  auto& tcp_layer = beast::get_lowest_layer(impl->stream);
  tcp_layer.expires_at(deadline);
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAsError);
  if (resolve_error) co_return ConnectFailure{Stage::reach, resolve_error.message()};
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsError);
  // A passed deadline is the reason, whatever error the cancelled step gave: the TLS layer
  // may see the timer's cancellation as an aborted operation.
  const auto passed = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  if (connect_error)
    co_return ConnectFailure{Stage::reach, connect_error.message(), connect_error == beast::error::timeout || passed()};
  // Lines are small and each is awaited by the server: never hold one back.
  boost::system::error_code ignored;
  // A failure here costs only some delay, so the connection goes on without the option.
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  if (tls) {
    auto failure = co_await handshake(*impl, host, address);
    if (failure) {
      failure->timed_out = failure->timed_out || passed();
      co_return *failure;
    }
  }
  // Without this the connect deadline would stay armed and end a later operation.
  tcp_layer.expires_never();
  co_return std::unique_ptr<LineStream>(new LineStream(std::move(impl)));
}

// Sends all the bytes or fails, in which case some may already have gone out. The time limit
// covers the whole write, not each piece. The bytes are held by value so that they outlive the
// awaits.
Task<Result<void>> LineStream::write(std::string bytes) {
  auto& tcp_layer = beast::get_lowest_layer(impl_->stream);
  tcp_layer.expires_after(kWriteLimit);
  boost::system::error_code error;
  if (impl_->tls) {
    std::tie(error, std::ignore) = co_await asio::async_write(impl_->stream, asio::buffer(bytes), kAsError);
  } else {
    std::tie(error, std::ignore) = co_await asio::async_write(tcp_layer, asio::buffer(bytes), kAsError);
  }
  tcp_layer.expires_never();
  if (error) co_return fail(error.message());
  co_return ok();
}

// Returns one line without its ending. With a limit of 5, the buffer may hold 7 bytes: "hello"
// with CR and LF just fits, "abcdef" with LF is read and then refused by the final length check,
// and 7 bytes without LF end as not_found.
Task<std::variant<std::string, LineStream::ReadFailure>> LineStream::read_line(std::size_t limit, Deadline deadline) {
  auto& tcp_layer = beast::get_lowest_layer(impl_->stream);
  tcp_layer.expires_at(deadline);
  // One byte past the limit tells a line that is too long from one that just fits.
  auto buffer = asio::dynamic_buffer(impl_->buffer, limit + 2);
  boost::system::error_code error;
  std::size_t size = 0;
  if (impl_->tls) {
    std::tie(error, size) = co_await asio::async_read_until(impl_->stream, buffer, '\n', kAsError);
  } else {
    std::tie(error, size) = co_await asio::async_read_until(tcp_layer, buffer, '\n', kAsError);
  }
  tcp_layer.expires_never();
  std::string line;
  if (!error) {
    // The size counts the newline. From "a\r\nb\n" it is 3: the line becomes "a" and "b\n" waits
    // for the next read.
    line = impl_->buffer.substr(0, size - 1);
    impl_->buffer.erase(0, size);
    if (line.ends_with('\r')) line.pop_back();
  } else if (error == asio::error::eof || error == ssl::error::stream_truncated) {
    // A last line without a newline is still delivered; the read after it finds the buffer empty
    // and reports the end. A TLS peer that closes without its closing message is treated the same
    // way.
    if (impl_->buffer.empty()) co_return ReadFailure{ReadEnd::end_of_stream, error.message()};
    line = std::move(impl_->buffer);
    impl_->buffer.clear();
  } else if (error == asio::error::not_found) {
    // The text stays in the buffer, so reading again with the same limit ends the same way.
    co_return ReadFailure{ReadEnd::too_long, error.message()};
  } else if (error == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
    // The stream's timer may end the read as cancelled rather than as timed out.
    co_return ReadFailure{ReadEnd::timed_out, error.message()};
  } else {
    co_return ReadFailure{ReadEnd::failed, error.message()};
  }
  if (line.size() > limit) co_return ReadFailure{ReadEnd::too_long, "line too long"};
  co_return line;
}

}  // namespace qv::channels

namespace qv::channels {

Task<std::optional<LineStream::ConnectFailure>> LineStream::start_tls(std::string host, Deadline deadline) {
  const bool address = is_address(host);
  if (!address && !is_dns_name(host)) co_return ConnectFailure{Stage::server_name, {}};
  // Whatever arrived before the handshake came unprotected; if kept, it would later be read as
  // though it had come over TLS.
  impl_->buffer.clear();
  auto& tcp_layer = beast::get_lowest_layer(impl_->stream);
  tcp_layer.expires_at(deadline);
  auto failure = co_await handshake(*impl_, host, address);
  tcp_layer.expires_never();
  if (failure) co_return failure;
  // Set only after success, since from here on reads and writes go through the TLS layer.
  impl_->tls = true;
  co_return std::nullopt;
}

// Takes exactly the given number of bytes or fails, under one deadline for the whole block.
// Without keep the bytes are read and dropped, and the result is an empty string.
Task<std::variant<std::string, LineStream::ReadFailure>> LineStream::read_bytes(std::uint64_t size, bool keep,
                                                                               Deadline deadline) {
  constexpr std::size_t kChunk = 65536;
  std::string kept;
  // What the last line read brought along comes first.
  const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(size, impl_->buffer.size()));
  if (keep) kept.assign(impl_->buffer, 0, buffered);
  // For a size of 10 with 4 bytes buffered, these 4 are used up and 6 are left to receive. If the
  // buffer covers the size, the loop below does not run.
  impl_->buffer.erase(0, buffered);
  std::uint64_t left = size - buffered;
  // The full size is reserved at once, so a caller that keeps the bytes must bound it beforehand.
  if (keep) kept.reserve(static_cast<std::size_t>(size));
  std::string scratch(kChunk, '\0');
  auto& tcp_layer = beast::get_lowest_layer(impl_->stream);
  tcp_layer.expires_at(deadline);
  while (left > 0) {
    // Never asks for more than is left, so what follows the block stays in the stream for the next
    // read.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    boost::system::error_code error;
    std::size_t got = 0;
    if (impl_->tls) {
      std::tie(error, got) = co_await impl_->stream.async_read_some(asio::buffer(scratch.data(), want), kAsError);
    } else {
      std::tie(error, got) = co_await tcp_layer.async_read_some(asio::buffer(scratch.data(), want), kAsError);
    }
    if (keep) kept.append(scratch, 0, got);
    left -= got;
    // An error that comes together with the last bytes needed does not matter: the block is
    // complete.
    if (error && left > 0) {
      tcp_layer.expires_never();
      if (error == asio::error::eof || error == ssl::error::stream_truncated)
        co_return ReadFailure{ReadEnd::end_of_stream, "the server closed the connection"};
      if (error == beast::error::timeout || std::chrono::steady_clock::now() >= deadline)
        co_return ReadFailure{ReadEnd::timed_out, "no answer in time"};
      co_return ReadFailure{ReadEnd::failed, error.message()};
    }
  }
  tcp_layer.expires_never();
  co_return kept;
}

}  // namespace qv::channels
