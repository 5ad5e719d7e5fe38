// The inbound channel server over real sockets: the HTTP layer's framing and limits, the
// webhook routes with their secrets, the runner's queue and answers, the caps on callers,
// and the listener following its routes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/ingress/http.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/loopback_client.h"
#include "tests/support/program_child.h"
#include "tests/support/socket_probe.h"

namespace qv::channels {
namespace {

using test_support::ChannelFixture;
using test_support::kConn;
using test_support::run_on;

using RawClient = test::LoopbackClient;

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// An IPv4 address of this machine that is not a loopback one, or empty: a caller connecting
// there is a remote caller for the server.
std::string ingress_remote_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && !std::string_view(text).starts_with("127."))
      found = text;
  }
  ::freeifaddrs(list);
  return found;
}

class Ingress : public ChannelFixture {
 protected:
  explicit Ingress(bool reachable = false) {
    state.ingress.set_port_override(0);
    connection("webhook");
    auto q = state.ingress.register_route(kConn, reachable);
    EXPECT_TRUE(q.ok()) << (q.ok() ? "" : q.error().message);
    if (q) queue = std::move(*q);
    secret = *read_channel_secret(state.credentials(), kConn, "_ingress");
    port = state.ingress.listening()->first;
    runtime.spawn(runner(), "test runner");
  }
  ~Ingress() override {
    release->request();
    state.ingress.remove_route(kConn);
    // The runner reads this fixture's queue; the listener and the runner end on their own
    // before the runtime goes.
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }));
    runtime.shutdown(std::chrono::seconds(5));
  }

  // Answers every request with what it received, as JSON; "/hold" waits for `release`,
  // "/drop" drops the request, "/park" keeps it unanswered in `parked`, "/teapot" answers
  // 418 with one unsafe header.
  Task<void> runner() {
    while (auto request = co_await queue->next()) {
      if (request->path == "/park") {
        std::lock_guard lock(parked_mu);
        parked.push_back(std::move(*request));
        continue;
      }
      if (request->path == "/hold") {
        ++held;
        co_await release->wait();
      }
      if (request->path == "/drop") continue;
      if (request->path == "/teapot") {
        IngressResponse r = text_response(418, "short and stout");
        r.headers = {{"X-Ok", "1"}, {"X-Bad", "a\r\nInjected: 1"}, {"X-Also", "2"}};
        request->reply->answer(std::move(r));
        continue;
      }
      OrderedJson seen = OrderedJson::object();
      seen["method"] = request->method;
      seen["path"] = request->path;
      seen["query"] = request->query;
      seen["url"] = request->url;
      seen["body"] = request->body;
      seen["headers"] = OrderedJson::array();
      for (const auto& [n, v] : request->headers) seen["headers"].push_back(OrderedJson::array({n, v}));
      request->reply->answer(ingress_response(200, "application/json", seen.dump()));
    }
  }

  std::string hook(std::string_view rest = "") const {
    return fmt::format("/hooks/{}/{}{}", kConn, secret, rest);
  }
  std::string exchange(std::string_view bytes, const std::string& from = "127.0.0.1") {
    RawClient client(port, from);
    EXPECT_TRUE(client.connected());
    client.write(bytes);
    return client.read_all();
  }

  std::unique_ptr<IngressQueue> queue;
  std::string secret;
  std::uint16_t port = 0;
  std::shared_ptr<StopSignal> release = std::make_shared<StopSignal>();
  std::atomic<int> held{0};
  std::mutex parked_mu;
  std::vector<IngressRequest> parked;  // guarded by parked_mu

  std::size_t parked_count() {
    std::lock_guard lock(parked_mu);
    return parked.size();
  }
  // The queries of the parked requests whose caller has gone, in arrival order.
  std::vector<std::string> gone_queries() {
    std::lock_guard lock(parked_mu);
    std::vector<std::string> out;
    for (const auto& r : parked)
      if (r.gone->requested()) out.push_back(r.query);
    return out;
  }
};

