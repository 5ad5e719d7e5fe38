// The loopback server over real sockets: routing, limits, malformed input, upgrades, stop.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "app/async/runtime.h"
#include "app/loopback/server.h"
#include "tests/support/socket_probe.h"

namespace qv::loopback {
namespace {

namespace websocket = beast::websocket;

// A blocking client connection to the server under test.
class RawClient {
 public:
  // A refused connection throws here and fails the test. Success only means that the kernel took
  // the connection, so tests that need the server to have handled it wait for an answer first.
  explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1") : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(address), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Reads one response; nullopt when the server closed the connection instead.
  std::optional<http::response<http::string_body>> read() {
    // buffer_ belongs to the client, not to this call: a read may take in more bytes than one
    // response needs, and the surplus must be there for the next read() on a kept-alive
    // connection.
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(socket_, buffer_, res, ec);
    // Any error ends up as nullopt, a malformed response as well as a close, so a test that needs
    // to know about the close asks closed_by_server().
    if (ec) return std::nullopt;
    return res;
  }
  // True when the server has closed the connection (read sees EOF or reset).
  bool closed_by_server() {
    // Blocks until a byte, an end or an error arrives. A byte leaves ec clear and gives false, so
    // the response must be read first; bytes that read() already moved into buffer_ are not seen
    // here.
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }
  // Reads give up after `limit`, so a server that never answers fails the test, not hangs it.
  void receive_timeout(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 private:
  // Must stay above socket_: members are built in order and destroyed in reverse, and the socket
  // needs its context for its whole life.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// `extra` holds complete header lines, each with its own \r\n, because the format adds just the
// blank line that ends the head. With "Connection: close\r\n" the head ends in "close\r\n\r\n";
// with nothing it ends right after Host.
std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
}

// The coroutine reaches `body` through the lambda object, since captures are not copied into the
// coroutine's frame. The handler must therefore outlive each task it has started.
Handler text(std::string body) {
  return [body](Incoming& in) -> Task<Response> { co_return make_response(in.request, http::status::ok, body); };
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest() : runtime(4, 1) {}

  // Returns void because ASSERT_TRUE requires it, and hands the server over through the member.
  // Tests that expect a start to fail call Server::start themselves.
  void start(Router router, ServerOptions options = {}) {
    auto started = Server::start(runtime.executor(), std::move(router), options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    server = std::move(started).value();
  }

  // /api and /api/deep overlap so that a test can tell which prefix wins, and /big carries a body
  // limit of its own.
  Router standard_routes() {
    Router r;
    r.add(http::verb::get, "/hello", text("hello"));
    r.add(http::verb::get, "/api", text("api"));
    r.add(http::verb::get, "/api/deep", text("deep"));
    r.add(http::verb::post, "/echo", [](Incoming& in) -> Task<Response> {
      co_return make_response(in.request, http::status::ok, in.query + "|" + in.request.body());
    });
    r.add(http::verb::post, "/big", text("big"), 64 * 1024);
    // The co_return that is never reached makes this lambda a coroutine. Without it the exception
    // would leave the plain call instead of coming out of the awaited task.
    r.add(http::verb::get, "/throw", [](Incoming&) -> Task<Response> {
      throw std::runtime_error("handler broke");
      co_return Response{};
    });
    return r;
  }

  // Declared before `server` so that it is destroyed after it: the server runs on this runtime's
  // executor.
  AsyncRuntime runtime;
  std::unique_ptr<Server> server;
};

TEST_F(LoopbackServerTest, RoutesByMethodAndPathPrefix) {
  start(standard_routes());
  ASSERT_NE(server->port(), 0);
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  // A prefix matches whole path segments: /hello covers /hello/there but not /hellothere. The
  // longest prefix wins, so /api/deep/x gets "deep" while /api/other falls back to "api". A known
  // path with the wrong method is 405, not 404, and the exception's own text does not reach the
  // client.
  const std::vector<Case> cases = {
      {get("/hello"), 200, "hello"},
      {get("/hello/there"), 200, "hello"},
      {get("/hellothere"), 404, "Not found."},
      {get("/api/deep/x?y=1"), 200, "deep"},
      {get("/api/other"), 200, "api"},
      {get("/nothing"), 404, "Not found."},
      {"DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method not allowed."},
      {"POST /echo?a=b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200, "a=b|hello"},
      {get("/throw"), 500, "The request failed."},
  };
  for (const auto& c : cases) {
    // A connection for each case keeps one answer, the 500 above all, from affecting the next.
    RawClient client(server->port());
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->result_int(), c.status) << c.request;
    EXPECT_EQ(res->body(), c.body) << c.request;
  }
}

TEST_F(LoopbackServerTest, KeepsAliveAcrossRequests) {
  start(standard_routes());
  RawClient client(server->port());
  for (int i = 0; i < 3; ++i) {
    // The statuses run 200, 404, 200 on one connection: an unknown path must not end keep-alive.
    client.send(get(i == 1 ? "/missing" : "/hello"));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), i == 1 ? 404u : 200u);
  }
  // The response has to be read before the close is checked, or its first byte would look like a
  // connection that is still open.
  client.send(get("/hello", "Connection: close\r\n"));
  ASSERT_TRUE(client.read());
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(LoopbackServerTest, MalformedAndOversizedRequestsGet4xxAndServingGoesOn) {
  ServerOptions options;
  // Small limits let short requests cross them: the 2000-byte X-Long header passes 1024 and gives
  // 431, and a body of 17 bytes is one over 16 and gives 413.
  options.header_limit = 1024;
  options.body_limit = 16;
  start(standard_routes(), options);
  struct Case {
    std::string request;
    unsigned status;
  };
  // The chunked case announces no total length. Its chunk size 20 is hexadecimal, so 32 bytes, and
  // the limit of 16 has to be applied to the chunks themselves.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/9.9\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET http://example.com/hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nContent-Length: zz\r\n\r\n", 400},
      {get("/hello", "X-Long: " + std::string(2000, 'a') + "\r\n"), 431},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), 413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') +
           "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    RawClient client(server->port());
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->result_int(), c.status) << c.request;
    // After a request that was refused or could not be parsed, the place where the next one starts
    // is unknown, so the connection must end.
    EXPECT_TRUE(client.closed_by_server()) << c.request;

