// A page that sends commands and never reads its answers, against the real quonvelli binary:
// the program stops reading it instead of queueing answers without bound, and serves the
// other windows after it has gone.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/sanitizers.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// VmRSS of the process, in bytes (0 when it cannot be read).
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// One masked client text frame (mask key zero, so the payload goes as it is).
std::string client_frame(const std::string& payload) {
  std::string frame{static_cast<char>(0x81)};
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  frame.append(4, '\0');
  return frame + payload;
}

// A page that only writes: after the upgrade it sends frames on the bare socket and never
// reads what comes back.
class WriteOnlyPage {
 public:
  WriteOnlyPage(std::uint16_t port, const std::string& token) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ipc");
    ws_.next_layer().non_blocking(true);
  }

  // Writes all of `bytes`, or stops when the socket takes nothing for `stall`: the program
  // has stopped reading. Returns whether everything went out.
  bool write(const std::string& bytes, std::chrono::milliseconds stall) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      beast::error_code ec;
      done += ws_.next_layer().write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
      pollfd p{ws_.next_layer().native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) return false;
    }
    return true;
  }

  void close() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST(IpcBackpressure, APageThatNeverReadsIsHeldBackAndTheOthersAreServed) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  const auto port = program.port();
  {
    auto warm = test::WsClient::connect(port, program.token("island"));
    ASSERT_TRUE(warm.ok());
    ASSERT_TRUE((*warm)->call("about_info").contains("ok"));
  }
  const std::size_t before = resident_bytes(program.pid());
  ASSERT_GT(before, 0u);

  // Each unknown name comes back in its answer: 64 KiB a request, 512 MiB if all were read.
  WriteOnlyPage page(port, program.token("workspace"));
  const std::string name(64 * 1024, 'x');
  bool everything_sent = true;
  for (int i = 0; i < 8192 && everything_sent; ++i)
    everything_sent = page.write(client_frame(fmt::format(R"({{"id":{},"cmd":"{}"}})", i, name)), 3s);
  const std::size_t flooded = resident_bytes(program.pid());
  EXPECT_FALSE(everything_sent) << "the program read every request of a page that reads nothing";
  if (test::kGlibcAllocator) {
    EXPECT_LT(flooded, before + 128 * kMiB) << "before " << before / kMiB << " MiB, flooded " << flooded / kMiB;
  }

  page.close();
  auto island = test::WsClient::connect(port, program.token("island"));
  ASSERT_TRUE(island.ok()) << island.error().message;
  EXPECT_EQ((*island)->call("about_info")["ok"]["version"], "0.1.1");
  // What the page held goes back once it has gone.
  if (test::kGlibcAllocator) {
    EXPECT_TRUE(test::eventually([&] { return resident_bytes(program.pid()) < before + 16 * kMiB; }, 10s))
        << "before " << before / kMiB << " MiB, after " << resident_bytes(program.pid()) / kMiB;
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
