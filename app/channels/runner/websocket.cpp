/*
 * Opens and runs client WebSocket connections over plain TCP or TLS, with Boost.Beast doing the
 * protocol work. The URL's scheme picks the stream type once, behind a virtual interface, and
 * sending, reading and closing are then the same for both. Opening goes through resolve, connect,
 * TLS handshake and upgrade in that order, and a failure at one of these steps becomes a sentence
 * with the shortened URL. Opening, reading and closing share the timer of the lowest TCP layer, so
 * each must set it for itself. A count of writes in flight tells close whether a closing handshake
 * may start.
 */
#include "app/channels/runner/websocket.h"

#include <openssl/ssl.h>

#include <type_traits>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so failures are
// handled as values.
constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
// How long a close frame may take to leave; the socket is dropped after it either way.
constexpr std::chrono::seconds kCloseLimit{5};

}  // namespace

// One socket over plain TCP or over TLS; the frames are the same either way.
struct ChannelSocket::Impl {
  virtual ~Impl() = default;
  // The lowest layer holds the timer, so a limit set here also bounds the TLS and WebSocket
  // operations running above it.
  virtual beast::tcp_stream& tcp() = 0;
  virtual Task<boost::system::error_code> secure(const std::string& host) = 0;
  virtual Task<boost::system::error_code> upgrade(const std::string& host, const std::string& target) = 0;
  virtual void add_headers(std::vector<std::pair<std::string, std::string>> headers) = 0;
  // Meaningful only after the upgrade has received an HTTP response.
  virtual int declined_status() const = 0;
  virtual Task<boost::system::error_code> write_text(const std::string& text) = 0;
  virtual Task<boost::system::error_code> write_binary(const std::string& bytes) = 0;
  virtual void trust(const std::string& pem) = 0;
  virtual Task<boost::system::error_code> write_ping() = 0;
  // Set by the read that sees a ping or a pong; read from the socket's other user.
  std::atomic<std::chrono::steady_clock::rep> last_control{0};
  StopSignal control_heard;
  // The next whole message into `buffer`, and whether it was text.
  virtual Task<std::pair<boost::system::error_code, bool>> read_message() = 0;
  virtual bool is_open() const = 0;
  virtual Task<void> close_normally() = 0;
  virtual websocket::close_reason close_reason() const = 0;
  beast::flat_buffer buffer;
};

namespace {

// The TLS context, made before the stream that is made with it and kept as long.
struct ClientContext {
  ClientContext() : context(ssl::context::tls_client) { context.set_default_verify_paths(); }
  ssl::context context;
};
// Takes the context's place as first base for plain TCP, which needs none.
struct NoContext {};

// The context is a base class rather than a member because bases are built before members and
// destroyed after them: `ws` is created from the context and must not outlive it.
template <class Next>
struct SocketOver final : std::conditional_t<std::is_same_v<Next, beast::tcp_stream>, NoContext, ClientContext>,
                          ChannelSocket::Impl {
  explicit SocketOver(const asio::any_io_executor& ex) : ws(make(ex)) {}
  // Runs while `ws` is being initialised. The context base exists by then, but `response`,
  // declared after `ws`, does not and must not be touched here.
  websocket::stream<Next> make(const asio::any_io_executor& ex) {
    // The branch not taken is discarded at compile time; NoContext has no `context` member, so an
    // ordinary `if` would not compile.
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) return websocket::stream<Next>(ex);
    else return websocket::stream<Next>(ex, this->context);
  }

  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(ws); }
  Task<boost::system::error_code> secure(const std::string& host) override {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      // Plain TCP reports success at once, which lets the opening code call this step for both
      // kinds.
      co_return boost::system::error_code{};
    } else {
      auto& stream = ws.next_layer();
      // Both settings must precede the handshake. verify_peer makes an untrusted certificate fail
      // it, and the callback also requires the certificate to match `host`; without the callback,
      // a trusted certificate for another name would be accepted.
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(host));
      boost::system::error_code address_error;
      // The parse serves only as a test: an IP literal gives no error and skips the call below,
      // while "localhost" gives one and is sent as the server name.
      asio::ip::make_address(host, address_error);
      // Server name indication is for names only, never for an address.
      if (address_error) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
      auto [error] = co_await stream.async_handshake(ssl::stream_base::client, kAsError);
      co_return error;
    }
  }
  Task<boost::system::error_code> upgrade(const std::string& host, const std::string& target) override {
    // The server's answer is kept in `response`, so the status of a declined upgrade can still be
    // read afterwards.
    auto [error] = co_await ws.async_handshake(response, host, target, kAsError);
    if (!error) {
      ws.text(true);
      // Beast runs this callback from within a read, so without a running read no ping or pong is
      // noticed. It answers pings by itself; the callback only records that the peer was heard.
      // Close frames are left out because the read reports them as its error.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) {
          // Stored before the signal is raised, so a waiter it wakes finds the new time.
          last_control.store(std::chrono::steady_clock::now().time_since_epoch().count());
          control_heard.request();
        }
      });
    }
    co_return error;
  }
  void add_headers(std::vector<std::pair<std::string, std::string>> headers) override {
    // The decorator runs while the upgrade request is built, so this must be called before
    // upgrade. As `set` replaces a field of the same name, a name listed twice keeps its last
    // value.
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
  }
  int declined_status() const override { return static_cast<int>(response.result_int()); }
  Task<boost::system::error_code> write_text(const std::string& text) override {
    ws.text(true);
    auto [error, written] = co_await ws.async_write(asio::buffer(text), kAsError);
    co_return error;
  }
  Task<boost::system::error_code> write_binary(const std::string& bytes) override {
    // Text or binary is a setting of the stream, not of a single write, so it is switched for this
    // message and put back to text afterwards, also when the write failed.
    ws.binary(true);
    auto [error, written] = co_await ws.async_write(asio::buffer(bytes), kAsError);
    ws.text(true);
    co_return error;
  }
  Task<boost::system::error_code> write_ping() override {
    auto [error] = co_await ws.async_ping(websocket::ping_data{}, kAsError);
    co_return error;
  }
  // Does nothing over plain TCP. Over TLS it works although the stream already exists, because
  // OpenSSL sessions look authorities up in their context's store. Text that does not parse is
  // ignored, and the handshake then goes by the system's authorities alone.
  void trust(const std::string& pem) override {
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      boost::system::error_code ignored;
      this->context.add_certificate_authority(asio::buffer(pem), ignored);
    }
  }
  Task<std::pair<boost::system::error_code, bool>> read_message() override {
    // Completes with a whole message, however many frames it came in. After an error the text flag
    // means nothing, and the caller does not look at it.
    auto [error, read] = co_await ws.async_read(buffer, kAsError);
    co_return std::pair{error, ws.got_text()};
  }
  bool is_open() const override { return ws.is_open(); }
  websocket::close_reason close_reason() const override { return ws.reason(); }
  Task<void> close_normally() override {
    auto [error] = co_await ws.async_close(websocket::close_code::normal, kAsError);
    (void)error;
  }

  websocket::stream<Next> ws;
  websocket::response_type response;
};

}  // namespace

