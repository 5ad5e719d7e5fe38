// The bot browser's proxy against loopback servers and raw clients of this test's own
// process group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/async/runtime.h"
#include "app/bots/net_guard.h"
#include "tests/support/https_proxy_peer.h"
#include "tests/support/loopback_client.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::bots {
namespace {

// A SOCKS5 proxy on loopback that signs in with ann/pw (or with nothing when `open`), notes
// each CONNECT target, then answers as the target itself: "socks-peer:" and the first line
// the client sent through it.
class SocksPeer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // The socket already listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  explicit SocksPeer(bool open) : open_(open) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 8);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      // Connections are served one after another on this thread; the loop ends when accept fails,
      // which the destructor brings about.
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  // Shutting the listener down is what wakes an accept that is already waiting. The join has to
  // come after it, or it would wait for a thread with nothing to end it.
  ~SocksPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy under the lock, since the serving thread may still be appending.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Fills `out` with exactly n bytes, looping because recv may hand over fewer. False means the
  // client closed or failed first. With n of 0 it succeeds without reading, so an empty user name
  // or password is accepted as a field.
  static bool read_n(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Walks one client through the SOCKS5 steps in their fixed order: greeting, sign-in if required,
  // CONNECT request, then the payload. Each early return leaves the closing of the socket to the
  // accept loop.
  void serve(int fd) {
    std::string b;
    // The greeting is a version byte, a count and that many method bytes. The count is passed by
    // value, so it is read from b before read_n overwrites b; the cast keeps counts above 127 from
    // turning negative.
    if (!read_n(fd, b, 2) || !read_n(fd, b, static_cast<unsigned char>(b[1]))) return;
    // In SOCKS5 method 0 is no sign-in and 2 is user name and password. The client must offer the
    // one this peer wants: 05 01 00 suits an open peer but is turned down by one that requires
    // sign-in.
    const char method = open_ ? 0 : 2;
    if (b.find(method) == std::string::npos) {
      ::send(fd, "\x05\xff", 2, 0);
      return;
    }
    ::send(fd, open_ ? "\x05\x00" : "\x05\x02", 2, 0);
    if (!open_) {
      std::string user, pass;
      // The sign-in message is a version, the user name's length, the user name, the password's
      // length and the password. The lengths come from the wire, so each part is read only once
      // the one before it has arrived.
      if (!read_n(fd, b, 2) || !read_n(fd, user, static_cast<unsigned char>(b[1])) || !read_n(fd, b, 1) ||
          !read_n(fd, pass, static_cast<unsigned char>(b[0])))
        return;
      const bool good = user == "ann" && pass == "pw";
      ::send(fd, good ? "\x01\x00" : "\x01\x01", 2, 0);
      // A failed sign-in ends here, before a target is read, which is why the wrong-password case
      // expects no targets.
      if (!good) return;
    }
    // Version, command, a reserved byte and the address type. Only the type is looked at: 1 is
    // four raw IPv4 bytes, 3 a length byte followed by a host name.
    if (!read_n(fd, b, 4)) return;
    std::string host;
    if (b[3] == 1) {
      if (!read_n(fd, b, 4)) return;
      host = std::to_string(static_cast<unsigned char>(b[0])) + "." + std::to_string(static_cast<unsigned char>(b[1])) +
             "." + std::to_string(static_cast<unsigned char>(b[2])) + "." + std::to_string(static_cast<unsigned char>(b[3]));
    } else if (b[3] == 3) {
      if (!read_n(fd, b, 1) || !read_n(fd, host, static_cast<unsigned char>(b[0]))) return;
    } else {
      // Other address types, IPv6 among them, are dropped without a reply or a noted target.
      return;
    }
    if (!read_n(fd, b, 2)) return;
    // The port comes high byte first: 443 arrives as 01 BB, and 1 * 256 + 187 gives 443 again.
    const int port = static_cast<unsigned char>(b[0]) * 256 + static_cast<unsigned char>(b[1]);
    {
      std::lock_guard lock(mu_);
      // Noted before the success reply goes out, so a test that has its answer already finds the
      // target in targets().
      targets_.push_back(host + ":" + std::to_string(port));
    }
    ::send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
    // Reads byte by byte up to the first line end or the end of the client's data. A client that
    // sends nothing through the tunnel leaves this empty, and the reply is then the bare
    // "socks-peer:".
    std::string seen;
    char c;
    while (seen.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) seen.push_back(c);
    const std::string reply = "socks-peer:" + seen.substr(0, seen.find("\r\n"));
    ::send(fd, reply.data(), reply.size(), 0);
  }

  bool open_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards targets_, which the serving thread fills and the test thread reads.
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

// Each test starts with a guard that has no upstream and whose permission check is a lookup in
// allowed_. A test fills that set, may swap the guard with replace_guard(), and talks to it
// through exchange().
class NetGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NetGuard::start(rt_.io().get_executor(), [this](const std::string& host, std::uint16_t port) {
      return allowed_.contains(host + ":" + std::to_string(port));
    });
    ASSERT_TRUE(started.ok()) << started.error().message;
    guard_ = *started;
    // The clients run inside this test process, so its own process group is the one to serve; a
    // client of another group gets no answer.
    guard_->serve_group(::getpgrp());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when guard_ is still null.
    if (guard_) guard_->close();
  }
  // Puts a guard with its own upstream in place of the fixture's.
  void replace_guard(Result<std::shared_ptr<NetGuard>> started) {
    // A failed start leaves this helper early, before the old guard is closed or replaced.
    ASSERT_TRUE(started.ok()) << started.error().message;
    guard_->close();
    guard_ = *started;
    // The served group is set on each guard separately, so the new one has to be told again.
    guard_->serve_group(::getpgrp());
  }
  // One connection per call: sends the bytes, ends the sending side and returns everything that
  // came back. An empty result means the guard closed without answering.
  std::string exchange(const std::string& bytes) {
    test::LoopbackClient client(guard_->port());
    EXPECT_TRUE(client.connected());
    client.write(bytes);
    client.finish_writing();
    return client.read_all();
  }

