/*
 * Runs an HTTP proxy on the loopback interface for a bot browser and opens a local or private
 * address only when the `MayOpen` callback allows it. `start` opens the port and spawns
 * `accept_loop`, which hands each connection to `serve`. That reads one request head, checks the
 * host before and after its lookup, and connects directly or through the connection's own proxy.
 * `socks_connect` or `https_connect` then builds a tunnel where one is needed, and `relay` carries
 * the bytes. Each client runs on its own strand, while the noted refusals of an https proxy are
 * kept under `mu_`.
 */
#include "app/bots/net_guard.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "app/bots/addresses.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/socket_peer.h"

namespace qv::bots {

namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

// Caps a head read from the browser or from an https proxy. A streambuf that fills up without a
// blank line makes `async_read_until` fail, so endless headers cannot grow the memory.
constexpr std::size_t kHeadLimit = 64 * 1024;

struct Target {
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 0;
  std::string path;  // origin form, for a forwarded request
};

// The whole text must be a decimal number from 1 to 65535: "443" gives 443, while "", "0" and
// "70000" give none. `from_chars` stops at the first character that is no digit, so the check of
// `end` is what refuses "80a".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[v6]:port" of a CONNECT.
std::optional<Target> authority_target(std::string_view text) {
  Target t;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The colon must follow the bracket directly. In "[::1]:443" `close` is 4, so the host is the
    // 3 characters from index 1, "::1", and the port text starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    t.host = to_lower(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    t.host = to_lower(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p || t.host.empty()) return std::nullopt;
  t.port = *p;
  return t;
}

// An absolute http:// request target.
std::optional<Target> absolute_target(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(text.data(), text.size()));
  // A page's https traffic comes as a CONNECT, so any other scheme in an absolute target is turned
  // down, and `serve` answers it with 400.
  if (!parsed || to_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size())) != "http")
    return std::nullopt;
  Target t;
  t.host = to_lower(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
  // Without its brackets an IPv6 host has the same form as one from `authority_target`, so the
  // address checks, the resolver and the refusal keys see a single spelling.
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return std::nullopt;
  t.port = 80;
  if (parsed->has_port()) {
    auto p = parse_port(std::string_view(parsed->port().data(), parsed->port().size()));
    if (!p) return std::nullopt;
    t.port = *p;
  }
  auto path = parsed->encoded_resource();
  t.path = path.empty() ? std::string("/") : std::string(path.data(), path.size());
  return t;
}

// Names the headers that concern only the hop between the browser and its proxy. `serve` leaves
// them out of a forwarded request and writes its own "Connection: close" instead.
bool hop_header(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string name = to_lower(line.substr(0, colon));
  return name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive";
}

