/*
 * Tests the gate a web address passes before it is read, and the client that is then bound to the
 * addresses found. The fixture replaces name lookup with a table and counts the questions, so a
 * case can show both the verdict and whether the resolver was asked at all. Checks run as
 * coroutines on the fixture's runtime while the test thread waits. The last test goes the whole
 * way: check, pinned client, then a real TLS request to a local server beside a proxy that must
 * stay unused.
 */
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "app/tools/web/web.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_ca.h"

namespace qv::tools::web {
namespace {

using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;

// The same text answers a literal address, a reserved host name, a private lookup result and an
// empty lookup result.
constexpr std::string_view kLocal = "Local and private web addresses cannot be read.";
constexpr std::string_view kNotHttps = "Only public HTTPS pages without embedded credentials can be read.";

class AddressCheckTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished on the runtime, and get() rethrows an
  // exception that escaped from it.
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future).get();
  }

  // Answers from the table; a name outside it fails like a missing host.
  WebServices with_dns(std::map<std::string, std::vector<std::string>> answers) {
    WebServices services;
    // The resolver is a coroutine lambda, so its captures live in the closure inside the
    // WebServices and not in the coroutine. That object must therefore outlive each lookup, and
    // the fixture must outlive it because of the captured this.
    services.resolve = [this, answers = std::move(answers)](std::string host, int) -> Task<Result<std::vector<std::string>>> {
      // Counted before the table is searched, so a failed lookup counts as well.
      ++lookups_;
      auto it = answers.find(host);
      if (it == answers.end()) co_return fail("no such host");
      co_return it->second;
    };
    return services;
  }

  Result<PinnedTarget> check(const WebServices& services, std::string_view url) {
    auto parsed = http::parse_web_url(url);
    EXPECT_TRUE(parsed) << url;
    // ASSERT cannot be used in a function that returns a value, so a bad test URL is marked as a
    // failure above and leaves here as an error.
    if (!parsed) return fail("unparsed");
    return run(check_public_https_url(services, *parsed));
  }

  AsyncRuntime rt_{2, 1};
  // Atomic because the resolver runs on the runtime while the test thread reads the count.
  std::atomic<int> lookups_{0};
};

TEST_F(AddressCheckTest, RefusesEveryAddressThatIsNotPublic) {
  struct Case {
    std::string url;
    std::string error;  // empty: passes
    // States whether exactly one lookup is expected. Cases decided by scheme, user information,
    // literal address or reserved name must be settled with none.
    bool resolves = false;
  };
  // "mixed.example" has a public address first and a private one second: one bad answer refuses
  // the host, since a client could connect to either.
  auto services = with_dns({
      {"loop.example", {"127.0.0.1"}},
      {"private.example", {"10.1.2.3"}},
      {"docs.example", {"192.0.2.1"}},
      {"mapped.example", {"::ffff:8.8.8.8"}},
      {"mixed.example", {"93.184.216.34", "192.168.1.20"}},
      {"link.example", {"fe80::1"}},
      {"empty.example", {}},
      {"public.example", {"93.184.216.34", "2606:4700::1111"}},
  });
  const std::vector<Case> cases = {
      {"http://public.example/", std::string(kNotHttps)},
      {"https://user@public.example/", std::string(kNotHttps)},
      {"https://user:pw@public.example/", std::string(kNotHttps)},
      {"https://LOCALHOST/", std::string(kLocal)},
      {"https://svc.internal/", std::string(kLocal)},
      {"https://printer.LOCAL/", std::string(kLocal)},
      {"https://127.0.0.1/", std::string(kLocal)},
      {"https://0.0.0.0/", std::string(kLocal)},
      {"https://10.0.0.1/", std::string(kLocal)},
      {"https://100.64.0.1/", std::string(kLocal)},
      {"https://169.254.169.254/latest/meta-data", std::string(kLocal)},
      {"https://172.16.0.1/", std::string(kLocal)},
      {"https://172.31.255.255/", std::string(kLocal)},
      {"https://192.0.2.1/", std::string(kLocal)},
      {"https://192.168.0.1/", std::string(kLocal)},
      {"https://198.18.0.1/", std::string(kLocal)},
      {"https://198.51.100.7/", std::string(kLocal)},
      {"https://203.0.113.9/", std::string(kLocal)},
      {"https://224.0.0.1/", std::string(kLocal)},
      {"https://255.255.255.255/", std::string(kLocal)},
      {"https://[::1]/", std::string(kLocal)},
      {"https://[::]/", std::string(kLocal)},
      {"https://[fe80::1]/", std::string(kLocal)},
      {"https://[fc00::1]/", std::string(kLocal)},
      {"https://[ff02::1]/", std::string(kLocal)},
      {"https://[::ffff:127.0.0.1]/", std::string(kLocal)},
      {"https://[::ffff:8.8.8.8]/", std::string(kLocal)},
      {"https://[2001:0:4136::1]/", std::string(kLocal)},
      {"https://[2002:c000:0201::1]/", std::string(kLocal)},
      {"https://8.8.8.8/", ""},
      {"https://172.32.0.1/", ""},
      {"https://[2606:4700::1111]/", ""},
      {"https://loop.example/", std::string(kLocal), true},
      {"https://private.example/", std::string(kLocal), true},
      {"https://docs.example/", std::string(kLocal), true},
      {"https://mapped.example/", std::string(kLocal), true},
      {"https://mixed.example/", std::string(kLocal), true},
      {"https://link.example/", std::string(kLocal), true},
      {"https://empty.example/", std::string(kLocal), true},
      {"https://missing.example/", "Could not resolve web host: no such host", true},
      {"https://public.example:8443/x", "", true},
  };
  for (const auto& c : cases) {
    const int before = lookups_;
    auto r = check(services, c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message, c.error) << c.url;
    }
    // The counter runs on through the whole table, so each case is judged by the difference from
    // its own start.
    EXPECT_EQ(lookups_ - before, c.resolves ? 1 : 0) << c.url << " asked the resolver";
  }
  auto pinned = check(services, "https://public.example:8443/x");
  ASSERT_TRUE(pinned.ok());
  // Every address of the answer is kept, in the resolver's order, and the port written in the URL
  // goes with them.
  EXPECT_EQ(pinned->addresses, (std::vector<std::string>{"93.184.216.34", "2606:4700::1111"}));
  EXPECT_EQ(pinned->url.port_or_default(), 8443);
}

