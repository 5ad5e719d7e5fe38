/*
 * Plays the far side of chat-platform connections over loopback and records what arrives, so a
 * test can check it. In the two socket peers a LoopbackServer accepts on its own thread, and each
 * connection's thread works from its own copy of the script. Received frames and lines go into the
 * peer's Impl under its mutex and are announced on its condition variable, where the test's thread
 * waits through wait_until. BotApiPeer leaves the sockets to RawHttpServer and just picks answers,
 * while WebhookCaller is the client side, signing a body and posting it over a blocking socket.
 */
#include "tests/support/channel_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <tuple>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qv::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Gives the last value of `pred`, so false means the time ran out with the condition still unmet.
// `pred` runs with `mu` held, so it may read guarded fields but must not lock `mu` itself. It is
// tested before the first sleep, so an event that came before the call is not missed.
template <class Pred>
bool wait_until(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, pred);
}

// A loopback acceptor served on a thread of its own, one thread per connection. Stopping
// shuts every connection down and joins its thread, so no serve outlives the peer's state.
struct LoopbackServer {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so port() is valid before start().
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // guarded by mu; closed after the joins
  std::vector<std::thread> connections;               // touched by the accept thread, then by stop

  // Every connection thread gets its own copy of `serve`, but they run at the same time, so state
  // reached through its captures needs a lock.
  void start(std::function<void(tcp::socket&)> serve) {
    thread = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        boost::system::error_code ec;
        auto socket = std::make_shared<tcp::socket>(io);
        acceptor.accept(*socket, ec);
        // The connection stop() makes to wake the accept succeeds like any other; the flag, set
        // before it, is what tells it apart. Breaking here keeps it out of `sockets` and unserved.
        if (ec || stopping) break;
        {
          std::lock_guard lock(mu);
          // Stored before its thread starts, so stop() can shut down every socket being served.
          // The shared_ptr kept here also means that a serve which returns does not close its
          // descriptor.
          sockets.push_back(socket);
        }
        connections.emplace_back([serve, socket] { serve(*socket); });
      }
    });
  }
  // The order matters: once the accept thread is joined, neither vector can grow, so the shutdown
  // reaches every socket and the joins every thread. Call it once, as local_endpoint() throws on a
  // closed acceptor.
  void stop() {
    stopping = true;
    boost::system::error_code ec;
    // Wake the blocking accept with one connection of our own.
    tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ec);
    if (thread.joinable()) thread.join();
    acceptor.close(ec);
    {
      // Wakes serves blocked in a read or a write; the descriptors stay open until the
      // joins, so none can be reused under a serve still running.
      std::lock_guard lock(mu);
      for (auto& s : sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // The shutdown wakes a serve waiting on its socket, not one inside a test's callback; such a
    // callback has to return by itself or this join waits for it.
    for (auto& c : connections)
      if (c.joinable()) c.join();
  }
  int port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace

// ---- BotApiPeer ------------------------------------------------------------------------------

BotApiPeer::BotApiPeer() {
  // The method is the last path segment without the query: "/botX/sendMessage?a=1" gives
  // "sendMessage". `server_` is the last member declared, so it is destroyed before the scripts
  // and the mutex this handler uses.
  server_ = std::make_unique<RawHttpServer>([this](const RawRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    std::string method = path.substr(path.rfind('/') + 1);
    std::lock_guard lock(mu_);
    auto it = scripts_.find(method);
    // A used-up list stays in the map, empty, so both checks are needed before front().
    if (it != scripts_.end() && !it->second.empty()) {
      RawReply reply = it->second.front();
      it->second.erase(it->second.begin());
      return reply;
    }
    return fallback;
  });
}

// Adds to what is still queued for the method instead of replacing it.
void BotApiPeer::script(std::string method, std::vector<RawReply> replies) {
  std::lock_guard lock(mu_);
  auto& list = scripts_[std::move(method)];
  for (auto& r : replies) list.push_back(std::move(r));
}

// Built anew from the server's own request log on each call, so scripted and fallback answers are
// both covered. `path` comes without its query.
std::vector<BotApiPeer::Call> BotApiPeer::calls() const {
  std::vector<Call> out;
  for (const auto& r : server_->requests()) {
    std::string path = r.target.substr(0, r.target.find('?'));
    out.push_back({path.substr(path.rfind('/') + 1), path, r.body});
  }
  return out;
}

bool BotApiPeer::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  return server_->wait_for_requests(n, timeout);
}