// Ends only the sending side, so data from the peer can still arrive. The error is ignored because
// the peer may already be gone.
void end_writing(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
// A TLS side ends with its connection's end, not a close_notify: that would wait for the
// proxy's own before the other direction could go on.
void end_writing(TlsStream& s) { end_writing(s.next_layer()); }
void close_stream(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
void close_stream(TlsStream& s) { close_stream(s.next_layer()); }

// Copies until either side ends, then ends the writing side of the other.
template <class From, class To>
Task<void> pipe(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  // The streams come as shared pointers because a detached pipe can run on after `relay` and
  // `serve` have returned; the pipe's copies keep both sockets open until it ends.
  std::array<char, 16 * 1024> chunk;
  boost::system::error_code ec;
  // The token writes each operation's result into `ec` instead of throwing. The next operation
  // overwrites it, so `ec` has to be read before another await.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    std::size_t n = co_await from->async_read_some(asio::buffer(chunk), token);
    if (ec || n == 0) break;
    co_await asio::async_write(*to, asio::buffer(chunk.data(), n), token);
    if (ec) break;
  }
  end_writing(*to);
  // After a plain end of file the other direction may still be delivering, so both streams stay
  // open. After an error nothing useful can follow, and closing both also ends a read the opposite
  // pipe is waiting in.
  if (ec && ec != asio::error::eof) {
    close_stream(*from);
    close_stream(*to);
  }
}

// Either part alone is enough, so a user name with an empty password still signs in.
bool signs_in(const NetGuard::Upstream& up) { return !up.user.empty() || !up.password.empty(); }

std::string proxy_authorization(const NetGuard::Upstream& up) {
  return "Proxy-Authorization: Basic " + base64_encode(up.user + ":" + up.password) + "\r\n";
}

// The SOCKS5 greeting, sign-in and CONNECT on `proxy` for `target`, at its checked address
// when there is one; false when the proxy refuses any of them.
Task<bool> socks_connect(tcp::socket& proxy, const NetGuard::Upstream& up, const Target& target,
                         const std::optional<asio::ip::address>& checked) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const bool sign_in = signs_in(up);
  // SOCKS5 sends each of these lengths as one byte. A length of 256 would go out as 0 and shift
  // everything after it, so longer values are refused before anything is written.
  if (up.user.size() > 255 || up.password.size() > 255 || target.host.size() > 255) co_return false;
  // Only one method is offered, 2 for user name and password or 0 for none, so the proxy's choice
  // has to equal it. The explicit length 3 keeps the final zero byte, where a C string would end.
  std::string hello = sign_in ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(proxy, asio::buffer(hello), token);
  std::array<unsigned char, 2> chosen{};
  // The read is skipped after a failed write, since its own result would replace the error in
  // `ec`.
  if (!ec) co_await asio::async_read(proxy, asio::buffer(chosen), token);
  if (ec || chosen[0] != 5 || chosen[1] != (sign_in ? 2 : 0)) co_return false;
  if (sign_in) {
    std::string auth(1, '\x01');
    auth.push_back(static_cast<char>(up.user.size()));
    auth += up.user;
    auth.push_back(static_cast<char>(up.password.size()));
    auth += up.password;
    co_await asio::async_write(proxy, asio::buffer(auth), token);
    std::array<unsigned char, 2> status{};
    if (!ec) co_await asio::async_read(proxy, asio::buffer(status), token);
    if (ec || status[1] != 0) co_return false;
  }
  std::string request("\x05\x01\x00", 3);
  // With a checked address the proxy gets its bytes and not the name, so it cannot look the name
  // up again and arrive somewhere else. The name is sent only when the lookup on this computer
  // gave no address.
  if (checked && checked->is_v4()) {
    request.push_back('\x01');
    const auto bytes = checked->to_v4().to_bytes();
    request.append(bytes.begin(), bytes.end());
  } else if (checked) {
    request.push_back('\x04');
    const auto bytes = checked->to_v6().to_bytes();
    request.append(bytes.begin(), bytes.end());
  } else {
    request.push_back('\x03');
    request.push_back(static_cast<char>(target.host.size()));
    request += target.host;
  }
  // The port goes out high byte first: 443 is sent as 1 and 187.
  request.push_back(static_cast<char>(target.port >> 8));
  request.push_back(static_cast<char>(target.port & 0xff));
  co_await asio::async_write(proxy, asio::buffer(request), token);
  // These five bytes are the version, the result, a reserved byte, the address type and the first
  // byte of the address. The type gives the rest: 3 more address bytes and 2 port bytes for IPv4,
  // 15 and 2 for IPv6. For a name the fifth byte is its length, so a 9-letter name leaves 11
  // bytes.
  std::array<unsigned char, 5> reply{};
  if (!ec) co_await asio::async_read(proxy, asio::buffer(reply), token);
  if (ec || reply[0] != 5 || reply[1] != 0) co_return false;
  // The bound address that follows: its first byte is already read.
  std::size_t rest = reply[3] == 1 ? 3 + 2 : reply[3] == 4 ? 15 + 2 : reply[3] == 3 ? reply[4] + 2u : 0;
  // For an unknown address type the length is unknown too, so the start of the target's data could
  // not be found.
  if (rest == 0) co_return false;
  // The bound address is not used, but it must be taken off the stream, or `relay` would pass it
  // to the browser as the target's first bytes.
  std::vector<unsigned char> bound(rest);
  co_await asio::async_read(proxy, asio::buffer(bound), token);
  co_return !ec;
}