  // Declared first and so destroyed last, because guard_ is started on its executor.
  AsyncRuntime rt_{2, 1};
  std::set<std::string> allowed_;  // "host:port"; written before any request
  std::shared_ptr<NetGuard> guard_;
};

TEST_F(NetGuardTest, RefusesLocalTargetsThatWereNotAllowed) {
  // A live server makes the loopback refusals meaningful: the port does answer, so a 403 cannot
  // stem from a failed connection.
  test::RawHttpServer server([](const test::RawRequest&) { return test::RawReply::text(200, "inside"); });
  const std::string port = std::to_string(server.port());
  // The expected status tells the causes apart: 403 for a well-formed target that is not
  // permitted, 400 for a request the proxy cannot take a target from, 502 for a name that fails to
  // resolve.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"tunnel to a loopback address", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"tunnel to localhost", "CONNECT localhost:" + port + " HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"tunnel to a private address", "CONNECT 192.168.1.1:80 HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"tunnel to IPv6 loopback", "CONNECT [::1]:" + port + " HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"plain request to a loopback address", "GET http://127.0.0.1:" + port + "/x HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"plain request to a .local name", "GET http://printer.local/ HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"other port of an allowed host", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"tunnel without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"request for another scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"request in origin form", "GET /x HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"name that does not resolve", "CONNECT no-such-host.invalid:443 HTTP/1.1\r\n\r\n", "502 Bad Gateway"},
  };
  allowed_.insert("127.0.0.1:2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = exchange(c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + "\r\n")) << reply;
  }
  // The status lines alone would not show that nothing was passed on; the server must not have
  // seen a single request.
  EXPECT_TRUE(server.requests().empty());
}