// ---- GatewayPeer -----------------------------------------------------------------------------

struct GatewayPeer::Impl {
  LoopbackServer server;
  std::optional<RawTls> tls;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> received;  // guarded by mu
  std::vector<RawRequest> requests;   // guarded by mu
  std::vector<Span> spans;            // guarded by mu
  std::size_t ended = 0;              // guarded by mu
  int client_closes = 0;              // guarded by mu
};

namespace {

// One client's conversation over any stream: an HTTP request first, then either a plain answer
// or the WebSocket with its scripted frames.
template <class Stream>
void serve_gateway(Stream& stream, const std::weak_ptr<GatewayPeer::Impl>& weak, const std::vector<std::string>& on_connect,
                   const std::function<std::vector<std::string>(const std::string&)>& on_frame,
                   const GatewayOptions& options) {
  boost::system::error_code ec;
  beast::flat_buffer head;
  beast::http::request<beast::http::string_body> request;
  beast::http::read(stream, head, request, ec);
  if (ec) return;
  RawRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
  for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (!beast::websocket::is_upgrade(request) || (options.upgrade_at && !options.upgrade_at(seen))) {
    std::optional<std::string> body = options.http ? options.http(seen) : std::nullopt;
    int status = body ? 200 : 404;
    if (options.http_reply) std::tie(status, body) = options.http_reply(seen);
    // Recorded before the answer is written, so a client that has its answer can already find its
    // request in http_requests(). The condition variable is not notified here; no wait covers
    // these requests.
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(std::move(seen));
    }
    beast::http::response<beast::http::string_body> response(static_cast<beast::http::status>(status),
                                                              request.version());
    response.set(beast::http::field::content_type, "application/json");
    response.keep_alive(false);
    // With no body given, the 404 still carries "{}". prepare_payload() must follow, as it sets
    // Content-Length from the body.
    response.body() = body.value_or("{}");
    response.prepare_payload();
    beast::http::write(stream, response, ec);
    return;
  }
  beast::websocket::stream<Stream&> ws(stream);
  // The upgrade request was already read off the stream above, so it is handed over here; a plain
  // accept() would wait for a second one.
  ws.accept(request, ec);
  if (ec) return;
  // Gives false once the connection was closed on purpose.
  auto send = [&](const std::string& frame) {
    // Compared whole, not by prefix, because kCloseWith begins with the same characters.
    if (frame == GatewayPeer::kClose) {
      ws.close(beast::websocket::close_code::normal, ec);
      return false;
    }
    if (frame.starts_with(GatewayPeer::kCloseWith)) {
      const std::string rest = frame.substr(GatewayPeer::kCloseWith.size());
      const auto colon = rest.find(':');
      // After the prefix, "4004:bad token" gives code 4004 and reason "bad token"; "4004" alone
      // gives the code and no reason. The code must be a number, since std::stoi throws otherwise
      // and nothing on this thread catches it.
      beast::websocket::close_reason reason(static_cast<std::uint16_t>(std::stoi(rest.substr(0, colon))));
      if (colon != std::string::npos) reason.reason = rest.substr(colon + 1);
      ws.close(reason, ec);
      return false;
    }
    if (frame == GatewayPeer::kEnd) {
      // The end of the stream, and nothing else: no close frame, no TLS close, no reset.
      // What the client still sends is read until it hangs up.
      auto& tcp_socket = beast::get_lowest_layer(ws);
      tcp_socket.shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 512> sink;
      while (!ec) tcp_socket.read_some(asio::buffer(sink), ec);
      return false;
    }
    if (frame == GatewayPeer::kPing) {
      ws.ping({}, ec);
      return true;
    }
    if (frame == GatewayPeer::kHold) {
      if (options.hold) options.hold();
      return true;
    }
    const bool binary = frame.starts_with(GatewayPeer::kBinary);
    // The mode sticks to the stream for later writes, so it is set for every frame, text ones
    // included.
    ws.binary(binary);
    ws.write(asio::buffer(binary ? frame.substr(GatewayPeer::kBinary.size()) : frame), ec);
    return true;
  };
  // `on_open` runs after the upgrade was accepted, so while it waits the client already has an
  // open but quiet WebSocket.
  for (const auto& frame : options.on_open ? options.on_open() : on_connect)
    if (!send(frame)) return;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) {
      // Counts just the connections whose close frame arrived in this read. A dropped line gives
      // another error, and a close sent by the script returns from the loops without coming here.
      if (ec == beast::websocket::error::closed)
        if (auto impl = weak.lock()) {
          std::lock_guard lock(impl->mu);
          ++impl->client_closes;
          impl->cv.notify_all();
        }
      return;
    }
    std::string frame = beast::buffers_to_string(buffer.data());
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      // Recorded before any answer goes out, so a client that saw the answer can rely on its frame
      // being in received(). Frames of all clients share this one list.
      impl->received.push_back(frame);
      impl->cv.notify_all();
    }
    for (const auto& answer : on_frame ? on_frame(frame) : std::vector<std::string>{})
      if (!send(answer)) return;
  }
}

}  // namespace