// An IPv6 host holds colons itself and needs brackets to set off the port: "::1" and 443 give
// "[::1]:443".
std::string authority(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// TLS to the https proxy, then its CONNECT to `target`, signed in when the connection has
// credentials. None once the tunnel stands (`early` holds what the target already sent),
// else the sentence of the refusal.
Task<std::optional<std::string>> https_connect(TlsStream& tls, const NetGuard::Upstream& up, const Target& target,
                                               std::string& early) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::string proxy = authority(up.host, up.port);
  // Server name indication is for names only, never for an address.
  if (!is_ip_address(up.host)) SSL_set_tlsext_host_name(tls.native_handle(), up.host.c_str());
  // Both settings must stand before the handshake. They demand a certificate that the roots loaded
  // in `start` vouch for and that carries the proxy's own host name. The user name and password
  // are sent only after this has succeeded.
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(up.host));
  co_await tls.async_handshake(ssl::stream_base::client, token);
  if (ec)
    co_return fmt::format("The browser's connection proxy {} could not be reached securely: {}.", proxy, ec.message());
  const std::string where = authority(target.host, target.port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", where);
  if (signs_in(up)) request += proxy_authorization(up);
  request += "\r\n";
  co_await asio::async_write(tls, asio::buffer(request), token);
  asio::streambuf reply(kHeadLimit);
  std::size_t head_size = 0;
  if (!ec) head_size = co_await asio::async_read_until(tls, reply, "\r\n\r\n", token);
  if (ec) co_return fmt::format("The browser's connection proxy {} ended the connection without an answer.", proxy);
  const std::string head(asio::buffers_begin(reply.data()), asio::buffers_begin(reply.data()) + head_size);
  reply.consume(head_size);
  // `async_read_until` may read beyond the blank line. Those bytes are already out of the TLS
  // stream, so they are kept for `serve` to send to the browser ahead of the relayed data.
  early.assign(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
  const std::string status_line = head.substr(0, head.find("\r\n"));
  const auto space = status_line.find(' ');
  // "HTTP/1.1 407 Proxy Authentication Required" leaves "407 Proxy Authentication Required": the
  // code is tested as a prefix and the words remain for the message. A line without a space leaves
  // an empty status, which is reported as "no status".
  const std::string status = space == std::string::npos ? std::string() : status_line.substr(space + 1);
  if (status.starts_with("200")) co_return std::nullopt;
  if (status.starts_with("407"))
    co_return fmt::format(
        "The browser's connection proxy {} refused the sign-in: check the user name and password of the browser's "
        "connection.",
        proxy);
  co_return fmt::format("The browser's connection proxy {} refused {}: {}.", proxy, where,
                        status.empty() ? std::string("no status") : lossy_utf8(status.substr(0, 120)));
}

// A failed write is ignored: `serve` returns after each answer, and the connection closes with its
// last reference.
Task<void> answer(tcp::socket& client, std::string_view status) {
  const std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(client, asio::buffer(reply), token);
}

// The request's first bytes (and what the client sent after them) to the upstream side,
// then both ways: a tunnel until either end, a plain request for its one answer.
template <class Stream>
Task<void> relay(std::shared_ptr<tcp::socket> client, std::shared_ptr<Stream> upstream, asio::streambuf& buffer,
                 std::string first_bytes, bool tunnel, std::uint64_t body_left) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::size_t waiting = buffer.size();
  // A tunnel carries everything that waits, a plain request no more than its body. With a body of
  // 10 bytes and 4 waiting, 4 are carried and `body_left` becomes 6; with 15 waiting, 10 are
  // carried and 5 stay in `buffer` as the start of a next request.
  const std::size_t carried = tunnel ? waiting : static_cast<std::size_t>(std::min<std::uint64_t>(waiting, body_left));
  first_bytes.append(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + carried);
  buffer.consume(carried);
  body_left -= tunnel ? 0 : carried;
  if (!first_bytes.empty()) {
    co_await asio::async_write(*upstream, asio::buffer(first_bytes), token);
    if (ec) co_return;
  }
  if (tunnel) {
    // One direction is detached so that both run at once. They share the client's strand, which a
    // TLS stream needs, as two threads may not work on it together.
    asio::co_spawn(ex, pipe(upstream, client), asio::detached);
    co_await pipe(client, upstream);
    co_return;
  }
  // One request per connection: what follows it may be for another host, so the answer is
  // relayed and a next request ends the connection (the browser sends it again on a new one).
  std::array<char, 16 * 1024> chunk;
  // Each read asks for no more than the rest of the body, so bytes of a following request are
  // never sent to this upstream.
  while (body_left > 0 && buffer.size() == 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(body_left, chunk.size()));
    const std::size_t n = co_await client->async_read_some(asio::buffer(chunk.data(), want), token);
    if (ec) co_return;
    co_await asio::async_write(*upstream, asio::buffer(chunk.data(), n), token);
    if (ec) co_return;
    body_left -= n;
  }
  asio::co_spawn(ex, pipe(upstream, client), asio::detached);
  // With nothing buffered, this waits until the browser ends its side or sends more. At an end of
  // file the detached pipe is left to finish the answer.
  if (buffer.size() == 0) co_await client->async_read_some(asio::buffer(chunk), token);
  if (ec == asio::error::eof) {
    end_writing(*upstream);
    co_return;
  }
  close_stream(*upstream);
  close_stream(*client);
}

}  // namespace

