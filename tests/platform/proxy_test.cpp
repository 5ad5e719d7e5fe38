#include <gtest/gtest.h>

#include "app/platform/proxy.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using test::ScopedEnv;

struct ProxyEnv {
  ScopedEnv vars[8];
  ProxyEnv(std::optional<std::string> https, std::optional<std::string> http, std::optional<std::string> all,
           std::optional<std::string> no)
      : vars{{"HTTPS_PROXY", https},        {"https_proxy", std::nullopt}, {"HTTP_PROXY", http},
             {"http_proxy", std::nullopt},  {"ALL_PROXY", all},            {"all_proxy", std::nullopt},
             {"NO_PROXY", no},              {"no_proxy", std::nullopt}} {}
};

TEST(SystemProxy, ReadsTheEnvironment) {
  {
    ProxyEnv env(std::nullopt, std::nullopt, std::nullopt, "x");
    EXPECT_FALSE(read_system_proxy().has_value());
  }
  {
    ProxyEnv env("", "proxy.local:3128", std::nullopt, " localhost, .corp ,,");
    auto p = read_system_proxy();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->https_proxy_url);  // empty counts as unset
    EXPECT_EQ(p->http_proxy_url, "http://proxy.local:3128");
    EXPECT_EQ(p->bypass, "localhost,.corp");
  }
  {
    ProxyEnv env("https://a:1", std::nullopt, "socks5://s", std::nullopt);
    auto p = read_system_proxy();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->https_proxy_url, "https://a:1");
    EXPECT_EQ(p->http_proxy_url, "socks5://s");  // ALL_PROXY fills the gap
  }
  {
    ProxyEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ScopedEnv lower("https_proxy", "low:1");
    EXPECT_EQ(read_system_proxy()->https_proxy_url, "http://low:1");
  }
}

TEST(SystemProxy, RedactsUserInformation) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@proxy:8080", "http://proxy:8080"},
      {"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
      {"user@proxy", "proxy"},
      {"http://proxy", "http://proxy"},
      // A password holding "@" never shows its tail.
      {"http://user:p@ss@proxy:8080", "http://proxy:8080"},
      {"http://u:a@b@c@proxy:1/x@y", "http://proxy:1/x@y"},
      {"u:p@ss@proxy", "proxy"},
      {"socks5://me:@@proxy", "socks5://proxy"},
      // An "@" after the authority belongs to the path, query or fragment.
      {"http://proxy:8080?u=a@b", "http://proxy:8080?u=a@b"},
      {"http://proxy#a@b", "http://proxy#a@b"},
      {"http://u:p@w@proxy?q=a@b", "http://proxy?q=a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_proxy_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace qv::platform
