#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/async/runtime.h"
#include "app/http/http.h"
#include "app/http/transfer.h"
#include "tests/support/limit_clock.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;

// Every test names its proxy explicitly, so nothing depends on the environment of the run.
HttpClientOptions direct() {
  HttpClientOptions o;
  o.proxy = platform::SystemProxy{};
  return o;
}

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future).get();
  }
  HttpResult fetch(HttpClient& client, HttpRequest req) { return run(client.send(std::move(req))); }

  AsyncRuntime rt_{2, 1};
};

RawReply ok_text(const RawRequest&) { return RawReply::text(200, "hello"); }

TEST_F(HttpClientTest, StreamsAChunkedBodyPieceByPieceAfterTheHead) {
  RawHttpServer server([](const RawRequest&) {
    return RawReply::chunked({"data: one\n\n", "data: two\n\n", "data: three\n\n"}, 40ms, {{"Content-Type", "text/event-stream"}});
  });
  HttpClient client(rt_.executor(), direct());
  std::vector<std::string> events;  // "head" then each piece, in order
  HttpRequest req{.url = server.url("/stream")};
  req.on_head = [&](const HttpResponseHead& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or("?"));
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    events.emplace_back(piece);
    return true;
  };
  auto r = fetch(client, std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  std::vector<std::string> want = {"head 200 text/event-stream", "data: one\n\n", "data: two\n\n", "data: three\n\n"};
  EXPECT_EQ(events, want);
}

TEST_F(HttpClientTest, SendsHeadersInOrderWithTheDefaultUserAgentAndBody) {
  RawHttpServer server([](const RawRequest& req) {
    return RawReply::text(201, "got " + req.body, {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}});
  });
  HttpClient client(rt_.executor(), direct());
  HttpRequest req{.method = "POST", .url = server.url("/v1/items?q=1")};
  req.headers = {{"X-Zeta", "z"}, {"Content-Type", "application/json"}, {"X-Alpha", "a"}, {"X-Empty", ""}};
  req.body = R"({"n":1})";
  auto r = fetch(client, std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(got {"n":1})");
  std::vector<HttpHeader> response_headers(r->headers.begin(), r->headers.begin() + 3);
  EXPECT_EQ(response_headers, (std::vector<HttpHeader>{{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}}));
  EXPECT_EQ(r->header("x-b"), "2");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/items?q=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quonvelli/0.1.1");
  EXPECT_FALSE(seen[0].header("Expect"));
  std::vector<std::string> order;
  for (const auto& [name, value] : seen[0].headers)
    if (name.rfind("X-", 0) == 0 || name == "Content-Type") order.push_back(name + "=" + value);
  EXPECT_EQ(order, (std::vector<std::string>{"X-Zeta=z", "Content-Type=application/json", "X-Alpha=a", "X-Empty="}));
}

TEST_F(HttpClientTest, ACallerUserAgentReplacesTheDefaultAndABodyGetsNoFormType) {
  RawHttpServer server(ok_text);
  HttpClient client(rt_.executor(), direct());
  HttpRequest req{.method = "PUT", .url = server.url("/x"), .headers = {{"User-Agent", "probe/2"}}, .body = "raw"};
  ASSERT_TRUE(fetch(client, std::move(req)).ok());
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "raw");
  EXPECT_EQ(seen.header("User-Agent"), "probe/2");
  EXPECT_FALSE(seen.header("Content-Type"));
}

TEST_F(HttpClientTest, IdleTimeoutStopsAStallingServer) {
  RawHttpServer server([](const RawRequest&) {
    RawReply r;
    r.send(test::raw_head(200, {{"Transfer-Encoding", "chunked"}})).send("5\r\nfirst\r\n").stall();
    return r;
  });
  HttpClient client(rt_.executor(), direct());
  std::string got;
  HttpRequest req{.url = server.url("/"), .idle_timeout = 200ms};
  req.on_body = [&](std::string_view p) {
    got += p;
    return true;
  };
  auto started = std::chrono::steady_clock::now();
  auto r = fetch(client, std::move(req));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::idle_timeout);
  EXPECT_EQ(r.error().message, "The server at 127.0.0.1 sent nothing for 200 milliseconds, so the request was stopped.");
  EXPECT_EQ(got, "first");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 15s);  // only that it ends: a loaded machine can take seconds to wake the timer
  EXPECT_TRUE(server.wait_for_peer_closes(1, 15s));
}