// One address that is not public is enough: a name that resolves to a public and a private address
// needs approval. With an empty list only the host text is judged, which lets `serve` ask before
// any lookup.
bool needs_approval(std::string_view host, const std::vector<std::string>& addresses) {
  if (is_local_host_name(host)) return true;
  if (is_ip_address(host) && !is_public_ip(host)) return true;
  for (const auto& a : addresses)
    if (!is_public_ip(a)) return true;
  return false;
}

NetGuard::NetGuard(asio::any_io_executor ex, MayOpen may_open, std::optional<Upstream> upstream)
    : executor_(asio::make_strand(ex)),
      may_open_(std::move(may_open)),
      upstream_(std::move(upstream)),
      acceptor_(executor_) {}

Result<std::shared_ptr<NetGuard>> NetGuard::start(asio::any_io_executor ex, MayOpen may_open,
                                                  std::optional<Upstream> upstream) {
  std::shared_ptr<NetGuard> guard(new NetGuard(std::move(ex), std::move(may_open), std::move(upstream)));
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back after the bind for `proxy_url`.
  // The loopback address keeps the listener off the network.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  guard->acceptor_.open(where.protocol(), ec);
  if (!ec) guard->acceptor_.bind(where, ec);
  if (!ec) guard->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("The bot browser's address check could not start: {}.", ec.message()));
  guard->port_ = guard->acceptor_.local_endpoint().port();
  if (guard->upstream_ && guard->upstream_->kind == Upstream::Kind::https) {
    // The TLS context exists only for an https upstream, the same condition under which `serve`
    // dereferences `tls_`. It is filled before the accept loop starts, so no connection can find
    // it half set up.
    guard->tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    guard->tls_->set_default_verify_paths(ec);
    if (ec) return fail(fmt::format("The system's certificates for the browser's connection proxy could not be read: {}.", ec.message()));
  }
  asio::co_spawn(guard->executor_, guard->accept_loop(), asio::detached);
  return guard;
}