// The route open to other machines, so the listener takes callers on every address, and
// this machine's own non-loopback address to call it from as a remote caller.
class RemoteIngress : public Ingress {
 protected:
  RemoteIngress() : Ingress(true) {}
  void SetUp() override {
    if (remote.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  }
  std::string remote = ingress_remote_ipv4();
};

TEST_F(Ingress, ARunnerThatDropsARequestLetsTheCallerGoAtOnce) {
  auto answer = exchange("GET " + hook("/drop") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_EQ(body_of(answer), "Quonvelli did not answer in time.");
}

// Another machine's address gets eight connections at once: the ninth is closed without an
// answer while the eight are all being answered. Loopback callers (a tunnel's come from
// 127.0.0.1) are bound only by the overall cap. The count is the server's own: another server
// still takes the same address.
TEST_F(RemoteIngress, AnotherMachinesAddressGetsEightConnectionsAtOnceLoopbackOnesMore) {
  const std::size_t tasks_before = runtime.running_tasks();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(port, remote));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->write(fmt::format("GET {} HTTP/1.1\r\n\r\n", hook("/park?r=" + std::to_string(i))));
  }
  ASSERT_TRUE(test::eventually([&] { return parked_count() == 8; }));
  RawClient ninth(port, remote);
  ninth.write("GET " + hook() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ninth.read_all(), "");
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->write(fmt::format("GET {} HTTP/1.1\r\n\r\n", hook("/park?l=" + std::to_string(i))));
  }
  ASSERT_TRUE(test::eventually([&] { return parked_count() == 28; })) << "loopback callers past eight wait too";

  ChannelsState other{&runtime, state.credentials()};
  other.ingress.set_port_override(0);
  const std::string other_id = "fedcba9876543210fedcba9876543210";
  auto other_queue = other.ingress.register_route(other_id, true);
  ASSERT_TRUE(other_queue.ok()) << other_queue.error().message;
  RawClient elsewhere(other.ingress.listening()->first, remote);
  elsewhere.write("GET /elsewhere HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(elsewhere.read_all().starts_with("HTTP/1.1 404 ")) << "the other server has its own slots";
  other.ingress.remove_route(other_id);

  {
    std::lock_guard lock(parked_mu);
    for (auto& r : parked) r.reply->answer(text_response(200, "late " + r.query));
    parked.clear();
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string answer = clients[i]->read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "caller " << i << ": " << answer.substr(0, 40);
  }
  // The slots are free again.
  EXPECT_TRUE(exchange("GET " + hook() + " HTTP/1.1\r\n\r\n", remote).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(exchange("GET " + hook() + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  // The other server's listener and connections end before it goes.
  EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == tasks_before; }));
}

// A caller over the server's cap takes the place of the connection that has sent nothing of
// its request for the longest: that one is answered 408 and closed, and the others, silent
// too, stay, so connections held open without a word never keep a caller out.
TEST_F(Ingress, SilentConnectionsGiveWayToACallerOverTheCap) {
  // The deadlines stay far off: what closes the silent one is the caller.
  state.ingress.set_read_deadlines({.head = std::chrono::minutes(2), .request = std::chrono::minutes(2)});
  const std::size_t before = runtime.running_tasks();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int a = 0; a < 8; ++a)
    for (int i = 0; i < 8; ++i) {
      silent.push_back(std::make_unique<RawClient>(port, "127.0.0.1", fmt::format("127.0.0.{}", a + 1)));
      ASSERT_TRUE(silent.back()->connected());
      // The first one is served before the others come, so it is the longest silent.
      if (silent.size() == 1) {
        ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before + 1; }));
      }
    }
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before + silent.size(); }));
  RawClient caller(port, "127.0.0.1", "127.0.0.10");
  caller.write("GET " + hook("?who=caller") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(caller.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(silent.front()->read_all().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  silent.back()->write("GET " + hook("?who=last") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(silent.back()->read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  silent.clear();
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before; }));
}

// The same within one address's cap: another machine's ninth caller takes the place of its
// address's longest silent connection.
TEST_F(RemoteIngress, ASilentConnectionGivesWayToItsAddresssNextCaller) {
  state.ingress.set_read_deadlines({.head = std::chrono::minutes(2), .request = std::chrono::minutes(2)});
  const std::size_t before = runtime.running_tasks();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(port, remote));
    ASSERT_TRUE(silent.back()->connected());
    if (silent.size() == 1) {
      ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before + 1; }));
    }
  }
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before + silent.size(); }));
  RawClient caller(port, remote);
  caller.write("GET " + hook("?who=caller") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(caller.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(silent.front()->read_all().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  silent.clear();
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before; }));
}

