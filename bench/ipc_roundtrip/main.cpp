// Round trips over the IPC of the real `quonvelli` (in a throw-away home) against a minimal
// single-threaded Beast WebSocket echo in this process: it parses no JSON, copies the request's
// id (the digits after `{"id":`) into the same answer frame the program answers, so the bytes
// on the wire are the same and only the program's own work differs. 1, 8
// and 64 clients, each a blocking connection on a thread of its own, send one call after
// another. Prints p50/p99 of a trivial command (about_info) and of the echo with their
// ratio (goal: p50 under 1.5x the echo at 1 and 8 clients), and the companion_list calls
// per second (goal: 10,000/s at 8 clients). Last, one client calls a command whose answer
// follows an event frame (room_clear_history of a room that does not exist, which emits
// "room-changed"), against echoes that send an event before each answer, one of them with
// Nagle's algorithm left on: an answer that waits for the delayed acknowledgement of the
// event shows as tens of milliseconds.
//
//   ipc_roundtrip [seconds per run] [client counts...]          (default 2 s; 1 8 64)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "bench/common/client_loop.h"
#include "tests/support/program_child.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

using qv::bench::Outcome;
using qv::bench::Run;

std::unique_ptr<Socket> connect(asio::io_context& io, std::uint16_t port, const std::string& path,
                                const std::string& token) {
  auto ws = std::make_unique<Socket>(io);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws->handshake("127.0.0.1", path);
  ws->text(true);
  return ws;
}

// `count` of `clients` each call `cmd` one after another for `length`.
Run measure(std::vector<std::unique_ptr<Socket>>& clients, std::size_t count, const std::string& cmd,
            std::chrono::duration<double> length) {
  struct Client {
    beast::flat_buffer buffer;
    long next_id = 0;
  };
  std::vector<Client> state(count);
  return qv::bench::run_clients(count, length, [&](std::size_t c) {
    Socket& ws = *clients[c];
    beast::flat_buffer& buffer = state[c].buffer;
    const std::string msg = R"({"id":)" + std::to_string(state[c].next_id++) + R"(,"cmd":")" + cmd + R"(","args":{}})";
    beast::error_code ec;
    ws.write(asio::buffer(msg), ec);
    if (!ec) ws.read(buffer, ec);
    const bool answered = !ec && beast::buffers_to_string(buffer.data()).find("\"ok\"") != std::string::npos;
    buffer.consume(buffer.size());
    if (ec) return Outcome::broken;
    return answered ? Outcome::ok : Outcome::failed;
  });
}

// Calls `cmd` one after another on one connection, reading event frames until the answer.
Run measure_event_first(Socket& ws, const std::string& cmd, const std::string& args,
                        std::chrono::duration<double> length) {
  beast::flat_buffer buffer;
  long next_id = 0;
  return qv::bench::run_clients(1, length, [&](std::size_t) {
    const std::string msg =
        R"({"id":)" + std::to_string(next_id++) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
    beast::error_code ec;
    ws.write(asio::buffer(msg), ec);
    bool event_seen = false;
    for (;;) {
      if (ec) return Outcome::broken;
      ws.read(buffer, ec);
      if (ec) return Outcome::broken;
      const std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (frame.starts_with(R"({"event")")) {
        event_seen = true;
        continue;
      }
      return event_seen && frame.find("\"ok\"") != std::string::npos ? Outcome::ok : Outcome::failed;
    }
  });
}

struct EchoOptions {
  bool event_first = false;  // an event frame before every answer
  bool no_delay = true;      // false leaves Nagle's algorithm on
};

// The digits of the id a request starts with (`{"id":123,...`), without parsing it.
std::string_view leading_id(std::string_view request) {
  constexpr std::string_view prefix = R"({"id":)";
  if (!request.starts_with(prefix)) return "null";
  std::size_t end = prefix.size();
  while (end < request.size() && request[end] >= '0' && request[end] <= '9') ++end;
  return end == prefix.size() ? std::string_view("null") : request.substr(prefix.size(), end - prefix.size());
}

// The peer: one thread, one io_context; each request is answered with the program's answer
// under the request's id.
class MinimalEcho {
 public:
  explicit MinimalEcho(const qv::OrderedJson& answer, EchoOptions options = {})
      : suffix_(R"(,"ok":)" + answer.dump() + "}"), options_(options), acceptor_(io_, {tcp::v4(), 0}) {
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MinimalEcho() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(options_.no_delay));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      const auto data = buffer.cdata();
      std::string text = R"({"id":)";
      text += leading_id(std::string_view(static_cast<const char*>(data.data()), data.size()));
      text += suffix_;
      buffer.consume(buffer.size());
      ws.text(true);
      if (options_.event_first) {
        static const std::string event = R"({"event":"room-changed","payload":null})";
        auto [eec, en] = co_await ws.async_write(asio::buffer(event), asio::as_tuple(asio::use_awaitable));
        if (eec) co_return;
      }
      auto [wec, wn] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  const std::string suffix_;
  EchoOptions options_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::chrono::duration<double> length(seconds > 0 ? seconds : 2.0);