std::string NetGuard::proxy_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void NetGuard::close() {
  // The acceptor is not thread-safe, so it is closed on its own strand, where `accept_loop` uses
  // it. Connections already being served go on, each holding the guard alive.
  asio::post(executor_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

Task<void> NetGuard::accept_loop() {
  // The running loop owns a reference to the guard, so dropping the other references does not end
  // it; `close` does.
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    // The client, its upstream socket and both pipes use this strand, so one connection's steps
    // never run at the same time.
    tcp::socket client(asio::make_strand(acceptor_.get_executor()));
    co_await acceptor_.async_accept(client, token);
    if (ec) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto ex = client.get_executor();
    asio::co_spawn(ex, serve(std::move(client)), asio::detached);
  }
}

Task<void> NetGuard::serve(tcp::socket client_socket) {
  auto self = shared_from_this();
  // Another program of this computer may not use the browser's way out.
  if (!platform::tcp_peer_in_group(client_socket.native_handle(), group_.load())) co_return;
  auto client = std::make_shared<tcp::socket>(std::move(client_socket));
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::streambuf buffer(kHeadLimit);
  // `head_size` counts up to and including the blank line. Anything read after it stays in
  // `buffer` for `relay`, such as the start of a body.
  const std::size_t head_size = co_await asio::async_read_until(*client, buffer, "\r\n\r\n", token);
  if (ec) co_return;
  const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
  buffer.consume(head_size);

  const auto line_end = head.find("\r\n");
  const std::string_view request_line = std::string_view(head).substr(0, line_end);
  const auto first = request_line.find(' '), last = request_line.rfind(' ');
  if (first == std::string_view::npos || last == first) {
    co_await answer(*client, "400 Bad Request");
    co_return;
  }
  const std::string method(request_line.substr(0, first));
  const std::string_view target_text = request_line.substr(first + 1, last - first - 1);
  const std::string_view version = request_line.substr(last + 1);
  const bool tunnel = method == "CONNECT";
  auto target = tunnel ? authority_target(target_text) : absolute_target(target_text);
  if (!target) {
    co_await answer(*client, "400 Bad Request");
    co_return;
  }

  // Without a callback nothing local may be opened. The answer is kept for the second check, after
  // the lookup.
  const bool may_open = may_open_ && may_open_(target->host, target->port);
  // A local name is refused before it is looked up.
  if (!may_open && needs_approval(target->host, {})) {
    co_await answer(*client, "403 Forbidden");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string port_text = std::to_string(target->port);
  auto found = co_await resolver.async_resolve(target->host, port_text, tcp::resolver::numeric_service, token);
  // Behind the connection's proxy a name this computer cannot look up is the proxy's to find.
  if ((ec || found.empty()) && !upstream_) {
    co_await answer(*client, "502 Bad Gateway");
    co_return;
  }
  std::vector<std::string> addresses;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) {
    addresses.push_back(entry.endpoint().address().to_string());
    endpoints.push_back(entry.endpoint());
  }
  // A harmless-looking name can still point into the local network, so the check is repeated with
  // each address found. A direct connection then uses these same endpoints, with no second lookup
  // that could give others.
  const bool local = needs_approval(target->host, addresses);
  if (local && !may_open) {
    co_await answer(*client, "403 Forbidden");
    co_return;
  }
  // An approved local target is connected to directly, even when the connection has a proxy,
  // because the proxy would look for it in its own network.
  const bool via_upstream = upstream_ && !local;
  std::optional<asio::ip::address> checked;
  if (!endpoints.empty()) checked = endpoints.front().address();
  if (via_upstream) {
    const std::string upstream_port = std::to_string(upstream_->port);
    // From here `endpoints` are the proxy's; the target's address lives on in `checked`.
    found = co_await resolver.async_resolve(upstream_->host, upstream_port, tcp::resolver::numeric_service, token);
    endpoints.clear();
    if (!ec)
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }

  auto upstream = std::make_shared<tcp::socket>(ex);
  co_await asio::async_connect(*upstream, endpoints, token);
  const bool via_https_proxy = via_upstream && upstream_->kind == Upstream::Kind::https;
  const std::string target_key = target->host + ":" + port_text;
  if (ec || endpoints.empty()) {
    if (via_https_proxy) {
      const std::string why = ec ? ec.message() : std::string("its name was not found");
      const std::string refusal = fmt::format("The browser's connection proxy {} could not be reached: {}.",
                                              authority(upstream_->host, upstream_->port), why);
      log_line("ui  bot browser: {}", refusal);
      note_upstream(target_key, refusal);
    }
    co_await answer(*client, "502 Bad Gateway");
    co_return;
  }
  // Through a SOCKS proxy the connection then stands for a direct one to the target.
  if (via_upstream && upstream_->kind == Upstream::Kind::socks5 &&
      !co_await socks_connect(*upstream, *upstream_, *target, checked)) {
    co_await answer(*client, "502 Bad Gateway");
    co_return;
  }
  // So does one through the https proxy's tunnel.
  std::shared_ptr<TlsStream> tls;
  std::string early;
  if (via_https_proxy) {
    // The connected socket moves into the TLS stream, so `upstream` must not be used after this
    // and `relay` is given `tls`.
    tls = std::make_shared<TlsStream>(std::move(*upstream), *tls_);
    std::optional<std::string> refusal = co_await https_connect(*tls, *upstream_, *target, early);
    // Called on success as well: an empty refusal removes the one an earlier attempt left for this
    // target.
    note_upstream(target_key, refusal);
    if (refusal) {
      log_line("ui  bot browser: {}", *refusal);
      co_await answer(*client, "502 Bad Gateway");
      co_return;
    }
  }
  const bool via_http_proxy = via_upstream && upstream_->kind == Upstream::Kind::http;
  const bool own_sign_in = via_http_proxy && signs_in(*upstream_);
  std::string first_bytes;
  std::uint64_t body_left = 0;
  // With saved credentials the CONNECT is written anew, carrying only the host and the sign-in. An
  // http proxy's reply comes back through `relay`; in the remaining case the tunnel already
  // stands, and the guard itself tells the browser so.
  if (tunnel && own_sign_in) {
    first_bytes = fmt::format("CONNECT {} {}\r\nHost: {}\r\n{}\r\n", target_text, version, target_text,
                              proxy_authorization(*upstream_));
  } else if (tunnel && via_http_proxy) {
    first_bytes = head;  // the connection's proxy answers the CONNECT itself
  } else if (tunnel) {
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n" + early;
    co_await asio::async_write(*client, asio::buffer(established), token);
    if (ec) co_return;
  } else {
    // An http proxy needs the absolute address to know the host, while the target itself gets just
    // the path.
    first_bytes = fmt::format("{} {} {}\r\n", method, via_http_proxy ? std::string(target_text) : target->path, version);
    if (own_sign_in) first_bytes += proxy_authorization(*upstream_);
    // Starts after the request line and takes one header per turn. The blank line that ends the
    // head shows as a line end found right at `at`.
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      const auto end = head.find("\r\n", at);
      if (end == at) break;
      const std::string_view header = std::string_view(head).substr(at, end - at);
      const std::string name = to_lower(header.substr(0, header.find(':')));
      // `relay` finds the end of a body by its length alone, and a chunked body states none, so
      // the browser is asked for a length.
      if (name == "transfer-encoding") {
        co_await answer(*client, "411 Length Required");
        co_return;
      }
      if (name == "content-length") {
        std::string_view value = header.substr(header.find(':') + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), body_left);
        if (err != std::errc()) {
          co_await answer(*client, "400 Bad Request");
          co_return;
        }
      }
      // The browser's own proxy sign-in is passed on only to an http proxy without saved
      // credentials; it never goes to a target, nor beside a saved one.
      if (!hop_header(header) || (via_http_proxy && !own_sign_in && name == "proxy-authorization"))
        first_bytes.append(header).append("\r\n");
      at = end + 2;
    }
    first_bytes += "Connection: close\r\n\r\n";
  }
  if (tls) co_await relay(client, tls, buffer, std::move(first_bytes), tunnel, body_left);
  else co_await relay(client, upstream, buffer, std::move(first_bytes), tunnel, body_left);
}

// Keeps the latest outcome per target, under the "host:port" key that `serve` builds; no refusal
// erases the entry.
void NetGuard::note_upstream(const std::string& target, std::optional<std::string> refusal) {
  qv::MutexLock lock(mu_);
  if (refusal) refusals_[target] = std::move(*refusal);
  else refusals_.erase(target);
}

// `host` must be spelled as in a `Target`, lower case and without brackets, or the key will not
// match.
std::optional<std::string> NetGuard::upstream_refusal(const std::string& host, std::uint16_t port) const {
  qv::MutexLock lock(mu_);
  auto it = refusals_.find(host + ":" + std::to_string(port));
  if (it == refusals_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::bots