    // A second client shows that the refusal cost only its own connection and the listener still
    // serves.
    RawClient next(server->port());
    next.send(get("/hello"));
    auto ok = next.read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body(), "hello");
  }
  // A route may allow a larger body than the server's default.
  RawClient big(server->port());
  // 1000 bytes are far over this server's limit of 16 but within the 65536 that /big was
  // registered with.
  big.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
  auto res = big.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}

TEST_F(LoopbackServerTest, SlowRequestsTimeOut) {
  ServerOptions options;
  options.request_timeout = std::chrono::milliseconds(150);
  start(standard_routes(), options);
  RawClient client(server->port());
  client.send("GET /hello HTTP/1.1\r\n");  // never finishes its header
  auto began = std::chrono::steady_clock::now();
  // This holds only if the server closes without sending anything, since a single byte of an
  // answer would make it false.
  EXPECT_TRUE(client.closed_by_server());
  // Twenty times the 150 ms limit, which leaves room for a slow machine while still catching a
  // deadline that is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST_F(LoopbackServerTest, UpgradeHookTakesOverTheConnection) {
  Router r = standard_routes();
  r.upgrade("/ws", [](Incoming& in, beast::tcp_stream& stream) -> Task<void> {
    // The hook owns the refusal: it writes a plain HTTP response on the stream itself and marks it
    // as the last one before returning.
    if (in.request["x-allow"] != "yes") {
      auto res = make_response(in.request, http::status::unauthorized, "no");
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::use_awaitable);
      co_return;
    }
    // Wraps the server's stream by reference, so the WebSocket lives only within this hook and the
    // underlying connection stays with the caller.
    websocket::stream<beast::tcp_stream&> ws(stream);
    // The server has already read the upgrade request off the socket, so it is passed in; an
    // accept without it would wait for a second one.
    co_await ws.async_accept(in.request, asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      // as_tuple turns an error into a value, so a peer that leaves or a server that stops ends
      // the loop quietly instead of throwing out of the hook.
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Echoes in the kind of frame that came in, text or binary.
      ws.text(ws.got_text());
      co_await ws.async_write(buf.data(), asio::use_awaitable);
      // async_read appends to the buffer. Without this the second echo would repeat the first
      // message in front of its own.
      buf.consume(buf.size());
    }
  });
  start(std::move(r));

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // Must be set before the handshake, because the decorator edits the upgrade request as it is
  // being built.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.set("x-allow", "yes"); }));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "ping");

  // Refused by the hook itself.
  websocket::stream<tcp::socket> refused(io);
  refused.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  websocket::response_type res;
  beast::error_code ec;
  // This overload keeps the server's HTTP response, which is how the 401 can be checked; ec alone
  // says only that the upgrade was declined.
  refused.handshake(res, "127.0.0.1", "/ws", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(res.result_int(), 401u);

  // A plain request on an upgrade path.
  RawClient plain(server->port());
  plain.send(get("/ws"));
  auto answer = plain.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 426u);

  // Stopping closes the upgraded connection too.
  server->stop();
  // The stop happened on the server's side, so the client learns of it on its next read. Which
  // error it gets is left open.
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
}