TEST_F(HttpClientTest, TotalTimeoutStopsABusyStreamThatNeverEnds) {
  RawHttpServer server([](const RawRequest&) { return RawReply::chunked(std::vector<std::string>(200, "tick"), 20ms); });
  HttpClient client(rt_.executor(), direct());
  HttpRequest req{.url = server.url("/"), .total_timeout = 300ms, .idle_timeout = 1s};
  auto r = fetch(client, std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::timeout);
  EXPECT_EQ(r.error().message, "The request to 127.0.0.1 took longer than 300 milliseconds and was stopped.");
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineStopsTheStreamAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  RawHttpServer server([](const RawRequest&) { return RawReply::chunked(std::vector<std::string>(100, "piece"), 30ms); });
  HttpClient client(rt_.executor(), direct());
  std::atomic<int> pieces{0};
  HttpRequest req{.url = server.url("/")};
  req.on_body = [&](std::string_view) {
    ++pieces;
    return true;
  };
  auto which = run([&]() -> Task<std::size_t> {
    auto v = co_await (client.send(std::move(req)) || sleep_for(150ms));
    co_return v.index();
  }());
  EXPECT_EQ(which, 1u);
  int at_cancel = pieces.load();
  EXPECT_GT(at_cancel, 0);
  EXPECT_TRUE(server.wait_for_peer_closes(1, 15s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pieces.load(), at_cancel);

  // A body callback that says stop ends the request the same way, with a sentence.
  HttpRequest again{.url = server.url("/")};
  again.on_body = [](std::string_view) { return false; };
  auto r = fetch(client, std::move(again));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::cancelled);
  EXPECT_EQ(r.error().message, "The request to 127.0.0.1 was cancelled.");
  EXPECT_TRUE(server.wait_for_peer_closes(2, 15s));
}

TEST_F(HttpClientTest, AnExceptionFromABodyCallbackReachesTheCaller) {
  RawHttpServer server([](const RawRequest&) { return RawReply::chunked({"a", "b"}); });
  HttpClient client(rt_.executor(), direct());
  HttpRequest req{.url = server.url("/")};
  req.on_body = [](std::string_view) -> bool { throw std::runtime_error("parser broke"); };
  EXPECT_THROW(fetch(client, std::move(req)), std::runtime_error);
  // The client keeps serving afterwards.
  EXPECT_TRUE(fetch(client, HttpRequest{.url = server.url("/")}).ok());
}

// With a clock in the test seam, a request's limits are measured and waited on that clock: a
// server that never answers is given up at the limit without the test waiting it out.
TEST_F(HttpClientTest, TheSeamsClockMeasuresAndWaitsTheLimits) {
  RawHttpServer server([](const RawRequest&) { return RawReply().stall(); });
  struct Case {
    std::string name;
    std::chrono::milliseconds total;
    std::chrono::milliseconds idle;
    HttpFailure failure;
    std::string error;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"the whole request", 90s, 0ms, HttpFailure::timeout,
       "The request to 127.0.0.1 took longer than 90 seconds and was stopped.", 90s},
      {"silence", 0ms, 45s, HttpFailure::idle_timeout,
       "The server at 127.0.0.1 sent nothing for 45 seconds, so the request was stopped.", 45s},
      {"both at once", 20s, 20s, HttpFailure::timeout,
       "The request to 127.0.0.1 took longer than 20 seconds and was stopped.", 20s},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    test::LimitClock clock([&] { return server.requests().size() > before; });
    HttpClientOptions options = direct();
    options.test.clock = &clock.time;
    HttpClient client(rt_.executor(), options);
    auto r = fetch(client, HttpRequest{.url = server.url("/"), .total_timeout = c.total, .idle_timeout = c.idle});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.failure(), c.failure) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{c.wait}) << c.name;
    EXPECT_TRUE(server.wait_for_peer_closes(static_cast<int>(before) + 1, 15s)) << c.name;
  }
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsItsRequests) {
  RawHttpServer server([](const RawRequest&) { return RawReply().stall(); });
  auto client = std::make_unique<HttpClient>(rt_.executor(), direct());
  auto pending = asio::co_spawn(rt_.io(), client->send(HttpRequest{.url = server.url("/")}), asio::use_future);
  ASSERT_TRUE(server.wait_for_requests(1, 15s));
  client.reset();
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_EQ(r.failure(), HttpFailure::cancelled);
}