// A request on its way never gives way, however long it pauses between its pieces: a caller
// over the cap takes a silent connection's place, and the upload, finished, is answered.
TEST_F(Ingress, AnUploadOnItsWayNeverGivesWayToACallerOverTheCap) {
  state.ingress.set_read_deadlines({.head = std::chrono::minutes(2), .request = std::chrono::minutes(2)});
  const std::size_t before = runtime.running_tasks();
  RawClient upload(port);
  ASSERT_TRUE(upload.connected());
  upload.write("POST " + hook("?who=upload") + " HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf ");
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before + 1; }));
  // Trickled in after the upload's last piece, from several addresses, up to the cap.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 63; ++i) {
    silent.push_back(std::make_unique<RawClient>(port, "127.0.0.1", fmt::format("127.0.1.{}", i % 9 + 1)));
    ASSERT_TRUE(silent.back()->connected());
  }
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before + 64; }));
  RawClient caller(port, "127.0.0.1", "127.0.2.1");
  caller.write("GET " + hook("?who=caller") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(caller.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(silent.front()->read_all().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  upload.write("done!");
  const std::string answer = upload.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 60);
  EXPECT_NE(answer.find("half done!"), std::string::npos);
  silent.clear();
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == before; }));
}

// An answer leaves as soon as it is written, not after the caller acknowledged what came before.
TEST_F(Ingress, AcceptedConnectionsSendWithoutDelay) {
  RawClient client(port);
  client.write("GET " + hook("/hold") + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return held.load() == 1; }));
  EXPECT_TRUE(test::accepted_without_delay(port));
  release->request();
  EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 200 OK"));
}