TEST_F(LoopbackServerTest, RefusesNonLoopbackAddressesAndTakenPorts) {
  ServerOptions wide;
  wide.address = "0.0.0.0";
  // Calls Server::start directly because the fixture's start() would count the refusal as a
  // failure.
  auto refused = Server::start(runtime.executor(), Router{}, wide);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The local server can only listen on a loopback address, not \"0.0.0.0\".");

  start(standard_routes());
  ServerOptions same;
  // The first server is still held by the fixture, so its port is in use when the second one asks
  // for the same number.
  same.port = server->port();
  auto taken = Server::start(runtime.executor(), Router{}, same);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message,
            fmt::format("Could not listen on 127.0.0.1:{}: Address already in use.", server->port()));
}

// A restarted server takes its port back although the connections it closed last still
// wait in TIME_WAIT there.
TEST_F(LoopbackServerTest, APortWhoseConnectionsItClosedBindsAgainAtOnce) {
  start(standard_routes());
  const std::uint16_t port = server->port();
  {
    RawClient client(port);
    // "Connection: close" makes the server the side that closes first, and TIME_WAIT stays with
    // that side. A client closing first would leave the server's port free and the test would
    // prove nothing.
    client.send(get("/hello", "Connection: close\r\n"));
    ASSERT_TRUE(client.read());
    ASSERT_TRUE(client.closed_by_server());
  }
  // The old server has to be stopped and gone before the new one binds, so that only the finished
  // connections are left on the port.
  server->stop();
  server.reset();
  ServerOptions same;
  same.port = port;
  start(standard_routes(), same);
  RawClient client(port);
  client.send(get("/hello"));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "hello");
}

// An answer must not wait for the peer's acknowledgement of what went before it.
TEST_F(LoopbackServerTest, AcceptedConnectionsSendWithoutDelay) {
  start(standard_routes());
  RawClient client(server->port());
  client.send(get("/hello"));
  // The answer proves that the server has accepted the connection before the probe looks, and
  // `client` stays open until the test ends.
  ASSERT_TRUE(client.read());
  EXPECT_TRUE(test::accepted_without_delay(server->port()));
}

