#pragma once
// A loopback HTTPS site for the web tools: real TLS under a test authority, host names
// answered by an injected resolver, and the allowance for loopback addresses that only
// tests set.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tools/web/web.h"
#include "tests/support/fake_time.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recorded_log.h"
#include "tests/support/test_ca.h"

namespace qv::tools::web::test_support {

// Noon of 2026-12-19 in UTC: that local date in every zone within eleven hours of it.
inline const qv::test::FakeTime& web_test_day() {
  static const qv::test::FakeTime day(1'797'681'600'000);
  return day;
}

class WebSite {
 public:
  explicit WebSite(qv::test::RawHandler handler)
      : cert_(ca_.issue({"site.test", "other.test"})),
        server_(std::move(handler), qv::test::RawTls{cert_.cert_pem, cert_.key_pem}) {}

  std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.port()) + std::string(path);
  }
  int port() const { return server_.port(); }
  std::vector<qv::test::RawRequest> requests() const { return server_.requests(); }

  // Services whose resolver knows site.test and other.test (loopback), private.test and
  // mapped.test (not public), and whose log lines are kept.
  WebServices services() {
    WebServices s;
    s.resolve = [](std::string host, int) -> Task<Result<std::vector<std::string>>> {
      static const std::map<std::string, std::vector<std::string>> kAnswers = {
          {"site.test", {"127.0.0.1"}},
          {"other.test", {"127.0.0.1"}},
          {"private.test", {"10.0.0.5"}},
          {"mapped.test", {"::ffff:127.0.0.1"}},
      };
      auto it = kAnswers.find(host);
      if (it == kAnswers.end()) co_return fail("no such host");
      co_return it->second;
    };
    s.allow_loopback = true;
    s.client.test.extra_trust_pem = ca_.cert_pem();
    s.client.proxy = platform::SystemProxy{};
    s.log = &log_;
    s.time = &web_test_day();
    return s;
  }

  std::vector<std::string> log() const { return log_.lines(); }

 private:
  qv::test::TestCa ca_;
  qv::test::TestCertificate cert_;
  qv::test::RawHttpServer server_;
  qv::test::RecordedLog log_;
};

template <class T>
T run_on(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

}  // namespace qv::tools::web::test_support