  qv::test::ProgramHome home;
  qv::test::ProgramChild program(home);
  qv::Json info = qv::test::wait_for_shell_json(home);
  if (!info.contains("port")) {
    std::fprintf(stderr, "ipc_roundtrip: the program never wrote shell.json\n");
    return 1;
  }
  const auto port = info["port"].get<std::uint16_t>();
  const std::string token = info["windows"]["island"].get<std::string>();

  asio::io_context io;
  constexpr std::size_t kMost = 64;
  std::vector<std::unique_ptr<Socket>> ipc;
  for (std::size_t i = 0; i < kMost; ++i) ipc.push_back(connect(io, port, "/ipc", token));

  // The echo answers what about_info answers.
  beast::flat_buffer first;
  ipc[0]->write(asio::buffer(std::string(R"({"id":0,"cmd":"about_info","args":{}})")));
  ipc[0]->read(first);
  auto sample = qv::OrderedJson::parse(beast::buffers_to_string(first.data()), nullptr, false);
  if (!sample.is_object() || !sample.contains("ok")) {
    std::fprintf(stderr, "ipc_roundtrip: about_info answered %s\n", beast::buffers_to_string(first.data()).c_str());
    return 1;
  }
  MinimalEcho echo(sample["ok"]);
  std::vector<std::unique_ptr<Socket>> plain;
  for (std::size_t i = 0; i < kMost; ++i) plain.push_back(connect(io, echo.port(), "/", ""));

  measure(ipc, kMost, "about_info", std::chrono::duration<double>(0.5));  // warm-up
  measure(ipc, kMost, "companion_list", std::chrono::duration<double>(0.5));
  measure(plain, kMost, "about_info", std::chrono::duration<double>(0.5));

  std::printf("ipc_roundtrip: %.1f s per run; echo = minimal single-threaded Beast echo in this process, no JSON\n",
              length.count());
  std::vector<std::size_t> counts;
  for (int i = 2; i < argc; ++i)
    if (auto n = std::strtoul(argv[i], nullptr, 10); n > 0 && n <= kMost) counts.push_back(n);
  if (counts.empty()) counts = {1, 8, kMost};
  for (std::size_t count : counts) {
    const Run e = measure(plain, count, "about_info", length);
    const Run a = measure(ipc, count, "about_info", length);
    const Run c = measure(ipc, count, "companion_list", length);
    std::printf("%2zu client(s): echo p50 %7.1f us p99 %7.1f us %7.0f/s | about_info p50 %7.1f us p99 %7.1f us %7.0f/s\n",
                count, e.p50_us, e.p99_us, e.per_second, a.p50_us, a.p99_us, a.per_second);
    std::printf("              ratio about_info/echo p50 %.2fx p99 %.2fx%s | companion_list %.0f/s p50 %.1f us%s\n",
                a.p50_us / e.p50_us, a.p99_us / e.p99_us, count <= 8 ? " (goal: p50 under 1.5x)" : "",
                c.per_second, c.p50_us, count == 8 ? " (goal: 10000/s)" : "");
    if (e.errors + a.errors + c.errors > 0)
      std::printf("              errors: echo %ld, about_info %ld, companion_list %ld\n", e.errors, a.errors, c.errors);
  }
  for (auto& ws : ipc) ws->next_layer().close();
  for (auto& ws : plain) ws->next_layer().close();

  // Alone on the program's IPC, so no other connection's events compete with it.
  const std::string workspace = info["windows"]["workspace"].get<std::string>();
  auto events_ws = connect(io, port, "/ipc", workspace);
  const std::string clear = "room_clear_history";
  const std::string no_room = R"({"roomId":"no-such-room"})";
  MinimalEcho event_echo(qv::OrderedJson(nullptr), {.event_first = true});
  MinimalEcho nagle_echo(qv::OrderedJson(nullptr), {.event_first = true, .no_delay = false});
  auto event_plain = connect(io, event_echo.port(), "/", "");
  auto nagle_plain = connect(io, nagle_echo.port(), "/", "");
  measure_event_first(*events_ws, clear, no_room, std::chrono::duration<double>(0.5));  // warm-up
  const Run ee = measure_event_first(*event_plain, clear, no_room, length);
  const Run en = measure_event_first(*nagle_plain, clear, no_room, length);
  const Run ep = measure_event_first(*events_ws, clear, no_room, length);
  std::printf(" 1 client, event before the answer: echo p50 %7.1f us | echo with Nagle on p50 %7.1f us | "
              "room_clear_history p50 %7.1f us p99 %7.1f us\n",
              ee.p50_us, en.p50_us, ep.p50_us, ep.p99_us);
  std::printf("              ratio room_clear_history/echo p50 %.2fx (Nagle on in the echo: %.2fx)\n",
              ep.p50_us / ee.p50_us, en.p50_us / ee.p50_us);
  if (ee.errors + en.errors + ep.errors > 0)
    std::printf("              errors: echo %ld, echo with Nagle %ld, room_clear_history %ld\n", ee.errors, en.errors,
                ep.errors);
  events_ws->next_layer().close();
  event_plain->next_layer().close();
  nagle_plain->next_layer().close();
  program.stop();
  return 0;
}