TEST_F(LoopbackServerTest, ServesIpv6LoopbackWhenAsked) {
  ServerOptions options;
  options.address = "::1";
  auto started = Server::start(runtime.executor(), standard_routes(), options);
  // A machine without ::1 skips the test. That is why this one does not go through start(), which
  // would report a failure.
  if (!started.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().message;
  server = std::move(started).value();
  RawClient client(server->port(), "::1");
  client.send(get("/hello"));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "hello");
}

TEST_F(LoopbackServerTest, TooManyConnectionsGet503) {
  ServerOptions options;
  options.max_connections = 1;
  start(standard_routes(), options);
  RawClient first(server->port());
  first.send(get("/hello"));
  // Reading the answer makes sure that the first connection is counted, and keep-alive holds it
  // open, so the second one is over the limit of 1.
  ASSERT_TRUE(first.read());
  RawClient second(server->port());
  second.send(get("/hello"));
  auto res = second.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 503u);
}

// A route whose requests need "X-Token: t"; it answers the length of the body it got.
Router gated_routes() {
  Router r;
  auto length = [](Incoming& in) -> Task<Response> {
    co_return make_response(in.request, http::status::ok, std::to_string(in.request.body().size()));
  };
  // The head check: nullopt lets the request go on, a response refuses it. It sees the request
  // while the body is still unread.
  auto token = [](const Request& req) -> std::optional<Response> {
    if (req["x-token"] == "t") return std::nullopt;
    return make_response(req, http::status::unauthorized, "A token is required.");
  };
  // The limit of 16777216 bytes lies above the 10485760 that the tests announce, so their refusals
  // come from the token check and not from a 413. `any` lets POST, PUT and GET share the route.
  r.any("/gated", length, 16u * 1024 * 1024, token);
  r.upgrade(
      "/ws",
      [](Incoming& in, beast::tcp_stream& stream) -> Task<void> {
        websocket::stream<beast::tcp_stream&> ws(stream);
        co_await ws.async_accept(in.request, asio::use_awaitable);
        beast::flat_buffer buf;
        // Waits for one message or the end of the connection, whichever comes first, and so holds
        // an admitted WebSocket open while its client stays silent.
        co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      },
      token);
  r.add(http::verb::get, "/open", text("open"));
  return r;
}

TEST_F(LoopbackServerTest, AHeadCheckRefusesBeforeAnyBodyIsRead) {
  start(gated_routes());
  struct Case {
    std::string head;
    unsigned status;
  };
  const std::string big = "Content-Length: 10485760\r\n";
  // With Expect: 100-continue the first response must already be the 401; an interim 100 would be
  // read in its place and fail the case. PUT on /gated/sub shows that the check covers other
  // methods and deeper paths.
  const std::vector<Case> cases = {
      // The body is never sent: only an answer given on the head can arrive.
      {"POST /gated HTTP/1.1\r\nHost: x\r\n" + big + "\r\n", 401},
      {"POST /gated HTTP/1.1\r\nHost: x\r\nX-Token: wrong\r\n" + big + "\r\n", 401},
      {"POST /gated HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + big + "\r\n", 401},
      {"PUT /gated/sub HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       401},
      // A plain request on an upgrade path is told so before any token matters.
      {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 426},
  };
  for (const auto& c : cases) {
    RawClient client(server->port());
    client.receive_timeout(std::chrono::seconds(10));
    client.send(c.head);
    auto res = client.read();
    ASSERT_TRUE(res) << c.head;
    EXPECT_EQ(res->result_int(), c.status) << c.head;
    // The announced body was never read, so whatever follows on the connection could not be told
    // from a new request.
    EXPECT_FALSE(res->keep_alive()) << c.head;
    EXPECT_TRUE(client.closed_by_server()) << c.head;
  }

  RawClient admitted(server->port());
  // The same route with the right token reads the body in full: the answer is its length, 70000.
  admitted.send("POST /gated HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: 70000\r\n\r\n" +
                std::string(70000, 'b'));
  auto res = admitted.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "70000");
}

TEST_F(LoopbackServerTest, IdleUnadmittedSocketsNeverKeepAdmittedPeersOut) {
  ServerOptions options;
  // Both caps are 8, against 64 silent sockets and 8 with an unknown path, so the admitted
  // requests below get through only if pending connections give way.
  options.max_pending = 8;
  options.max_connections = 8;
  start(gated_routes(), options);
  // Far more idle sockets than either cap; none ever sends a byte.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawClient>(server->port()));
  // Requests that no route admits leave their connection pending too.
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(server->port()));
    idle.back()->send(get("/missing"));
  }

  for (int round = 0; round < 3; ++round) {
    RawClient window(server->port());
    window.receive_timeout(std::chrono::seconds(10));
    window.send("GET /gated HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n\r\n");
    auto res = window.read();
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(res->result_int(), 200u) << round;
  }
  // The oldest idle ones made room.
  idle.front()->receive_timeout(std::chrono::seconds(10));
  // It was the first to connect, so it is the first to be dropped.
  EXPECT_TRUE(idle.front()->closed_by_server());

  // WebSocket windows stay admitted while idle sockets come and go.
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> windows;
  for (int i = 0; i < 3; ++i) {
    windows.push_back(std::make_unique<websocket::stream<tcp::socket>>(io));
    auto& ws = *windows.back();
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.set("x-token", "t"); }));
    beast::error_code ec;
    ws.handshake("127.0.0.1", "/ws", ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The three WebSockets and the last request make four admitted connections, below the cap of 8,
  // while another 64 idle ones press on the pending side.
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawClient>(server->port()));
  RawClient last(server->port());
  last.receive_timeout(std::chrono::seconds(10));
  last.send("GET /gated HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n\r\n");
  auto res = last.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}

