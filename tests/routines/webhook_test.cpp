// The webhook listener over real loopback HTTP: what each request gets, what is queued,
// slow and oversized requests, the connection cap, and a taken default port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/routines/manage.h"
#include "app/routines/poll.h"
#include "app/routines/store.h"
#include "app/routines/webhook.h"
#include "tests/support/recorded_log.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::routines {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A blocking client: sends `bytes`, optionally half-closes, reads until the server closes.
class Client {
 public:
  // Connects before returning; the connect call takes no error code, so a refused connection
  // throws and fails the test there, whereas the other methods discard their errors.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Generous: a broken server fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Write errors are dropped on purpose: the listener may answer and close before the whole
  // request is sent, as with a refused connection or the trickled request, and what counts is the
  // reply that read_all collects.
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Ends only the sending side. The server sees the end of the stream, while the reply can still
  // be read on the same socket.
  void half_close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Every error ends the loop, whether end of stream, reset or anything else, and whatever arrived
  // before it is returned. An empty result therefore means that the connection ended without an
  // answer, which the cap test relies on.
  std::string read_all() {
    std::string out;
    std::array<char, 4096> chunk{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      // Appended before the error is checked; a failed read reports zero bytes, so nothing stale
      // from the chunk gets in.
      out.append(chunk.data(), n);
      if (ec) return out;
    }
  }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Must stay declared before the socket, which is built from it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
};

// Each extra header must bring its own \r\n, since the text is placed directly before
// Content-Length. The length is the byte count of the body, so cases that need a false or missing
// length write their request by hand.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", path, extra_headers,
                     body.size(), body);
}

// Builds the whole response, and the tests compare it byte for byte, so header order and spelling
// count too. For "Queued\n" the length line reads Content-Length: 7.
std::string reply(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

class WebhookListening : public ::testing::Test {
 protected:
  // The test's routines.db store, which every service here is given.
  std::shared_ptr<const RoutinesStore> store = std::make_shared<const RoutinesStore>();
  // Creates two webhook routines, one active and one paused, and keeps their tokens. Checks here
  // are EXPECT because ASSERT returns from the enclosing function, which gtest cannot do in a
  // constructor.
  WebhookListening() {
    RoutineServices s;
    s.store = store;
    TriggerRequest hook;
    hook.kind = TriggerRequest::Kind::webhook;
    auto r = create_routine(s, "quon", "Hook", "Handle what arrives", "", true, hook);
    EXPECT_TRUE(r);
    routine = *r;
    const std::string url = *routine.trigger->url;
    // The token is whatever follows the last slash of the address, so it does not depend on the
    // port, which can change once a listener starts.
    token = url.substr(url.rfind('/') + 1);
    // Paused only after creation, so its token is a real one: a 403 for it comes from the paused
    // state, not from an unknown token.
    auto paused = create_routine(s, "quon", "Paused", "Nothing", "", true, hook);
    EXPECT_TRUE(paused && set_routine_enabled(s, paused->id, false));
    const std::string paused_url = *paused->trigger->url;
    paused_token = paused_url.substr(paused_url.rfind('/') + 1);
  }

  // Hands out raw pointers to fixture members. Each listener is a local of its test body and so is
  // gone before the fixture is destroyed. Port 0 names no particular port; tests read the real one
  // from the listener.
  WebhookServices services() {
    WebhookServices s;
    s.store = store;
    s.events = &sink;
    s.passes = &counted;
    s.log = &quiet;
    s.preferred_port = 0;
    return s;
  }

  // Uses a fresh connection for each request, and any half-close has to follow the send. Returns
  // once the server has closed, so callers can look at the queue straight afterwards.
  std::string exchange(std::uint16_t port, std::string_view request, bool half_close = false) {
    Client client(port);
    client.send(request);
    if (half_close) client.half_close();
    return client.read_all();
  }

  // Reads the queue table directly, in id order, so the result can be compared with the order of
  // sending. Also checks that each row is marked as coming from the webhook.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    auto db = store->open();
    auto st = db->prepare("SELECT payload, source FROM routine_events ORDER BY id");
    while (*st->step()) {
      EXPECT_EQ(st->text(1), "webhook");
      out.push_back(st->text(0));
    }
    return out;
  }

  test::TempAppDirs dirs;
  test::RecordingSink sink;
  std::atomic<int> passes{0};
  // Each ask for a pass counts in `passes`.
  struct CountedPasses final : PassRequester {
    explicit CountedPasses(std::atomic<int>& n) : n_(&n) {}
    // The counter is atomic because requests are handled while the test thread is blocked reading
    // the reply, hence on another thread.
    void request() override { ++*n_; }
    std::atomic<int>* n_;
  } counted{passes};
  test::RecordedLog quiet;
  Routine routine;
  std::string token;
  std::string paused_token;
};