GatewayPeer::GatewayPeer(std::vector<std::string> on_connect,
                         std::function<std::vector<std::string>(const std::string&)> on_frame, GatewayOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->tls = options.tls;
  // A weak_ptr lets a connection's thread hold Impl just while it records something, not for the
  // whole conversation.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.start([weak, on_connect, on_frame, options](tcp::socket& socket) {
    std::size_t at = 0;
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      // An index, not a pointer, because later connections grow `spans` and may move its elements.
      // Nothing is removed, so the index stays right.
      at = impl->spans.size();
      impl->spans.push_back({std::chrono::steady_clock::now(), {}});
    }
    // Reads and discards until the client hangs up or stop() shuts the socket down.
    if (options.silent) {
      char byte;
      boost::system::error_code ec;
      while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    } else if (options.tls) {
      asio::ssl::context context(asio::ssl::context::tls_server);
      context.use_certificate_chain(asio::buffer(options.tls->cert_pem));
      context.use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
      beast::ssl_stream<tcp::socket&> stream(socket, context);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A failed handshake skips the conversation but still falls through to the end below, so it
      // counts as an ended connection.
      if (!ec) serve_gateway(stream, weak, on_connect, on_frame, options);
    } else {
      serve_gateway(socket, weak, on_connect, on_frame, options);
    }
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      impl->spans[at].ended = std::chrono::steady_clock::now();
      ++impl->ended;
      impl->cv.notify_all();
    }
  });
}

// Must come before Impl goes: destroying a std::thread that is still joinable terminates the
// program.
GatewayPeer::~GatewayPeer() { impl_->server.stop(); }

int GatewayPeer::port() const { return impl_->server.port(); }

std::string GatewayPeer::url(std::string_view path) const { return url_for("127.0.0.1", path); }

// `host` changes the URL alone. The server listens on IPv4 loopback, so the name has to resolve
// there.
std::string GatewayPeer::url_for(std::string_view host, std::string_view path) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->server.port()) +
         std::string(path);
}

std::vector<std::string> GatewayPeer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<RawRequest> GatewayPeer::http_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// `n` is the total over all clients since construction; the count is never reset.
bool GatewayPeer::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->received.size() >= n; });
}

bool GatewayPeer::wait_for_client_closes(int n, std::chrono::milliseconds timeout) const {
  return wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->client_closes >= n; });
}

// Gives every span, even after a timeout, so the caller has to check the result. Connections may
// end out of order: a span still open has a default `ended`, and it can stand before finished
// ones.
std::vector<GatewayPeer::Span> GatewayPeer::wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->ended >= n; });
  std::lock_guard lock(impl_->mu);
  return impl_->spans;
}

// ---- LinePeer --------------------------------------------------------------------------------

struct LinePeer::Impl {
  LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
};

