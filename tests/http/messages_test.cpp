/*
 * Pins down the text helpers around web requests: which proxy addresses are usable, which headers
 * carry credentials, and how sizes and times are worded. The tests call plain functions with fixed
 * inputs, share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/http/http.h"
#include "app/http/messages.h"

namespace qv::http {
namespace {

TEST(HttpMessages, ProxyAddressesCurlCannotUseAreLeftOutAndSocksGetsItsPort) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Accepted addresses come back with a trailing slash. A SOCKS proxy without a port gets 1080,
  // while a given port such as 9050 stays. An ftp scheme, an empty host or a space in the host
  // gives nullopt.
  for (const auto& c : std::vector<Case>{
           {"http://proxy.corp:8080", "http://proxy.corp:8080/"},
           {"http://user:pw@proxy.corp:8080", "http://user:pw@proxy.corp:8080/"},
           {"socks5://proxy.corp", "socks5://proxy.corp:1080/"},
           {"socks5h://proxy.corp:9050", "socks5h://proxy.corp:9050/"},
           {"socks4a://proxy.corp", "socks4a://proxy.corp:1080/"},
           {"ftp://proxy.corp:21", std::nullopt},
           {"http://", std::nullopt},
           {"http://bad host:80", std::nullopt},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::usable_proxy_url(c.in), c.out);
  }
}

TEST(HttpMessages, CredentialHeadersAreRecognised) {
  // HTTP header names ignore case, so both capitalised and lowercase spellings must match.
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "x-api-key", "x-goog-api-key",
                           "X-Subscription-Token", "xi-api-key", "api-key"})
    EXPECT_TRUE(is_credential_header(name)) << name;
  for (const char* name : {"Content-Type", "Accept", "anthropic-version", "User-Agent"})
    EXPECT_FALSE(is_credential_header(name)) << name;
}

TEST(HttpMessages, CountsAndDurationsReadNaturally) {
  EXPECT_EQ(detail::group_digits(0), "0");
  EXPECT_EQ(detail::group_digits(999), "999");
  EXPECT_EQ(detail::group_digits(33554432), "33,554,432");
  EXPECT_EQ(detail::duration_text(std::chrono::seconds(1)), "1 second");
  // Whole seconds stay in seconds: 60 does not turn into a minute.
  EXPECT_EQ(detail::duration_text(std::chrono::seconds(60)), "60 seconds");
  // 1500 ms is not a whole number of seconds, so it stays in milliseconds, with digits grouped.
  EXPECT_EQ(detail::duration_text(std::chrono::milliseconds(1500)), "1,500 milliseconds");
  // The default limit is 32 * 1024 * 1024 bytes; changing the constant changes this sentence.
  EXPECT_EQ(detail::too_large_sentence("api.example.test", kDefaultMaxBodyBytes),
            "The response from api.example.test is larger than the limit of 33,554,432 bytes.");
}

}  // namespace
}  // namespace qv::http
