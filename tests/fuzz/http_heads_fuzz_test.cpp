// Random request heads to a real loopback server: each connection gets an answer it may
// get (or is closed), no handler ever sees a path that is not one, and serving goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "app/async/runtime.h"
#include "app/loopback/server.h"
#include "tests/fuzz/mutator.h"

namespace qv::loopback {
namespace {

TEST(HttpHeadsFuzz, EveryHeadGetsAnAnswerOrAClosedConnection) {
  AsyncRuntime runtime(4, 1);
  // Atomic because the handlers run on the runtime's threads while the test thread drives the
  // clients. It is declared before the server, so it outlives the handlers that refer to it.
  std::atomic<int> bad_paths{0};
  Router router;
  auto echo = [&bad_paths](Incoming& in) -> Task<Response> {
    // Counted instead of asserted here, since the handler runs inside the server; the test checks
    // the total at the end.
    if (in.path.empty() || in.path.front() != '/') ++bad_paths;
    co_return make_response(in.request, http::status::ok, in.request.body());
  };
  router.any("/open", echo, 4096);
  // The gate returns nullopt to let a request through to the handler, or a response that is sent
  // in its place.
  router.any("/gated", echo, 4096, [](const Request& req) -> std::optional<Response> {
    if (req["x-token"] == "t") return std::nullopt;
    return make_response(req, http::status::unauthorized, "no");
  });
  // The gate refuses each upgrade, so no connection turns into a WebSocket and the client can read
  // everything it receives as HTTP responses.
  router.upgrade(
      "/ws", [](Incoming&, beast::tcp_stream&) -> Task<void> { co_return; },
      [](const Request& req) -> std::optional<Response> { return make_response(req, http::status::unauthorized, "no"); });
  // Small limits keep the run short: a head that an edit left unfinished costs at most a fraction
  // of a second, and repeated insertions can reach the header limit.
  ServerOptions options;
  options.header_limit = 2048;
  options.head_timeout = std::chrono::milliseconds(300);
  options.request_timeout = std::chrono::milliseconds(300);
  auto started = Server::start(runtime.executor(), std::move(router), options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto server = std::move(started).value();

  const std::vector<std::string> samples = {
      "GET /open?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /gated HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /open/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
  };
  const std::vector<std::string> tokens = {"\r\n", "\n", "\r", ":", " ", "\t", "HTTP/1.0", "HTTP/2.0", "Content-Length: ",
                                           "Content-Length: 99999999999999999999\r\n", "Transfer-Encoding: chunked\r\n",
                                           "Expect: 100-continue\r\n", "%00", "%2e%2e/", "?", "#", "\x00", "\xff",
                                           "Connection: close\r\n", "ffffffffffffffff\r\n"};
  // Status codes the server may give to a damaged request. 100 belongs here because of the Expect
  // token, 431 because of the header limit and 505 because of the HTTP/2.0 token. A 500 would fail
  // the test.
  const std::set<unsigned> allowed = {100, 200, 400, 401, 404, 405, 413, 426, 431, 505};
  fuzz::Mutator m(0x5eed0006, tokens);
  std::size_t answers = 0;
  for (int round = 0; round < 1'500; ++round) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request = m.mutate(samples[m.below(samples.size())]);
    beast::error_code ec;
    // The error is not checked: the server may answer and close before it has taken the whole
    // request, and that answer still has to be read.
    asio::write(socket, asio::buffer(request), ec);
    // Closes only the sending side. The server sees the end of the input, while answers can still
    // come back.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Lives outside the loop because a read may take in bytes of the next response, and those must
    // be kept for the following parser.
    beast::flat_buffer buffer;
    // Every answer on the connection, until the server closes it.
    for (;;) {
      // A parser holds a single message, so each answer needs a new one.
      http::response_parser<http::string_body> parser;
      http::read(socket, buffer, parser, ec);
      if (ec) {
        // Closed, or never answered within the server's own deadlines.
        ASSERT_NE(ec, asio::error::would_block) << "no answer and no close: " << request;
        ASSERT_NE(ec, asio::error::try_again) << "no answer and no close: " << request;
        break;
      }
      ++answers;
      ASSERT_TRUE(allowed.count(parser.get().result_int())) << parser.get().result_int() << " for " << request;
    }
  }
  EXPECT_EQ(bad_paths.load(), 0);
  // Without a floor the test would also pass if the server closed each connection without a word.
  // More than a third of the 1500 rounds' worth of answers is required.
  EXPECT_GT(answers, 500u);

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  std::string last = "GET /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // These calls take no error code, so a failed connect, write or read throws and fails the test.
  // That makes this request the proof that the server still serves.
  asio::write(socket, asio::buffer(last));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  server->stop();
}

}  // namespace
}  // namespace qv::loopback