LinePeer::LinePeer(std::map<std::string, std::vector<std::string>> answers, std::vector<std::string> greeting)
    : impl_(std::make_shared<Impl>()) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.start([weak, answers, greeting](tcp::socket& socket) {
    boost::system::error_code ec;
    for (const auto& g : greeting) asio::write(socket, asio::buffer(g + "\r\n"), ec);
    // Kept across turns because read_until may take in more than one line. If "A\r\nB\r\n" arrives
    // at once, getline takes "A" and "B" waits here for the next turn.
    asio::streambuf buf;
    for (;;) {
      asio::read_until(socket, buf, '\n', ec);
      if (ec) return;
      std::istream in(&buf);
      std::string line;
      std::getline(in, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto impl = weak.lock()) {
        std::lock_guard lock(impl->mu);
        impl->lines.push_back(line);
        impl->cv.notify_all();
      }
      // Every matching prefix answers, in the map's key order: with keys "JOIN" and "JOIN #a", the
      // line "JOIN #a" gets both sets.
      for (const auto& [prefix, replies] : answers)
        if (line.rfind(prefix, 0) == 0)
          for (const auto& r : replies) asio::write(socket, asio::buffer(r + "\r\n"), ec);
    }
  });
}

LinePeer::~LinePeer() { impl_->server.stop(); }

int LinePeer::port() const { return impl_->server.port(); }

std::vector<std::string> LinePeer::lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

bool LinePeer::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->lines.size() >= n; });
}

// ---- WebhookCaller ---------------------------------------------------------------------------

std::string WebhookCaller::signature(std::string_view body, std::string_view timestamp) const {
  // With prefix "v0:", timestamp "1700000000" and body "{}", the signed text is
  // "v0:1700000000:{}".
  std::string signed_text = scheme_.timestamp_header.empty()
                                ? std::string(body)
                                : scheme_.signed_prefix + std::string(timestamp) + ":" + std::string(body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), digest, &len);
  std::string encoded;
  if (scheme_.encoding == Encoding::hex) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      encoded.push_back(kHex[digest[i] >> 4]);
      encoded.push_back(kHex[digest[i] & 0xf]);
    }
  } else {
    // The 32-byte digest takes 4 * ((32 + 2) / 3) = 44 characters. EVP_EncodeBlock also writes a
    // closing NUL, which lands on the string's own terminator, and leaves it out of its result.
    encoded.resize(4 * ((len + 2) / 3));
    auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(len));
    encoded.resize(static_cast<std::size_t>(n));
  }
  return scheme_.signature_prefix + encoded;
}

namespace {

// Whether `answer` holds a whole response: its head and the Content-Length bytes after it.
bool answer_complete(std::string_view answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  std::string head(answer.substr(0, head_end));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so "x-content-length:" is
  // not taken for it. The searched text is 17 characters long, hence the offset below.
  const auto at = head.find("\r\ncontent-length:");
  // Without a length the end can't be known, so post() goes on reading until the peer closes or
  // the receive times out.
  if (at == std::string::npos) return false;
  const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return answer.size() - (head_end + 4) >= length;
}

}  // namespace

SignedCall WebhookCaller::post(int port, std::string_view path, std::string_view body, std::string_view timestamp,
                               bool tamper) const {
  std::string sig = signature(body, timestamp);
  // A '0' becomes '1' and anything else '0', so the value always differs while its length stays
  // the same.
  if (tamper && !sig.empty()) sig.back() = sig.back() == '0' ? '1' : '0';
  // One call per connection: the answer ends with the connection instead of a receive timeout.
  std::string request = "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n";
  request += scheme_.signature_header + ": " + sig + "\r\n";
  if (!scheme_.timestamp_header.empty()) request += scheme_.timestamp_header + ": " + std::string(timestamp) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);

  SignedCall out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ten seconds for each recv; running out ends the read loop just as a close does.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that hung up
    // into an error instead of a SIGPIPE that would end the test program. After such an error the
    // answer is still read, as the peer may have replied early.
    auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer_complete(answer)) break;  // a peer that keeps the connection need not close it
  }
  ::close(fd);
  auto head_end = answer.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at 9 to 11. Anything shorter, or without a
  // finished head, is reported as no answer, status 0.
  if (answer.size() < 12 || head_end == std::string::npos) return out;
  out.status = std::atoi(answer.substr(9, 3).c_str());
  out.head = answer.substr(0, head_end);
  out.body = answer.substr(head_end + 4);
  return out;
}

}  // namespace qv::test
