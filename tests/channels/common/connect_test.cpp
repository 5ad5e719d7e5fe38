// The connection helpers against loopback peers: a TCP stream, the TLS connect's three
// sentences (unreachable, not a server name, failed handshake), WebSocket failures that
// never show a URL's query or fragment, and a JSON value sent as one compact text frame.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/connect.h"
#include "tests/support/channel_peers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the task ends, and get() rethrows what the task threw. Call it
// from the test's thread: on a runtime thread it could hold up the very thread its task needs.
template <class T>
T run_on(AsyncRuntime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// A point in time, not a duration, so each call to this starts a fresh ten seconds.
LineStream::Deadline soon() { return std::chrono::steady_clock::now() + 10s; }

TEST(ConnectionHelpers, TlsFailuresSayWhereTheyStopped) {
  AsyncRuntime runtime(1, 1);
  test::FakeProvider plain;  // speaks HTTP, not TLS
  const int closed = test::free_loopback_port();
  struct Case {
    std::string name;
    std::string host;
    int port;
    std::string starts;
  };
  // The unreachable and handshake sentences end in detail that varies, so cases give only the
  // beginning. For "bad host" the name is reported, not a failure to reach it.
  const std::vector<Case> cases{
      {"nothing listens", "127.0.0.1", closed, fmt::format("Could not reach 127.0.0.1:{}: ", closed)},
      {"not a server name", "bad host", 443, "bad host is not a valid TLS server name."},
      {"an address literal is a server name; the handshake fails", "127.0.0.1", plain.port(),
       "TLS handshake with 127.0.0.1 failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = run_on(runtime, tls_connect(c.host, static_cast<std::uint16_t>(c.port), soon()));
    ASSERT_FALSE(connected.ok());
    EXPECT_TRUE(connected.error().message.starts_with(c.starts)) << connected.error().message;
  }
  // The loop matches beginnings only; this equality shows that nothing follows the sentence.
  EXPECT_EQ(run_on(runtime, tls_connect("bad host", 443, soon())).error().message,
            "bad host is not a valid TLS server name.");

  // The peer that failed the TLS handshake does accept a bare TCP stream. Any status will do, so
  // only the start of its first line is checked.
  auto tcp = run_on(runtime, tcp_connect("127.0.0.1", static_cast<std::uint16_t>(plain.port()), soon()));
  ASSERT_TRUE(tcp.ok()) << tcp.error().message;
  ASSERT_TRUE(run_on(runtime, (*tcp)->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).ok());
  auto line = run_on(runtime, (*tcp)->read_line(1024, soon()));
  ASSERT_TRUE(std::holds_alternative<std::string>(line));
  EXPECT_TRUE(std::get<std::string>(line).starts_with("HTTP/1.1 ")) << std::get<std::string>(line);
  auto refused = run_on(runtime, tcp_connect("127.0.0.1", static_cast<std::uint16_t>(closed), soon()));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(ConnectionHelpers, WebSocketFailuresNeverShowTheQueryOrFragment) {
  AsyncRuntime runtime(1, 1);
  test::FakeProvider plain;  // refuses every upgrade
  const std::string base = fmt::format("ws://127.0.0.1:{}/socket", plain.port());
  // The prefix check wants ": " straight after the base, so even a leftover "?" or "#" would fail.
  for (const std::string& url : {base + "?access_token=s3cret&x=1", base + "#s3cret", base}) {
    SCOPED_TRACE(url);
    auto opened = run_on(runtime, ws_connect(url, 10s));
    ASSERT_FALSE(opened.ok());
    const std::string& message = opened.error().message;
    EXPECT_TRUE(message.starts_with("Could not open a WebSocket to " + base + ": ")) << message;
    // Searches the whole message, since the error detail after the prefix could repeat the URL.
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
  EXPECT_EQ(url_for_messages("wss://h/p?a#b"), "wss://h/p");
  EXPECT_EQ(url_for_messages("wss://h/p#b?a"), "wss://h/p");
}

TEST(ConnectionHelpers, AJsonValueGoesAsOneCompactTextFrame) {
  AsyncRuntime runtime(1, 1);
  test::GatewayPeer gateway({}, [](const std::string&) { return std::vector<std::string>{}; });
  auto opened = run_on(runtime, ws_connect(gateway.url("/gateway"), 10s));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  OrderedJson value = OrderedJson::object();
  value["op"] = 2;
  // Pairs that begin with a string become an object, while {1, 2} stays an array.
  value["d"] = OrderedJson{{"token", "t"}, {"list", {1, 2}}};
  ASSERT_TRUE(run_on(runtime, ws_send_text(**opened, value)).ok());
  // A finished send does not mean the peer has read the frame, so wait before looking at what it
  // received.
  ASSERT_TRUE(gateway.wait_for_frames(1));
  // Comparing the whole list also rules out a second frame. "op" comes before "d" because
  // insertion order is kept; sorted keys would swap them.
  EXPECT_EQ(gateway.received(), std::vector<std::string>{R"({"op":2,"d":{"token":"t","list":[1,2]}})"});
  run_on(runtime, (*opened)->close());
}

}  // namespace
}  // namespace qv::channels
