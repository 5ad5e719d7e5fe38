// Round trip of a trivial command over the IPC against a plain WebSocket echo on the same
// loopback server machinery, measured by one blocking client in the same run.
// Prints p50 and p99 of each and their ratio (goal: IPC under 1.5x the echo).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "app/loopback/server.h"
#include "app/ipc/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 500;
constexpr int kRounds = 5000;

struct Stats {
  double p50_us;
  double p99_us;
};

Stats percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// Sends `make(i)` and waits for one message back, kRounds times after a warm-up.
template <class Make>
Stats measure(std::uint16_t port, const std::string& path, const std::string& token, Make make) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws.handshake("127.0.0.1", path);
  ws.text(true);
  beast::flat_buffer buffer;
  std::vector<double> samples;
  samples.reserve(kRounds);
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    std::string msg = make(i);
    auto began = Clock::now();
    ws.write(asio::buffer(msg));
    ws.read(buffer);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    buffer.consume(buffer.size());
    if (i >= kWarmup) samples.push_back(took);
  }
  ws.close(websocket::close_code::normal);
  return percentiles(std::move(samples));
}

qv::Task<void> echo(qv::loopback::Incoming& in, beast::tcp_stream& stream) {
  websocket::stream<beast::tcp_stream&> ws(stream);
  auto [ec] = co_await ws.async_accept(in.request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

}  // namespace

int main() {
  qv::AsyncRuntime runtime;

  qv::loopback::Router router;
  router.upgrade("/echo", echo);
  auto echo_server = qv::loopback::Server::start(runtime.executor(), std::move(router));
  if (!echo_server) {
    std::fprintf(stderr, "%s\n", echo_server.error().message.c_str());
    return 1;
  }

  qv::ipc::StateRegistry state;
  qv::ipc::CommandRegistry commands;
  commands.sync("ping", {"n"}, [](std::int64_t n) { return n; });
  auto ipc = qv::ipc::IpcServer::start(runtime, commands, state);
  if (!ipc) {
    std::fprintf(stderr, "%s\n", ipc.error().message.c_str());
    return 1;
  }

  auto request = [](int i) { return R"({"id":)" + std::to_string(i) + R"(,"cmd":"ping","args":{"n":)" + std::to_string(i) + "}}"; };
  // The echo carries a frame of the same size, so only the IPC's own work differs.
  Stats plain = measure((*echo_server)->port(), "/echo", "", request);
  Stats command = measure((*ipc)->port(), "/ipc", *(*ipc)->token("island"), request);

  std::printf("ipc_roundtrip: %d round trips each\n", kRounds);
  std::printf("  websocket echo   p50 %8.1f us   p99 %8.1f us\n", plain.p50_us, plain.p99_us);
  std::printf("  ipc command      p50 %8.1f us   p99 %8.1f us\n", command.p50_us, command.p99_us);
  std::printf("  ratio ipc/echo   p50 %8.2fx     p99 %8.2fx   (goal: under 1.5x)\n", command.p50_us / plain.p50_us,
              command.p99_us / plain.p99_us);
  (*ipc)->stop();
  (*echo_server)->stop();
  return 0;
}