// An allowed target is reached both ways: a tunnel carries the bytes as they are; a plain
// request goes on in origin form without the proxy's own headers, one per connection.
TEST_F(NetGuardTest, ReachesAllowedTargets) {
  // Echoes the target it received, so the answers show in which form a request arrived.
  test::RawHttpServer server([](const test::RawRequest& r) { return test::RawReply::text(200, "seen " + r.target); });
  const std::string port = std::to_string(server.port());
  allowed_.insert("127.0.0.1:" + port);

  // The CONNECT and the first tunnelled request go out in one write. Bytes that arrive together
  // with the CONNECT head therefore have to be forwarded, not discarded with it. The inner
  // "Connection: close" asks the server to end the exchange.
  std::string tunnelled = exchange("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\n\r\nGET /through HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Two responses follow each other directly: the guard's own for the tunnel, then the server's,
  // unchanged.
  EXPECT_TRUE(tunnelled.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << tunnelled;
  EXPECT_TRUE(tunnelled.ends_with("seen /through")) << tunnelled;

  std::string plain = exchange("POST http://127.0.0.1:" + port + "/form?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_TRUE(plain.ends_with("seen /form?a=1")) << plain;
  // Must hold before requests()[1] is read; the POST is at index 1 because the exchanges ran one
  // after the other.
  ASSERT_EQ(server.requests().size(), 2u);
  const auto posted = server.requests()[1];
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, "body");
  EXPECT_FALSE(posted.header("Proxy-Connection"));
  // The client sent no Connection header, only "Proxy-Connection: keep-alive". The guard adds
  // "close" itself, in line with relaying one request per connection.
  EXPECT_EQ(posted.header("Connection").value_or(""), "close");
}

// A second request on a connection is not relayed to the first one's server, which may keep
// the connection open however it was asked.
TEST_F(NetGuardTest, RelaysOneRequestPerConnection) {
  // Both requests are sent in one write, the second for an address that is not allowed. Were the
  // bytes after the first request simply copied on, "/second" would turn up at this server.
  test::RawHttpServer server([](const test::RawRequest& r) { return test::RawReply::text(200, "seen " + r.target); });
  const std::string port = std::to_string(server.port());
  allowed_.insert("127.0.0.1:" + port);
  exchange("GET http://127.0.0.1:" + port + "/first HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\n\r\nGET http://192.168.1.1/second HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u) << seen.back().target;
  EXPECT_EQ(seen.front().target, "/first");
}

// Behind the connection's own HTTP proxy, public targets go to that proxy as asked (its
// credentials kept), allowed local ones directly, and refused ones nowhere.
TEST_F(NetGuardTest, SendsPublicTargetsThroughTheConnectionsProxy) {
  // The two servers answer with different first words, so each reply shows which of them the guard
  // turned to.
  test::RawHttpServer local([](const test::RawRequest& r) { return test::RawReply::text(200, "local " + r.target); });
  test::RawHttpServer proxy([](const test::RawRequest& r) { return test::RawReply::text(200, "proxied " + r.target); });
  allowed_.insert("127.0.0.1:" + std::to_string(local.port()));
  replace_guard(NetGuard::start(
      rt_.io().get_executor(),
      [this](const std::string& host, std::uint16_t port) { return allowed_.contains(host + ":" + std::to_string(port)); },
      NetGuard::Upstream{"127.0.0.1", static_cast<std::uint16_t>(proxy.port())}));

  // The proxy here answers a CONNECT like any other request, with its target as the text, and the
  // guard hands that answer back. The address is a literal, so no name lookup is needed.
  EXPECT_TRUE(exchange("CONNECT 93.184.215.14:443 HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n")
                  .ends_with("proxied 93.184.215.14:443"));
  // The proxy gets the full URL, while the local request below reaches its server as "/mine":
  // origin form is for the target itself, not for an HTTP proxy.
  EXPECT_TRUE(exchange("GET http://93.184.215.14/page HTTP/1.1\r\nHost: 93.184.215.14\r\n\r\n")
                  .ends_with("proxied http://93.184.215.14/page"));
  EXPECT_TRUE(exchange("GET http://127.0.0.1:" + std::to_string(local.port()) + "/mine HTTP/1.1\r\n\r\n")
                  .ends_with("local /mine"));
  EXPECT_TRUE(exchange("CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 403 Forbidden\r\n"));
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // This upstream has no credentials of its own, so the browser's header has to pass unchanged.
  EXPECT_EQ(seen[0].header("Proxy-Authorization").value_or(""), "Basic eDp5");
  EXPECT_EQ(seen[1].target, "http://93.184.215.14/page");
  ASSERT_EQ(local.requests().size(), 1u);
}

// Behind a SOCKS5 proxy public targets go through it at their checked address, signed in
// with the connection's user name and password; refused ones and failed sign-ins go nowhere.
TEST_F(NetGuardTest, ReachesPublicTargetsThroughASocksProxy) {
  // An empty reply_end matches any reply, so the refused cases are judged by their status line and
  // by the targets the proxy noted.
  struct Case {
    const char* name;
    bool open_proxy;
    std::string user, password;
    std::string request;
    std::string reply_start, reply_end;
    std::vector<std::string> targets;
  } cases[] = {
      {"a tunnel, signed in", false, "ann", "pw", "CONNECT 93.184.215.14:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n", "socks-peer:", {"93.184.215.14:443"}},
      {"a plain request in origin form", false, "ann", "pw",
       "GET http://93.184.215.14/page HTTP/1.1\r\nHost: 93.184.215.14\r\n\r\n", "socks-peer:GET /page HTTP/1.1",
       "socks-peer:GET /page HTTP/1.1", {"93.184.215.14:80"}},
      {"a proxy without sign-in", true, "", "", "CONNECT 93.184.215.14:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n", "socks-peer:", {"93.184.215.14:443"}},
      {"a wrong password", false, "ann", "nope", "CONNECT 93.184.215.14:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n", "", {}},
      {"a private target", false, "ann", "pw", "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n",
       "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case keeps the noted targets apart; its port is new too, hence the new
    // guard.
    SocksPeer socks(c.open_proxy);
    NetGuard::Upstream up{"127.0.0.1", socks.port(), NetGuard::Upstream::Kind::socks5, c.user, c.password};
    replace_guard(NetGuard::start(
        rt_.io().get_executor(), [](const std::string&, std::uint16_t) { return false; }, up));
    const std::string reply = exchange(c.request);
    // In the plain case the peer's text is the whole reply, without an HTTP status line, so start
    // and end are the same string: the guard passes the target's bytes on as they come.
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
    EXPECT_TRUE(reply.ends_with(c.reply_end)) << reply;
    EXPECT_EQ(socks.targets(), c.targets);
  }
}

// Signed in to the connection's HTTP proxy, the program's own credentials go with each
// request in place of any the browser sent.
TEST_F(NetGuardTest, SignsInToTheConnectionsHttpProxy) {
  test::RawHttpServer proxy([](const test::RawRequest& r) { return test::RawReply::text(200, "proxied " + r.target); });
  replace_guard(NetGuard::start(
      rt_.io().get_executor(), [](const std::string&, std::uint16_t) { return false; },
      NetGuard::Upstream{"127.0.0.1", static_cast<std::uint16_t>(proxy.port()), NetGuard::Upstream::Kind::http, "ann",
                         "pw"}));
  // The browser's header is sent on purpose in both requests: it must be replaced, not forwarded
  // or joined by a second one.
  EXPECT_TRUE(exchange("CONNECT 93.184.215.14:443 HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n")
                  .ends_with("proxied 93.184.215.14:443"));
  EXPECT_TRUE(exchange("GET http://93.184.215.14/page HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n")
                  .ends_with("proxied http://93.184.215.14/page"));
  const auto seen = proxy.requests();
  // Both kinds of request, the CONNECT and the plain one, must have reached the proxy before their
  // headers are compared.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("Proxy-Authorization").value_or(""), "Basic YW5uOnB3");  // ann:pw
  }
}

// Behind an https proxy every target is checked here first; a public one goes through the
// proxy's CONNECT over TLS, signed in with the connection's user name and password, and a
// refused sign-in or an untrusted proxy leaves a sentence that names the cause.
TEST_F(NetGuardTest, ReachesPublicTargetsThroughAnHttpsProxy) {
  test::TestCa ca;
  // Issues for the same host name as the trusted authority, so the issuer is what sets the two
  // certificates apart.
  test::TestCa stranger("Someone Else's CA");
  test::TempDir dir;
  const std::string trust = (dir.path() / "ca.pem").string();
  // The stream closes at the end of this statement, so the file is complete before the variable
  // points to it.
  std::ofstream(trust) << ca.cert_pem();
  // OpenSSL takes its default trust file from this variable; it is set before the guards below are
  // started.
  test::ScopedEnv trusted("SSL_CERT_FILE", trust);
  test::TempAppDirs app_dirs;  // the log
  // Stands in for every public target: the proxy peer is given this server's port, and replies
  // that came through a tunnel begin with "far".
  test::RawHttpServer far([](const test::RawRequest& r) { return test::RawReply::text(200, "far " + r.target); });
  const test::TestCertificate good = ca.issue({"localhost"});
  const test::TestCertificate untrusted = stranger.issue({"localhost"});
  const std::string password = "Pw-9931-secret";
  const std::string refused_sign_in =
      "The browser's connection proxy 127.0.0.1:{port} refused the sign-in: check the user name and password of the "
      "browser's connection.";
  // A wrong password still lists a target here, unlike with SOCKS5, because the sign-in travels as
  // a header of the CONNECT itself. With an untrusted certificate the TLS handshake fails first,
  // so no CONNECT is seen.
  struct Case {
    const char* name;
    bool trusted_certificate;
    std::string password;
    std::string request;
    std::string reply_start, reply_end;
    std::vector<std::string> targets;  // the proxy's CONNECTs
    std::string refusal;               // "{port}" stands for the proxy's
  } cases[] = {
      {"a tunnel, signed in", true, password,
       "CONNECT 93.184.215.14:443 HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\nGET /through HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200", "far /through", {"93.184.215.14:443"}, ""},
      {"a plain request in origin form", true, password,
       "GET http://93.184.215.14/page HTTP/1.1\r\nHost: 93.184.215.14\r\n\r\n", "HTTP/1.1 200", "far /page",
       {"93.184.215.14:80"}, ""},
      {"a wrong password", true, "nope", "CONNECT 93.184.215.14:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n",
       "", {"93.184.215.14:443"}, refused_sign_in},
      {"no password", true, "", "GET http://93.184.215.14/page HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n", "",
       {"93.184.215.14:80"}, refused_sign_in},
      {"a private target", true, password, "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n",
       "", {}, ""},
      {"an untrusted certificate", false, password, "CONNECT 93.184.215.14:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n", "", {}, "The browser's connection proxy 127.0.0.1:{port} could not be reached securely: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TestCertificate& cert = c.trusted_certificate ? good : untrusted;
    // The peer expects the right password in every case; what the guard offers is the case's own.
    test::HttpsProxyPeer proxy(cert.cert_pem, cert.key_pem, "ann", password, far.port());
    const std::uint16_t proxy_port = static_cast<std::uint16_t>(proxy.port());
    // Without a password the user name is left out as well, so the guard has no credentials and
    // must send no header.
    const std::string user = c.password.empty() ? "" : "ann";
    NetGuard::Upstream up{"127.0.0.1", proxy_port, NetGuard::Upstream::Kind::https, user, c.password};
    replace_guard(NetGuard::start(
        rt_.io().get_executor(), [](const std::string&, std::uint16_t) { return false; }, up));
    const std::string reply = exchange(c.request);
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
    EXPECT_TRUE(reply.ends_with(c.reply_end)) << reply;
    std::vector<std::string> targets;
    for (const auto& connect : proxy.connects()) {
      targets.push_back(connect.target);
      // The header is compared only where the right password is configured; the wrong one would
      // encode differently.
      if (c.password == password) {
        EXPECT_EQ(connect.authorization.value_or(""), "Basic YW5uOlB3LTk5MzEtc2VjcmV0");
      }
      if (c.password.empty()) {
        EXPECT_FALSE(connect.authorization) << *connect.authorization;
      }
    }
    EXPECT_EQ(targets, c.targets);
    const std::string target = c.request.substr(c.request.find(' ') + 1, c.request.find(" HTTP") - c.request.find(' ') - 1);
    const bool plain = target.starts_with("http://");
    const std::string host = plain ? "93.184.215.14" : target.substr(0, target.rfind(':'));
    const std::uint16_t port = plain ? 80 : static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    std::string refusal = c.refusal;
    // The proxy's port is known only once the peer runs, so it replaces the 6 characters of
    // "{port}" here.
    if (auto at = refusal.find("{port}"); at != std::string::npos) refusal.replace(at, 6, std::to_string(proxy_port));
    // Refusals are looked up by target host and port, not by proxy; no refusal counts as an empty
    // string.
    const std::string noted = guard_->upstream_refusal(host, port).value_or("");
    if (refusal.empty()) {
      EXPECT_EQ(noted, "");
    } else {
      // Only the start is compared, since the sentence about an insecure proxy goes on after its
      // colon with the details.
      EXPECT_TRUE(noted.starts_with(refusal)) << noted;
    }
  }
  std::ifstream log_file(app_dirs.local() / "quonvelli.log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  // Shows that the log was really written and read; on an empty text the two checks below would
  // pass without proving anything.
  EXPECT_NE(log.find("refused the sign-in"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  // The encoded header gives the password away just as plainly, so it must be missing from the log
  // too.
  EXPECT_EQ(log.find("YW5uOlB3LTk5MzEtc2VjcmV0"), std::string::npos) << log;
}

// A client outside the served process group gets no answer at all.
TEST_F(NetGuardTest, ServesOnlyTheBrowsersProcessGroup) {
  test::RawHttpServer server([](const test::RawRequest&) { return test::RawReply::text(200, "inside"); });
  const std::string port = std::to_string(server.port());
  allowed_.insert("127.0.0.1:" + port);
  // Any number other than this process's own group will do. The target itself is allowed, so the
  // missing answer can only come from the group check.
  guard_->serve_group(::getpgrp() + 1);
  // Not even a 403: the reply is empty.
  EXPECT_EQ(exchange("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qv::bots