// A caller that closes, or half-closes, while its request waits gives its slot back at once
// and its runner sees it gone; the callers still there get their answers.
TEST_F(RemoteIngress, ACallerThatLeavesFreesItsSlotAndItsRunnerSeesItGone) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(port, remote));
    clients.back()->write(fmt::format("GET {} HTTP/1.1\r\n\r\n", hook("/park?n=" + std::to_string(i))));
  }
  ASSERT_TRUE(test::eventually([&] { return parked_count() == 8; }));
  EXPECT_EQ(exchange("GET " + hook() + " HTTP/1.1\r\n\r\n", remote), "") << "over its cap, closed unanswered";
  EXPECT_TRUE(gone_queries().empty());

  clients[3]->finish_writing();
  ASSERT_TRUE(test::eventually([&] { return gone_queries() == std::vector<std::string>{"n=3"}; }));
  clients[5].reset();
  ASSERT_TRUE(test::eventually([&] { return gone_queries() == std::vector<std::string>{"n=3", "n=5"}; }));
  // Both slots are free: two callers at once are served.
  {
    RawClient a(port, remote), b(port, remote);
    a.write("GET " + hook() + " HTTP/1.1\r\n\r\n");
    b.write("GET " + hook() + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(a.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(b.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    std::lock_guard lock(parked_mu);
    for (auto& r : parked) r.reply->answer(text_response(200, "late " + r.query));
  }
  for (int i : {0, 1, 2, 4, 6, 7}) EXPECT_TRUE(clients[i]->read_all().ends_with("late n=" + std::to_string(i))) << i;
}

// A slot is free before its answer goes out: eight callers that each wait for their answer
// before the next request never meet the cap.
TEST_F(Ingress, ACallerThatReadItsAnswerFindsItsSlotFree) {
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        if (!exchange("GET " + hook() + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) ++refused;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 0);
}

// A route's own bound refuses a larger body before reading it; others keep the server's.
TEST_F(Ingress, ARouteBoundsTheBodiesItTakes) {
  const std::string small = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  connection("webchat", "{}", small);
  auto small_queue = state.ingress.register_route(small, false, 16);
  ASSERT_TRUE(small_queue.ok()) << small_queue.error().message;
  runtime.spawn([](std::unique_ptr<IngressQueue> q) -> Task<void> {
    while (auto r = co_await q->next()) r->reply->answer(text_response(200, "took " + r->body));
  }(std::move(*small_queue)), "small runner");
  const std::string small_hook =
      fmt::format("/hooks/{}/{}", small, *read_channel_secret(state.credentials(), small, "_ingress"));
  const struct {
    std::string name;
    std::string target;
    std::string request;  // after the request line
    std::string answer_start;
  } cases[] = {
      {"at the bound", small_hook, "Content-Length: 16\r\n\r\n0123456789abcdef", "HTTP/1.1 200 OK\r\n"},
      {"one past", small_hook, "Content-Length: 17\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
      {"chunks past", small_hook, "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n7\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"continue asked", small_hook, "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Payload Too Large\r\n"},
      {"another route", hook(), "Content-Length: 17\r\n\r\n0123456789abcdefg", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& tc : cases) {
    const std::string answer = exchange(fmt::format("POST {} HTTP/1.1\r\n{}", tc.target, tc.request));
    EXPECT_TRUE(answer.starts_with(tc.answer_start)) << tc.name << "\n" << answer;
  }
  EXPECT_TRUE(body_of(exchange("POST " + small_hook + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")) == "took hi");
  state.ingress.remove_route(small);
}

// A connection that opens its route again replaces the older one, whose reader sees its queue
// close, as on removal, while the new route takes the requests.
TEST_F(Ingress, AReplacedRouteClosesTheOlderQueue) {
  const std::string other = "dddddddddddddddddddddddddddddddd";
  connection("webhook", "{}", other);
  auto first = state.ingress.register_route(other, false);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = state.ingress.register_route(other, false);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // 0: the queue closed, 1: a request, 2: nothing within the wait.
  const auto next_of = [&](IngressQueue& q) {
    return run_on(runtime, [](IngressQueue& q) -> Task<int> {
      auto raced = co_await first_of(q.next(), sleep_for(std::chrono::seconds(20)));
      if (raced.index() == 1) co_return 2;
      co_return std::get<0>(raced) ? 1 : 0;
    }(q));
  };
  EXPECT_EQ(next_of(**first), 0);
  state.ingress.remove_route(other);
  EXPECT_EQ(next_of(**second), 0);
}

TEST_F(Ingress, TheListenerFollowsItsRoutes) {
  auto listening = state.ingress.listening();
  ASSERT_TRUE(listening);
  EXPECT_FALSE(listening->second);
  const std::string other = "ffffffffffffffffffffffffffffffff";
  connection("webhook", "{}", other);
  auto reachable = state.ingress.register_route(other, true);
  ASSERT_TRUE(reachable.ok()) << reachable.error().message;
  listening = state.ingress.listening();
  ASSERT_TRUE(listening);
  EXPECT_TRUE(listening->second);  // moved to every interface, and bound when it said so
  state.ingress.remove_route(other);
  listening = state.ingress.listening();
  ASSERT_TRUE(listening);
  EXPECT_FALSE(listening->second);
  state.ingress.remove_route(kConn);
  EXPECT_FALSE(state.ingress.listening());
}

TEST_F(Ingress, APortInUseIsReportedWhenNoListenerRunsYet) {
  state.ingress.remove_route(kConn);
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto busy = ntohs(addr.sin_port);
  state.ingress.set_port_override(busy);
  auto refused = state.ingress.register_route(kConn, false);
  ::close(blocker);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with(fmt::format("Could not listen on port {}: ", busy)))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(". Another app may be using it."));
  EXPECT_FALSE(state.ingress.has_route(kConn));
}

// A listener that moves waits for its old socket to close, and that close runs on an I/O
// thread: on a runtime of one I/O thread, a runner's wait must leave that thread free.
class IngressMove : public ChannelFixture {};

TEST_F(IngressMove, ARunnersMoveLeavesTheOnlyIOThreadFree) {
  AsyncRuntime lone{1, 1};
  {
    ChannelsState server{&lone, state.credentials()};
    server.ingress.set_port_override(0);
    const std::string local = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const std::string reachable = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    const struct {
      const char* step;
      const std::string& id;
      bool open;
      bool other_machines;
    } steps[] = {{"the first route listens on 127.0.0.1", local, true, false},
                 {"a public route moves it to every interface", reachable, true, true},
                 {"without it, it moves back", reachable, false, false}};
    std::vector<std::unique_ptr<IngressQueue>> queues;
    std::uint16_t port = 0;
    for (const auto& st : steps) {
      SCOPED_TRACE(st.step);
      if (st.open) {
        auto queue = run_on(lone, server.ingress.open_route(st.id, st.other_machines));
        ASSERT_TRUE(queue.ok()) << queue.error().message;
        queues.push_back(std::move(*queue));
      } else {
        run_on(lone, server.ingress.remove_route_async(st.id));
      }
      auto listening = server.ingress.listening();
      ASSERT_TRUE(listening);
      if (port == 0) port = listening->first;
      EXPECT_EQ(listening->first, port);
      EXPECT_EQ(listening->second, st.other_machines);
    }
    run_on(lone, server.ingress.remove_route_async(local));
    EXPECT_FALSE(server.ingress.listening());
    EXPECT_TRUE(test::eventually([&] { return lone.running_tasks() == 0; }));
  }
  lone.shutdown(std::chrono::seconds(5));
}

TEST(IngressPort, ThePreferenceCountsOnlyFromTenTwentyFour) {
  test::TempAppDirs dirs;
  ChannelsState state;
  const struct {
    const char* value;
    std::uint16_t port;
  } cases[] = {{"50000", 50000}, {" +1024 ", 1024}, {"1023", 47390}, {"65536", 47390},
               {"+", 47390},     {"", 47390},       {"12ab", 47390}};
  for (const auto& tc : cases) {
    auto db = state.store.open();
    ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_prefs(key,value) VALUES ('ingress_port', ?1)", tc.value).ok());
    EXPECT_EQ(state.ingress.port(), tc.port) << tc.value;
  }
}

TEST(IngressEndpoint, PublicAddressesLoseTrailingSlashesAndNeedAScheme) {
  test::TempAppDirs dirs;
  auto store = std::make_shared<test::FlakyStore>();
  ChannelsState state{nullptr, settings::Credentials(store)};
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "_ingress", "abc").ok());
  ChannelSettings settings;
  settings.config = OrderedJson::parse(R"({"public_url":"https://hooks.example.com//"})");
  EXPECT_EQ(*connection_endpoint(state.ingress, kConn, settings),
            fmt::format("https://hooks.example.com/hooks/{}/abc", kConn));
  settings.config = OrderedJson::parse(R"({"public_url":"ftp://x"})");
  EXPECT_EQ(connection_endpoint(state.ingress, kConn, settings).error().message,
            "Enter the Public URL starting with https://.");
  settings.config = OrderedJson::object();
  EXPECT_EQ(*connection_endpoint(state.ingress, kConn, settings),
            fmt::format("http://127.0.0.1:47390/hooks/{}/abc", kConn));
}

}  // namespace
}  // namespace qv::channels