ChannelSocket::ChannelSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChannelSocket::~ChannelSocket() = default;

Task<Result<std::unique_ptr<ChannelSocket>>> ChannelSocket::connect(std::string url,
                                                                    std::optional<std::chrono::milliseconds> limit,
                                                                    std::optional<std::string> extra_trust_pem) {
  // The empty list and the null pointer switch off the header and status steps in open.
  std::vector<std::pair<std::string, std::string>> no_headers;
  std::shared_ptr<int> no_status;
  co_return co_await open(std::move(url), limit, std::move(extra_trust_pem), std::move(no_headers), std::move(no_status));
}

Task<Result<std::unique_ptr<ChannelSocket>>> ChannelSocket::connect(
    std::string url, std::optional<std::chrono::milliseconds> limit,
    std::vector<std::pair<std::string, std::string>> headers, std::shared_ptr<int> declined) {
  std::optional<std::string> no_trust;
  co_return co_await open(std::move(url), limit, std::move(no_trust), std::move(headers), std::move(declined));
}


Task<Result<std::unique_ptr<ChannelSocket>>> ChannelSocket::open(
    std::string url, std::optional<std::chrono::milliseconds> limit, std::optional<std::string> extra_trust_pem,
    std::vector<std::pair<std::string, std::string>> headers, std::shared_ptr<int> declined) {
  // A token in the query string must never reach a status or a log line.
  const std::string shown(url.substr(0, url.find_first_of("?#")));
  // Holds a reference to `shown`; both live in this coroutine's frame, so it stays valid across
  // the awaits below.
  const auto refused = [&shown](std::string_view why) {
    return fail(fmt::format("Could not open a WebSocket to {}: {}", shown, why));
  };
  auto parsed = http::parse_web_url(url);
  // Without libcurl no address reads: say that, not that this one is wrong.
  if (!parsed)
    if (auto missing = http::web_unavailable()) co_return refused(*missing);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "ws" && parsed->scheme != "wss"))
    co_return refused("the address is not a ws:// or wss:// address");
  const bool secure = parsed->scheme == "wss";
  // An explicit port wins over the scheme's default: "wss" without one uses 443, and "ws" with
  // 8080 uses 8080.
  const int port = parsed->port.value_or(secure ? 443 : 80);
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  // The query belongs to the request target: an empty path with the query "v=1" asks for "/?v=1".
  if (!parsed->query.empty()) target += "?" + parsed->query;

  // The resolver and the socket use the coroutine's own executor, so their completions resume
  // there.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::unique_ptr<Impl> impl;
  if (secure) impl = std::make_unique<SocketOver<beast::ssl_stream<beast::tcp_stream>>>(ex);
  else impl = std::make_unique<SocketOver<beast::tcp_stream>>(ex);
  if (extra_trust_pem) impl->trust(*extra_trust_pem);
  beast::tcp_stream& tcp_layer = impl->tcp();
  // One limit for resolving, connecting, the TLS handshake and the upgrade together.
  if (limit) tcp_layer.expires_after(*limit);
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(parsed->host, std::to_string(port), kAsError);
  if (resolve_error) co_return refused(resolve_error.message());
  // Tries the resolved endpoints in turn until one connects, so a name with several addresses
  // survives one that does not answer with an immediate refusal.
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsError);
  if (connect_error) co_return refused(connect_error == beast::error::timeout ? "no answer in time" : connect_error.message());
  // Frames are small and each may be awaited by the peer: never hold one back.
  boost::system::error_code ignored;
  // Failing to set the option costs only latency, so its error is dropped.
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  const boost::system::error_code tls_error = co_await impl->secure(parsed->host);
  if (tls_error) co_return refused(tls_error == beast::error::timeout ? "no answer in time" : tls_error.message());
  // The Host value names the port only when the address did: "example.org:8443" with one,
  // "example.org" without.
  const std::string host = parsed->port ? fmt::format("{}:{}", parsed->host, port) : parsed->host;
  if (!headers.empty()) impl->add_headers(std::move(headers));
  const boost::system::error_code upgrade_error = co_await impl->upgrade(host, target);
  // Written only for a declined upgrade. After other failures `declined` keeps the value the
  // caller put there, which is how the two are told apart.
  if (upgrade_error == websocket::error::upgrade_declined && declined) *declined = impl->declined_status();
  if (upgrade_error) co_return refused(upgrade_error == beast::error::timeout ? "no answer in time" : upgrade_error.message());
  // The limit covers opening only; left armed, it could end a later write.
  tcp_layer.expires_never();
  // The constructor is private, so std::make_unique could not call it.
  co_return std::unique_ptr<ChannelSocket>(new ChannelSocket(std::move(impl)));
}