TEST_F(AddressCheckTest, IpLiteralsAreClassifiedWithoutTheNetwork) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},       {"1.1.1.1", true},          {"127.0.0.53", false},   {"100.127.255.255", false},
      {"100.128.0.1", true},   {"192.1.0.1", true},        {"192.0.0.8", false},    {"198.20.0.1", true},
      {"223.255.255.255", true}, {"240.0.0.1", false},     {"2a00:1450::1", true},  {"3fff::1", true},
      {"4000::1", false},      {"::ffff:1.1.1.1", false},  {"2001:4860::8888", true}, {"2001:0:1::1", false},
      {"not an address", false},
  };
  for (const auto& [address, is_public] : cases) EXPECT_EQ(is_public_ip(address), is_public) << address;
}

// The pinned client reaches the checked address although the name resolves nowhere else,
// and it goes direct even where a proxy is configured: a proxy would resolve the name itself.
TEST_F(AddressCheckTest, PinnedClientsReachOnlyTheCheckedAddressAndUseNoProxy) {
  test::TestCa ca;
  auto cert = ca.issue({"reader.test"});
  RawHttpServer page([](const RawRequest&) { return RawReply::text(200, "pinned page"); },
                     test::RawTls{cert.cert_pem, cert.key_pem});
  // Declared before the proxy whose handler refers to it, so it is destroyed after that server.
  std::atomic<int> proxied{0};
  RawHttpServer proxy([&](const RawRequest&) {
    ++proxied;
    return RawReply::text(403, "no");
  });
  auto services = with_dns({{"reader.test", {"127.0.0.1"}}});
  // The page is served on this machine, an address the check would otherwise refuse.
  services.allow_loopback = true;
  services.client.test.extra_trust_pem = ca.cert_pem();
  services.client.proxy = platform::SystemProxy{"", proxy.url(""), proxy.url("")};

  const std::string url = "https://reader.test:" + std::to_string(page.port()) + "/a";
  auto target = check(services, url);
  ASSERT_TRUE(target.ok()) << target.error().message;
  auto client = pinned_client(rt_.executor(), services, *target);
  auto reply = run(client->send(http::HttpRequest{.url = url}));
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->body, "pinned page");
  // The options given to pinned_client name the proxy, so zero here shows that the pin overrides
  // them.
  EXPECT_EQ(proxied, 0);

  // The same options without the pin go through the proxy.
  http::HttpClient plain(rt_.executor(), services.client);
  auto through = run(plain.send(http::HttpRequest{.url = url}));
  EXPECT_FALSE(through.ok());
  // A lower bound, because the number of attempts a client makes is not the point here.
  EXPECT_GE(proxied, 1);

  // Without the allowance meant for tests, the loopback answer is refused.
  services.allow_loopback = false;
  auto refused = check(services, url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kLocal);
}

}  // namespace
}  // namespace qv::tools::web