TEST_F(HttpClientTest, ABodyOverTheCapFailsWithTheLimitInTheSentence) {
  std::string big(2000, 'x');
  RawHttpServer server([&](const RawRequest& req) {
    if (req.target == "/length") return RawReply::text(200, big);
    if (req.target == "/exact") return RawReply::text(200, big.substr(0, 1000));
    if (req.target == "/hop") return RawReply::text(302, std::string(600, 'r'), {{"Location", "/exact"}});
    return RawReply::chunked({big.substr(0, 600), big.substr(0, 600)});
  });
  HttpClient client(rt_.executor(), direct());
  struct Case {
    std::string path;
    bool streamed;
    bool ok;
  };
  for (const Case& c : {Case{"/length", false, false}, Case{"/chunked", false, false}, Case{"/chunked", true, false},
                        Case{"/exact", false, true}, Case{"/hop", false, true}}) {
    SCOPED_TRACE(c.path + (c.streamed ? " streamed" : ""));
    std::size_t streamed = 0;
    // A followed redirect's own body does not count against the final response's cap.
    HttpRequest req{.url = server.url(c.path), .max_body_bytes = 1000, .follow_redirects = true};
    if (c.streamed)
      req.on_body = [&](std::string_view p) {
        streamed += p.size();
        return true;
      };
    auto r = fetch(client, std::move(req));
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->body.size(), 1000u);
      continue;
    }
    EXPECT_EQ(r.failure(), HttpFailure::too_large);
    EXPECT_EQ(r.error().message, "The response from 127.0.0.1 is larger than the limit of 1,000 bytes.");
    EXPECT_LE(streamed, 1000u);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndNeverWithCredentials) {
  RawHttpServer server([](const RawRequest& req) {
    if (req.target == "/old") return RawReply::redirect(302, "/new");
    if (req.target == "/form") return RawReply::redirect(303, "/new");
    if (req.target == "/loop") return RawReply::redirect(307, "/loop");
    if (req.target == "/kept") return RawReply::redirect(307, "/new");
    if (req.target == "/away") return RawReply::redirect(302, "gopher://127.0.0.1/x");
    return RawReply::text(200, "new place " + req.method + " [" + req.body + "]");
  });
  HttpClient client(rt_.executor(), direct());
  struct Case {
    std::string name;
    std::string path;
    std::string method;
    bool follow;
    std::vector<HttpHeader> headers;
    int status;
    std::string body;
    std::size_t requests;
    bool shared = false;  // the POST's body is given as a shared one
  };
  const std::vector<Case> cases = {
      {"not asked", "/old", "GET", false, {}, 302, "moved", 1},
      {"asked", "/old", "GET", true, {}, 200, "new place GET []", 2},
      {"see other turns a POST into a GET", "/form", "POST", true, {}, 200, "new place GET []", 2},
      {"authorization", "/old", "GET", true, {{"Authorization", "Bearer sk"}}, 302, "moved", 1},
      {"api key header", "/old", "GET", true, {{"x-api-key", "sk"}}, 302, "moved", 1},
      {"a loop stops after ten hops", "/loop", "GET", true, {}, 307, "moved", 11},
      {"another scheme is not followed", "/away", "GET", true, {}, 302, "moved", 1},
      {"a shared body is sent as the body", "/new", "POST", false, {}, 200, "new place POST [a=1]", 1, true},
      {"a temporary redirect sends the shared body again", "/kept", "POST", true, {}, 200, "new place POST [a=1]", 2,
       true},
      {"see other drops a shared body with the POST", "/form", "POST", true, {}, 200, "new place GET []", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server.requests().size();
    HttpRequest req{.method = c.method, .url = server.url(c.path), .headers = c.headers, .follow_redirects = c.follow};
    if (c.method == "POST" && c.shared)
      req.shared_body = std::make_shared<const std::string>("a=1");
    else if (c.method == "POST")
      req.body = "a=1";
    auto r = fetch(client, std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto seen = server.requests();
    EXPECT_EQ(seen.size() - before, c.requests);
    if (c.status == 200) {
      EXPECT_EQ(r->url, server.url("/new"));
    } else {
      EXPECT_TRUE(r->header("Location"));
    }
  }
}

TEST_F(HttpClientTest, APlainRequestGoesThroughTheProxyWithItsCredentials) {
  RawHttpServer proxy([](const RawRequest&) { return RawReply::text(200, "via proxy"); });
  HttpClientOptions options;
  options.proxy = platform::SystemProxy{.bypass = "", .http_proxy_url = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port())};
  HttpClient client(rt_.executor(), options);
  auto r = fetch(client, HttpRequest{.url = "http://models.example.test/v1/list"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://models.example.test/v1/list");
  EXPECT_EQ(seen[0].header("Host"), "models.example.test");
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dXNlcjpwYSBzcw==");  // user:pa ss
}

TEST_F(HttpClientTest, BypassedHostsAndSchemesWithoutAProxyGoDirect) {
  RawHttpServer proxy(ok_text);
  RawHttpServer origin([](const RawRequest&) { return RawReply::text(200, "direct"); });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string name;
    platform::SystemProxy record;
  };
  const std::vector<Case> cases = {
      {"host in bypass", {.bypass = "localhost,127.0.0.1", .http_proxy_url = proxy_url}},
      {"only an https proxy", {.bypass = "", .https_proxy_url = proxy_url}},
      {"unusable address", {.bypass = "", .http_proxy_url = "ftp://127.0.0.1:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.proxy = c.record;
    HttpClient client(rt_.executor(), options);
    auto r = fetch(client, HttpRequest{.url = origin.url("/")});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "direct");
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, TheEnvironmentReachesRequestsOnlyThroughTheSystemProxyRecord) {
  RawHttpServer proxy([](const RawRequest&) { return RawReply::text(200, "via proxy"); });
  RawHttpServer origin([](const RawRequest&) { return RawReply::text(200, "direct"); });
  std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  test::ScopedEnv http_proxy("HTTP_PROXY", proxy_url);
  test::ScopedEnv lower("http_proxy", proxy_url);
  test::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);

  // A client told to go direct ignores the variables: curl does not read them on its own.
  HttpClient plain(rt_.executor(), direct());
  auto r = fetch(plain, HttpRequest{.url = origin.url("/")});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());

  HttpClientOptions options;
  options.proxy = platform::read_system_proxy();
  HttpClient proxied(rt_.executor(), options);
  r = fetch(proxied, HttpRequest{.url = origin.url("/")});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The only test here that lets a client read the process-wide system proxy.
TEST_F(HttpClientTest, ADefaultClientUsesTheSystemProxyAndLogsItWithoutThePassword) {
  test::TempAppDirs dirs;
  RawHttpServer proxy([](const RawRequest&) { return RawReply::text(200, "via proxy"); });
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "http_proxy"})
    env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  env.push_back(std::make_unique<test::ScopedEnv>("HTTP_PROXY", "ops:s3cret@127.0.0.1:" + std::to_string(proxy.port())));

  HttpClient client(rt_.executor());
  auto r = fetch(client, HttpRequest{.url = "http://models.example.test/v1"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://models.example.test/v1");

  std::ifstream log(dirs.local() / "quonvelli.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ui  network: using the system proxy (http://127.0.0.1:" + std::to_string(proxy.port()) + ")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(HttpClientTest, AnUnreachableProxyIsNamedWithoutItsPassword) {
  int closed_port;
  {
    RawHttpServer gone(ok_text);
    closed_port = gone.port();
  }
  HttpClientOptions options;
  options.proxy = platform::SystemProxy{
      .bypass = "", .http_proxy_url = "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port)};
  HttpClient client(rt_.executor(), options);
  auto r = fetch(client, HttpRequest{.url = "http://models.example.test/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::proxy);
  EXPECT_EQ(r.error().message, "Could not connect to the proxy http://127.0.0.1:" + std::to_string(closed_port) + ".");
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
}

TEST_F(HttpClientTest, ARequestThatAsksForHttp1OffersNoHttp2ToAServerThatSpeaksIt) {
  test::TestCa ca;
  test::NodeTlsPeer peer(ca, "http_version_server.mjs", {"versions.example.test"});
  ASSERT_NE(peer.port(), 0) << peer.log();
  HttpClient client(rt_.executor(), peer.client_options());
  struct Case {
    bool http1_only;
    std::string version;
  };
  for (const auto& c : {Case{false, "HTTP/2.0"}, Case{true, "HTTP/1.1"}}) {
    SCOPED_TRACE(c.version);
    HttpRequest request{.method = "POST", .url = peer.url("versions.example.test", "/"), .body = "{}"};
    request.http1_only = c.http1_only;
    auto r = fetch(client, std::move(request));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, c.version);
  }
}

class HttpsTest : public HttpClientTest {
 protected:
  test::TestCa ca_;
  test::TestCertificate cert_ = ca_.issue({"api.example.test"});
  RawHttpServer server_{[](const RawRequest& req) { return RawReply::text(200, "secure " + req.header("Host").value_or("")); },
                        test::RawTls{cert_.cert_pem, cert_.key_pem}};

  HttpClientOptions seam(bool trust) {
    HttpClientOptions o = direct();
    if (trust) o.test.extra_trust_pem = ca_.cert_pem();
    o.test.connect_to = {{.host = "api.example.test", .port = 443, .address = "127.0.0.1", .to_port = server_.port()}};
    return o;
  }
};

TEST_F(HttpsTest, ARealHostNameIsServedFromLoopbackThroughTheTestSeam) {
  HttpClient client(rt_.executor(), seam(true));
  auto r = fetch(client, HttpRequest{.url = "https://api.example.test/v1/models"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secure api.example.test");
  EXPECT_EQ(server_.requests().at(0).target, "/v1/models");
}

TEST_F(HttpsTest, WithoutTheTestAuthorityTheCertificateIsRefused) {
  HttpClient client(rt_.executor(), seam(false));
  auto r = fetch(client, HttpRequest{.url = "https://api.example.test/v1/models"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::tls);
  EXPECT_EQ(r.error().message,
            "The certificate of api.example.test could not be verified, so the secure connection was refused.");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTest, ATrustedCertificateForAnotherNameIsRefused) {
  HttpClientOptions o = seam(true);
  o.test.connect_to = {{.host = "other.example.test", .port = 443, .address = "127.0.0.1", .to_port = server_.port()}};
  HttpClient client(rt_.executor(), o);
  auto r = fetch(client, HttpRequest{.url = "https://other.example.test/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::tls);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTest, AnHttpsRequestTunnelsThroughTheHttpsProxy) {
  RawHttpServer proxy([port = server_.port()](const RawRequest& req) {
    return req.method == "CONNECT" ? RawReply::tunnel(port) : RawReply::text(500, "no");
  });
  HttpClientOptions o = direct();
  o.test.extra_trust_pem = ca_.cert_pem();
  o.proxy = platform::SystemProxy{.bypass = "", .https_proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port())};
  HttpClient client(rt_.executor(), o);
  auto r = fetch(client, HttpRequest{.url = "https://api.example.test/v1/models"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "secure api.example.test");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "api.example.test:443");
}

TEST_F(HttpsTest, AProxyThatRefusesTheTunnelIsNamedInTheSentence) {
  RawHttpServer proxy([](const RawRequest&) { return RawReply::text(403, "no"); });
  HttpClientOptions o = direct();
  o.test.extra_trust_pem = ca_.cert_pem();
  std::string shown = "http://127.0.0.1:" + std::to_string(proxy.port());
  o.proxy = platform::SystemProxy{.bypass = "", .https_proxy_url = "http://ops:s3cret@127.0.0.1:" + std::to_string(proxy.port())};
  HttpClient client(rt_.executor(), o);
  auto r = fetch(client, HttpRequest{.url = "https://api.example.test/v1/models"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), HttpFailure::proxy);
  EXPECT_EQ(r.error().message, "The proxy " + shown + " refused the connection to api.example.test (status 403).");
  EXPECT_EQ(proxy.requests().at(0).header("Proxy-Authorization"), "Basic b3BzOnMzY3JldA==");
}

TEST_F(HttpClientTest, FailuresBecomeSentences) {
  int closed_port;
  {
    RawHttpServer gone(ok_text);
    closed_port = gone.port();
  }
  RawHttpServer server([](const RawRequest&) {
    RawReply r;
    r.send(test::raw_head(200, {{"Content-Length", "100"}}) + "partial").pause(20ms).drop();
    return r;
  });
  HttpClient client(rt_.executor(), direct());
  struct Case {
    std::string name;
    HttpRequest request;
    HttpFailure failure;
    std::string sentence;
  };
  std::vector<Case> cases;
  cases.push_back({"refused", HttpRequest{.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
                   HttpFailure::connect, "Could not connect to 127.0.0.1."});
  cases.push_back({"dropped", HttpRequest{.url = server.url("/")}, HttpFailure::connection_lost,
                   "The connection to 127.0.0.1 was lost before the response was complete."});
  cases.push_back({"other scheme", HttpRequest{.url = "ftp://127.0.0.1/file"}, HttpFailure::invalid_request,
                   "The address is not a valid http or https address."});
  cases.push_back({"not a URL", HttpRequest{.url = "no address"}, HttpFailure::invalid_request,
                   "The address is not a valid http or https address."});
  cases.push_back({"header injection", HttpRequest{.url = server.url("/"), .headers = {{"X-A", "1\r\nX-Evil: 2"}}},
                   HttpFailure::invalid_request,
                   "A request header is not valid: its name must be a plain word and neither part may hold a line break."});
  cases.push_back({"bad method", HttpRequest{.method = "GET /x", .url = server.url("/")}, HttpFailure::invalid_request,
                   "The request method is not valid."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(client, std::move(c.request));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), c.failure);
    EXPECT_EQ(r.error().message, c.sentence);
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only "dropped" reached it
}

TEST_F(HttpClientTest, ManyRequestsRunAtOnceOnOneClient) {
  RawHttpServer server([](const RawRequest& req) {
    RawReply r = RawReply::text(200, "answer " + req.target);
    r.steps.insert(r.steps.begin(), test::RawStep{test::RawStep::Kind::pause, {}, 50ms});
    return r;
  });
  HttpClient client(rt_.executor(), direct());
  std::vector<std::future<HttpResult>> futures;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i)
    futures.push_back(asio::co_spawn(rt_.io(), client.send(HttpRequest{.url = server.url("/" + std::to_string(i))}),
                                     asio::use_future));
  for (int i = 0; i < 24; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "answer /" + std::to_string(i));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // in parallel, not one after another
}

// A pin sends a host only to its addresses. A name goes through the resolve list; an IPv6
// literal, which curl matches only in brackets there, through the connect-to list. Each host
// below is pinned to the loopback server, so an answer shows the pin was taken.
TEST_F(HttpClientTest, APinnedHostReachesOnlyItsAddressesIpv6LiteralsIncluded) {
  RawHttpServer server([](const RawRequest& req) { return RawReply::text(200, "pinned " + req.target); });
  const int port = server.port();
  struct Case {
    std::string host;  // as the pin names it
    std::string url;
  };
  const std::string p = std::to_string(port);
  const Case cases[] = {
      {"api.pinned.test", "http://api.pinned.test:" + p + "/name"},
      {"2001:db8::1", "http://[2001:db8::1]:" + p + "/v6"},
      {"2606:4700:4700::1111", "http://[2606:4700:4700::1111]:" + p + "/v6-public"},
      {"93.184.215.14", "http://93.184.215.14:" + p + "/v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClientOptions options = direct();
    options.pins = {HttpPin{c.host, port, {"127.0.0.1"}}};
    HttpClient client(rt_.executor(), options);
    auto r = fetch(client, HttpRequest{.url = c.url});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "pinned " + c.url.substr(c.url.rfind('/')));
  }

  struct Text {
    HttpPin pin;
    std::optional<detail::PinEntry> entry;
  };
  const Text texts[] = {
      {{"api.example.com", 443, {"93.184.215.14", "2606:2800:21f:cb07:6820:80da:af6b:8b2c"}},
       detail::PinEntry{false, "api.example.com:443:93.184.215.14,[2606:2800:21f:cb07:6820:80da:af6b:8b2c]"}},
      {{"2001:db8::1", 443, {"2001:db8::1"}}, detail::PinEntry{true, "[2001:db8::1]:443:[2001:db8::1]:443"}},
      {{"api.example.com", 8443, {}}, std::nullopt},
  };
  for (const auto& t : texts) {
    auto entry = detail::pin_entry(t.pin);
    ASSERT_EQ(entry.has_value(), t.entry.has_value()) << t.pin.host;
    if (!entry) continue;
    EXPECT_EQ(entry->connect_to, t.entry->connect_to) << t.pin.host;
    EXPECT_EQ(entry->text, t.entry->text);
  }
}

}  // namespace
}  // namespace qv::http
