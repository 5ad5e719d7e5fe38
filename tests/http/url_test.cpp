#include "app/http/url.h"

#include <gtest/gtest.h>

namespace qv::http {
namespace {

TEST(WithoutUserInfo, LeavesOutWhatComesBeforeTheHostAndNothingElse) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"http://ana:s3cret@127.0.0.1:3000/waha", "http://127.0.0.1:3000/waha"},
      {"https://ana@host.example", "https://host.example"},
      {"http://a@b@host:8080", "http://host:8080"},
      {"ana:s3cret@host/path", "host/path"},
      {"http://host/path@not-a-user", "http://host/path@not-a-user"},
      {"http://host/?to=a@b", "http://host/?to=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://bob:hun/ter2@127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://bob:hun?ter2@127.0.0.1:3000/waha?x=1", "http://127.0.0.1:3000/waha?x=1"},
      {"http://bob:hun#ter2@host", "http://host"},
      {"http://bob:a/b@c@host/path?to=a@b", "http://host/path?to=a@b"},
      {"https://bob:p/w@[::1]:8080/x", "https://[::1]:8080/x"},
      // A port and a path before an "@" read like a password of digits and "/": what follows
      // the "@" may be the host, so the rest is left out.
      {"http://host:8080/path@not-a-user", "http://not-a-user"},
      {"http://bob:9876/5432@waha", "http://waha"},
      {"http://bob:9876/5432@waha/api/sessions", "http://waha/api/sessions"},
      {"http://bob:9876/5432@signal_cli:8080", "http://signal_cli:8080"},
      {"http://bob:hun/ter2@my_waha", "http://my_waha"},
      {"http://bob:s3cret@waha_box:3000/api", "http://waha_box:3000/api"},
      {"http://[::1]:8080/path@x", "http://[::1]:8080/path@x"},
      {"http://ana:p@ss/w0rd@127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://ana:p@ss?w0rd@127.0.0.1:3000/waha", "http://127.0.0.1:3000/waha"},
      {"http://ana:p@ss#w0rd@localhost", "http://localhost"},
      {"http://ana:9876/5432@127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://ana:9876/5432@signal.example/api?to=a@b", "http://signal.example/api?to=a@b"},
      {"http://ana:a@b/c@d@[::1]:8080/x", "http://[::1]:8080/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_user_info(c.address), c.shown) << c.address;
}

}  // namespace
}  // namespace qv::http
