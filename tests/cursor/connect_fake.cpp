#include "tests/cursor/connect_fake.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "app/cursor/connect.h"
#include "app/cursor/protobuf.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

struct RunStream final : ConnectFake::Stream {
  explicit RunStream(asio::io_context& io) : wake(io) { wake.expires_at(asio::steady_timer::time_point::max()); }
  void send(std::string message) override { push(cursor::connect_envelope(message)); }
  void end(std::string json) override {
    push(cursor::connect_envelope(json, 0x02));
    ended = true;
  }
  void close_body() override {
    ended = true;
    wake.cancel();
  }
  void send_raw(std::string bytes) override { push(std::move(bytes)); }
  void push(std::string bytes) {
    out.push_back(std::move(bytes));
    wake.cancel();
  }
  std::deque<std::string> out;
  bool ended = false;
  asio::steady_timer wake;
};

std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

std::string whole_response(int status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " Answer\r\ncontent-type: " + std::string(type) +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

struct ConnectFake::Impl : std::enable_shared_from_this<Impl> {
  Impl(const TestCa* ca, Script s, Refusal r)
      : script(std::move(s)), refusal(std::move(r)), tls(asio::ssl::context::tls_server), acceptor(io), secure(ca != nullptr) {
    if (ca) load_certificate(*ca);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  void load_certificate(const TestCa& ca) {
    const auto cert = ca.issue({"api2.cursor.sh"});
    tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    trust = ca.cert_pem();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(shared_from_this(), std::move(socket)), asio::detached);
    }
  }

  RunStream& stream_for(const std::string& run) {
    auto& slot = streams[run];
    if (!slot) slot = std::make_unique<RunStream>(io);
    return *slot;
  }

  void record(ConnectCall call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    changed.notify_all();
  }

  static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket) {
    if (!self->secure) {
      beast::tcp_stream stream(std::move(socket));
      co_await self->serve_all(stream);
      co_return;
    }
    TlsStream stream(std::move(socket), self->tls);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    co_await self->serve_all(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve_all(Stream& stream) {
    beast::flat_buffer buffer;
    bool more = true;
    while (more) more = co_await serve_one(stream, buffer);
  }

  // One request and its answer; false when the connection is done.
  template <class Stream>
  asio::awaitable<bool> serve_one(Stream& stream, beast::flat_buffer& buffer) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    ConnectCall call;
    call.path = std::string(req.target());
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      call.headers.emplace_back(std::move(name), std::string(h.value()));
    }
    call.body = req.body();
    std::size_t nth = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& c : calls) nth += c.path == call.path;
    }
    const std::string path = call.path;
    const std::string body = call.body;
    const std::string authorization(req[bhttp::field::authorization]);
    record(std::move(call));
    std::optional<std::pair<int, std::string>> refused;
    if (refusal) refused = refusal(path, nth);
    std::string answer;
    if (refused) {
      answer = whole_response(refused->first, "application/json", refused->second);
    } else if (path == cursor::kRunSsePath) {
      std::string run = body.size() >= 5 ? body.substr(5) : std::string();
      co_await serve_stream(stream, std::move(run));
      co_return false;
    } else if (path == cursor::kBidiAppendPath) {
      ConnectAppend append;
      append.run = std::string(cursor::pb_bytes_field(body, 2).value_or(""));
      append.sequence = cursor::pb_varint_field(body, 3);
      append.message = std::string(cursor::pb_bytes_field(body, 4).value_or(""));
      append.authorization = authorization;
      {
        std::lock_guard lock(mu);
        appended.push_back(append);
        changed.notify_all();
      }
      if (script) script(stream_for(append.run), append);
      answer = whole_response(200, "application/proto", "");
    } else {
      answer = whole_response(404, "application/json", "{}");
    }
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream, std::string run) {
    RunStream& s = stream_for(run);
    ++open;
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/connect+proto\r\ntransfer-encoding: chunked\r\n\r\n";
    bool ok = co_await write_all(stream, std::move(head));
    while (ok && !stopping) ok = co_await stream_step(stream, s);
    --open;
  }

  // Writes what the script queued, the last chunk once it ended, or waits for more.
  template <class Stream>
  asio::awaitable<bool> stream_step(Stream& stream, RunStream& s) {
    if (!s.out.empty()) {
      std::string piece = chunk(s.out.front());
      s.out.pop_front();
      co_return co_await write_all(stream, std::move(piece));
    }
    if (s.ended) {
      std::string last = "0\r\n\r\n";
      co_await write_all(stream, std::move(last));
      co_return false;
    }
    s.wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return true;
  }

  template <class Stream>
  static asio::awaitable<bool> write_all(Stream& stream, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  Script script;
  Refusal refusal;
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  std::string trust;
  int port = 0;
  bool secure = true;
  std::map<std::string, std::unique_ptr<RunStream>> streams;  // io thread only
  std::atomic<int> open{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<ConnectAppend> appended;  // guarded by mu
  std::vector<ConnectCall> calls;       // guarded by mu
};

ConnectFake::ConnectFake(const TestCa& ca, Script script, Refusal refusal)
    : impl_(std::make_shared<Impl>(&ca, std::move(script), std::move(refusal))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

ConnectFake::ConnectFake(Script script, Refusal refusal)
    : impl_(std::make_shared<Impl>(nullptr, std::move(script), std::move(refusal))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

ConnectFake::~ConnectFake() {
  impl_->stopping = true;
  impl_->io.stop();
  impl_->thread.join();
}

http::HttpClientOptions ConnectFake::client_options() const {
  http::HttpClientOptions options;
  options.proxy = platform::SystemProxy{};
  options.test.extra_trust_pem = impl_->trust;
  options.test.connect_to.push_back({"api2.cursor.sh", 443, "127.0.0.1", impl_->port});
  return options;
}

int ConnectFake::port() const { return impl_->port; }

std::string ConnectFake::base() const {
  return impl_->secure ? "https://api2.cursor.sh" : "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<ConnectAppend> ConnectFake::appends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->appended;
}

std::vector<ConnectCall> ConnectFake::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

int ConnectFake::open_streams() const { return impl_->open.load(); }

bool ConnectFake::wait_for_appends(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->appended.size() >= n; });
}

bool ConnectFake::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->calls.size() >= n; });
}

}  // namespace qv::test