TEST_F(LoopbackServerTest, AnUnadmittedConnectionHasAShortDeadlineForItsHead) {
  ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(100);
  // Kept at a minute so that a quick close can come only from the 100 ms head timeout.
  options.request_timeout = std::chrono::seconds(60);
  start(gated_routes(), options);
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"half a head", "GET /gated HTTP/1.1\r\nHost: x\r\n"},
      {"after an unadmitted request", get("/missing")},
  };
  for (const auto& c : cases) {
    RawClient client(server->port());
    client.receive_timeout(std::chrono::seconds(10));
    if (!c.sent.empty()) client.send(c.sent);
    // The 404 must be taken off the socket first, or its bytes would be mistaken for an open
    // connection. The step is chosen by the case's name, so the two strings have to match.
    if (c.name == "after an unadmitted request") {
      ASSERT_TRUE(client.read());
    }
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST_F(LoopbackServerTest, StopFinishesRequestsInProgressAndClosesIdleOnes) {
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  Router r = standard_routes();
  r.add(http::verb::get, "/slow", [&entered](Incoming& in) -> Task<Response> {
    // A promise can be set only once, so /slow may be requested a single time in this test.
    entered.set_value();
    co_await sleep_for(std::chrono::milliseconds(300));
    co_return make_response(in.request, http::status::ok, "slow done");
  });
  start(std::move(r));
  auto port = server->port();

  RawClient idle(port);
  idle.send(get("/hello"));
  // Once answered, this connection sits between two requests, which is the idle state that stop()
  // should close.
  ASSERT_TRUE(idle.read());

  RawClient slow(port);
  slow.send(get("/slow"));
  // Stopping before the handler has begun could catch this connection while it still counts as
  // idle.
  ASSERT_EQ(entered_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto began = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  // Read after stop() has returned: the handler's 300 ms were allowed to finish, and the answer
  // says that the connection ends although the client did not ask for that.
  auto res = slow.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "slow done");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(idle.closed_by_server());

  asio::io_context io;
  tcp::socket late(io);
  beast::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // The listener is gone after the stop, so a new connection is refused.
  EXPECT_TRUE(ec);
  server->stop();  // a second stop does nothing
}

}  // namespace
}  // namespace qv::loopback