// `text` is taken by value because Impl receives only a reference: the bytes must stay in this
// frame until the write ends. The count goes up before the coroutine can suspend and comes down
// before the error is examined, so a failed write does not leave it raised.
Task<Result<void>> ChannelSocket::send_text(std::string text) {
  ++writing_;
  const boost::system::error_code error = co_await impl_->write_text(text);
  --writing_;
  if (error) co_return fail(error.message());
  co_return ok();
}

Task<Result<void>> ChannelSocket::send_binary(std::string bytes) {
  ++writing_;
  const boost::system::error_code error = co_await impl_->write_binary(bytes);
  --writing_;
  if (error) co_return fail(error.message());
  co_return ok();
}

// Counted like a data write, since close must not start its handshake beside a ping either.
Task<Result<void>> ChannelSocket::send_ping() {
  ++writing_;
  const boost::system::error_code error = co_await impl_->write_ping();
  --writing_;
  if (error) co_return fail(error.message());
  co_return ok();
}

std::chrono::steady_clock::time_point ChannelSocket::last_control() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->last_control.load()));
}

StopSignal& ChannelSocket::control_heard() { return impl_->control_heard; }

Task<Result<ChannelSocket::Message>> ChannelSocket::read(std::chrono::steady_clock::time_point deadline) {
  // Beast appends to the buffer, so without this the previous message would be joined to the front
  // of the next one.
  impl_->buffer.consume(impl_->buffer.size());
  // On expiry the TCP stream closes its socket, so a read that timed out ends the connection and
  // cannot simply be repeated.
  impl_->tcp().expires_at(deadline);
  auto [error, text] = co_await impl_->read_message();
  // Disarmed on success and failure alike, so this deadline does not carry over to writes started
  // later.
  impl_->tcp().expires_never();
  if (error) {
    // A stream that ends without a Close frame also counts as closed: eof from TCP, or
    // stream_truncated when a TLS peer leaves without its closing alert. In both cases
    // close_received_ stays false.
    if (error == beast::error::timeout)
      end_ = ReadEnd::timed_out;
    else if (error == websocket::error::closed || error == asio::error::eof || error == ssl::error::stream_truncated)
      end_ = ReadEnd::closed;
    else
      end_ = ReadEnd::failed;
    if (error == websocket::error::closed) {
      close_received_ = true;
      // A Close frame with code 1000 and no reason gives CloseFrame{1000, ""}. One without a code
      // sets only close_received_ and leaves close_frame_ empty.
      const websocket::close_reason said = impl_->close_reason();
      if (said.code != websocket::close_code::none)
        close_frame_ = CloseFrame{static_cast<int>(said.code), std::string(said.reason.c_str())};
    }
    co_return fail(error.message());
  }
  // The bytes are copied out, so the message stays valid when the next read clears the buffer.
  co_return Message{text, beast::buffers_to_string(impl_->buffer.data())};
}

Task<void> ChannelSocket::close() {
  // A socket the peer closed, or one that timed out, has nothing left to say.
  if (!impl_->is_open()) co_return;
  // A write in flight owns the stream's timer and its frame: a closing handshake may not
  // start beside it, so the connection is dropped instead.
  if (writing_ > 0) {
    // The pending write then completes with an error, and its own send call lowers the count.
    impl_->tcp().close();
    co_return;
  }
  // Opening and reading leave the timer off, so it is armed here; otherwise a peer that never
  // answers the close frame would keep this coroutine waiting.
  impl_->tcp().expires_after(kCloseLimit);
  co_await impl_->close_normally();
}

}  // namespace qv::channels