TEST_F(WebhookListening, EachRequestGetsItsAnswerAndOnlyAcceptedOnesAreQueued) {
  WebhookListener listener(services());
  listener.start();
  ASSERT_TRUE(listener.started());
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  const std::string path = "/quon/" + token;
  // Changes the last character but keeps the length: a final 'a' becomes 'b', anything else
  // becomes 'a'. The result can never equal the real token.
  std::string wrong_last = token;
  wrong_last.back() = wrong_last.back() == 'a' ? 'b' : 'a';
  // Exactly the largest body accepted; the case declaring 65537 is one byte over and gets 413.
  const std::string big(65'536, 'b');

  const std::string queued = reply(202, "Accepted", "Queued\n");
  const std::string bad = reply(400, "Bad Request", "Bad request\n");
  const std::string not_found = reply(404, "Not Found", "Not found\n");
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
    std::optional<std::string> payload;  // what is queued, when anything is
    // Needed where the request stays incomplete. With a length of 100 and only the 5 bytes of
    // "short", the server would otherwise go on waiting for the other 95.
    bool half_close = false;
  } cases[] = {
      {"a body", post(path, "hello"), queued, std::string("hello")},
      {"a query after the token", post(path + "?from=cron", " keep spaces "), queued, std::string(" keep spaces ")},
      {"a fragment after the token", post(path + "#x", "f"), queued, std::string("f")},
      {"a blank body", post(path, "  \r\n \n"), queued, std::string("(empty request)")},
      {"no body", post(path, ""), queued, std::string("(empty request)")},
      {"a signed length", fmt::format("POST {} HTTP/1.1\r\nContent-Length: +12\r\n\r\ntwelve bytes", path), queued,
       std::string("twelve bytes")},
      {"the largest body", post(path, big), queued, big},
      {"a body cut short by the end of the stream",
       fmt::format("POST {} HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", path), queued, std::string("short"), true},
      {"a body longer than its length", fmt::format("POST {} HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", path), queued,
       std::string("abc")},
      {"a later length replaces an earlier one",
       fmt::format("POST {} HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nxy", path), queued,
       std::string("xy")},
      {"the empty token", post("/quon/", "x"), not_found, std::nullopt},
      {"a short path", post("/quo", "x"), not_found, std::nullopt},
      {"another path", post("/hook/" + token, "x"), not_found, std::nullopt},
      {"a token off by its last digit", post("/quon/" + wrong_last, "x"), not_found, std::nullopt},
      {"a token of another length", post(path + "0", "x"), not_found, std::nullopt},
      {"a prefix of the token", post(path.substr(0, path.size() - 1), "x"), not_found, std::nullopt},
      {"a paused routine", post("/quon/" + paused_token, "x"), reply(403, "Forbidden", "This routine is paused\n"),
       std::nullopt},
      {"GET", fmt::format("GET {} HTTP/1.1\r\n\r\n", path), reply(405, "Method Not Allowed", "Use POST\n"), std::nullopt},
      {"a browser", post(path, "x", "Origin: https://example.com\r\n"),
       reply(403, "Forbidden", "Browsers cannot start routines\n"), std::nullopt},
      {"a browser's GET to an unknown path", "GET /nowhere HTTP/1.1\r\nOrigin: null\r\n\r\n",
       reply(403, "Forbidden", "Browsers cannot start routines\n"), std::nullopt},
      {"a negative length", fmt::format("POST {} HTTP/1.1\r\nContent-Length: -1\r\n\r\n", path), bad, std::nullopt},
      {"a length with a letter", fmt::format("POST {} HTTP/1.1\r\nContent-Length: 1x\r\n\r\nx", path), bad,
       std::nullopt},
      {"a lone sign", fmt::format("POST {} HTTP/1.1\r\nContent-Length: +\r\n\r\n", path), bad, std::nullopt},
      {"an overflowing length",
       fmt::format("POST {} HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", path), bad, std::nullopt},
      {"a length past the limit", fmt::format("POST {} HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", path),
       reply(413, "Payload Too Large", "Bad request\n"), std::nullopt},
      {"chunked", fmt::format("POST {} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", path),
       reply(411, "Bad Request", "Bad request\n"), std::nullopt},
      {"a head past its limit", fmt::format("POST {} HTTP/1.1\r\nX-Pad: {}\r\n", path, std::string(16'500, 'p')),
       reply(431, "Bad Request", "Bad request\n"), std::nullopt},
      {"a head cut by the end of the stream", fmt::format("POST {} HTTP/1.1\r\nContent-Le", path), bad, std::nullopt,
       true},
  };
  // Grows across the cases, as the queue is never emptied between them.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(port, c.request, c.half_close), c.answer) << c.what;
    if (c.payload) expected.push_back(*c.payload);
    // Comparing the whole queue after every case pins a wrongly queued or lost event to the
    // request that caused it. It also requires the event to be stored before the connection
    // closes.
    EXPECT_EQ(payloads(), expected) << c.what;
  }
  // One pass is asked for per queued event, ten here, and none for the refused requests.
  EXPECT_EQ(passes.load(), static_cast<int>(expected.size()));
}

TEST_F(WebhookListening, SlowClientsAreAnsweredAndLetGo) {
  WebhookServices s = services();
  s.read_timeout = std::chrono::milliseconds(300);
  // The two limits are kept apart so each client meets a different one: a byte every 50 ms stays
  // well inside the 300 ms read time-out, leaving only the 1,500 ms total to stop it.
  s.request_deadline = std::chrono::milliseconds(1'500);
  WebhookListener listener(s);
  listener.start();
  const std::uint16_t port = listener.port();
  const std::string bad = reply(400, "Bad Request", "Bad request\n");

  // Silent: the read time-out answers it.
  {
    Client silent(port);
    EXPECT_EQ(silent.read_all(), bad);
  }
  // A trickle that never goes quiet for a whole read time-out still meets the total deadline.
  {
    Client trickle(port);
    std::atomic<bool> answered{false};
    // Sends from its own thread because read_all blocks this one. At 50 ms a byte the request of
    // over 4,000 bytes would take more than 200 seconds, so about 30 bytes are out when the
    // deadline falls, still within the head.
    std::thread feeder([&] {
      const std::string request = post("/quon/" + token, std::string(4'000, 't'));
      for (std::size_t i = 0; i < request.size() && !answered.load(); ++i) {
        trickle.send(std::string_view(request).substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const std::string got = trickle.read_all();
    // Set before the join; otherwise the feeder would go on through the rest of the request. The
    // join must come before the block ends, as the thread uses its locals by reference.
    answered.store(true);
    feeder.join();
    EXPECT_EQ(got, bad);
  }
  EXPECT_TRUE(payloads().empty());
}

TEST_F(WebhookListening, ConnectionsPastTheCapAreClosedAtOnce) {
  WebhookServices s = services();
  s.max_connections = 2;
  // Long limits keep the idle clients from being timed out, which would free their places while
  // the loop below is trying.
  s.read_timeout = std::chrono::seconds(30);
  s.request_deadline = std::chrono::seconds(30);
  WebhookListener listener(s);
  listener.start();
  const std::uint16_t port = listener.port();
  // Held by pointer so that one client can be destroyed in the middle of the test.
  auto idle_a = std::make_unique<Client>(port);
  auto idle_b = std::make_unique<Client>(port);
  // Both idle ones are held; the next gets nothing but the close, whenever it is accepted.
  std::string refused;
  for (int attempt = 0; attempt < 200 && refused.empty(); ++attempt) {
    Client extra(port);
    extra.send(post("/quon/" + token, "x"));
    if (extra.read_all().empty()) refused = "closed";
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(refused, "closed");
  // Taken as a baseline rather than assumed to be zero, since an attempt answered before the
  // refusal would have queued its event.
  const std::size_t queued_while_full = payloads().size();
  // Let one go: its place serves the next request.
  idle_a->half_close();
  // Nothing was sent, so the end of the stream cuts the head short and gives the same 400 as in
  // the table of cases.
  EXPECT_EQ(idle_a->read_all(), reply(400, "Bad Request", "Bad request\n"));
  idle_a.reset();
  std::string answer;
  // The place may come free a little after the reply is read, so refused attempts are repeated.
  // They return an empty string and queue nothing, which is why exactly one event is added.
  for (int attempt = 0; attempt < 200; ++attempt) {
    answer = exchange(port, post("/quon/" + token, "after"));
    if (!answer.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, reply(202, "Accepted", "Queued\n"));
  EXPECT_EQ(payloads().size(), queued_while_full + 1);
  idle_b->close();
}

TEST_F(WebhookListening, ATakenPortMovesTheListenerAndItsAddresses) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor keeps it occupied until the test
  // ends.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy_port = taken.local_endpoint().port();
  // With no listener yet, the store holds 0 and the address falls back to the default port, 47821.
  ASSERT_EQ(store->webhook_port(), 0);
  EXPECT_EQ(*load_routine(*store, routine.id)->trigger->url, fmt::format("http://127.0.0.1:47821/quon/{}", token));

  WebhookServices s = services();
  s.preferred_port = busy_port;
  WebhookListener listener(s);
  listener.start();
  ASSERT_TRUE(listener.started());
  EXPECT_NE(listener.port(), busy_port);
  EXPECT_EQ(store->webhook_port(), listener.port());
  // The routine was created before the listener started, yet loading it now gives the new port:
  // the address follows the port in the store, and the token stays the same.
  EXPECT_EQ(*load_routine(*store, routine.id)->trigger->url,
            fmt::format("http://127.0.0.1:{}/quon/{}", listener.port(), token));
  // The port is this program's: another program's store of the same file has no listener.
  EXPECT_EQ(*load_routine(RoutinesStore(), routine.id)->trigger->url,
            fmt::format("http://127.0.0.1:47821/quon/{}", token));
  {
    // The enclosing block releases this lock before start is called again below.
    std::lock_guard lock(sink.mu);
    // Two routines changed address, but a single event with an empty companionId is expected.
    // ASSERT stops the test before an empty list is indexed.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "routine-changed");
    EXPECT_EQ(sink.events[0].second, Json({{"companionId", ""}}));
  }
  // A second start is no second listener.
  listener.start();
  EXPECT_EQ(sink.events.size(), 1u);
  // The first listener still serves on the port it moved to after the repeated start.
  EXPECT_EQ(exchange(listener.port(), post("/quon/" + token, "moved")), reply(202, "Accepted", "Queued\n"));
}

}  // namespace
}  // namespace qv::routines
