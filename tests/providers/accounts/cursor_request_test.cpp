// The account request path on a Cursor model: the catalogue is read first, and the chosen
// model and effort become the concrete variant that the run names, against the plain
// loopback Connect service.
#include <gtest/gtest.h>

#include <mutex>

#include "app/cursor/catalogue.h"
#include "app/cursor/protobuf.h"
#include "app/http/http.h"
#include "app/providers/accounts/accounts.h"
#include "tests/cursor/connect_fake.h"
#include "tests/cursor/run_fixture.h"
#include "tests/providers/accounts/harness.h"

namespace qv::providers::accounts {
namespace {

// "gpt" in three effort variants, each with its own display, and nothing hidden.
std::string available_answer() {
  std::string gpt;
  cursor::pb_write_bytes(gpt, 1, "gpt");
  cursor::pb_write_bytes(gpt, 17, "GPT");
  for (const std::string effort : {"low", "medium", "high"}) {
    std::string param, variant;
    cursor::pb_write_bytes(param, 1, "reasoning_effort");
    cursor::pb_write_bytes(param, 2, effort);
    cursor::pb_write_bytes(variant, 1, param);
    cursor::pb_write_bytes(variant, 8, "GPT Thinking " + effort);
    cursor::pb_write_bytes(variant, 11, "gpt-" + effort);
    cursor::pb_write_bytes(gpt, 30, variant);
  }
  std::string out;
  cursor::pb_write_bytes(out, 2, gpt);
  return out;
}

TEST(CursorRequestPath, TheModelAndEffortNameOneVariantOfTheCatalogue) {
  struct Case {
    std::string why;
    std::string model;
    std::optional<std::string> effort;
    std::string named;    // the model id the run start carries
    std::string display;  // and its display
  };
  const std::vector<Case> cases = {
      {"the effort picks its variant", "gpt-low", "high", "gpt-high", "GPT Thinking high"},
      {"an effort between members takes the one below", "gpt-high", "xhigh", "gpt-high", "GPT Thinking high"},
      {"without an effort the model as chosen", "gpt-medium", std::nullopt, "gpt-medium", "GPT Thinking medium"},
      {"an unknown model is named as it is", "other-model", "high", "other-model", "other-model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::AccountsHarness h;
    std::mutex mu;
    std::vector<std::string> starts;
    test::ConnectFake fake(
        [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
          if (test::client_member(a.message).first != 1) return;
          {
            std::lock_guard lock(mu);
            starts.push_back(a.message);
          }
          s.send(test::text_update("done"));
          s.end();
        },
        [&](const std::string& path, std::size_t) -> std::optional<std::pair<int, std::string>> {
          if (path == cursor::kGetUsableModelsPath) return std::pair<int, std::string>(404, "{}");
          if (path == cursor::kAvailableModelsPath) return std::pair<int, std::string>(200, available_answer());
          return std::nullopt;
        });
    // Without a usable list every variant of the catalogue is offered.
    h.accounts->config.cursor_api = fake.base();
    // The run's heartbeat waits on real timers; the harness's instant waits would spin it.
    h.time.real_waits = true;
    http::HttpClientOptions direct;
    direct.proxy = platform::SystemProxy{};
    h.accounts->cursor_http = std::make_shared<http::HttpClient>(h.rt.executor(), direct);
    ASSERT_TRUE(save_account_grant(h.accounts->credentials, "cursor", Grant{"cursor-access", "r", kNeverExpires}).ok());
    OrderedJson body = {{"model", c.model}, {"messages", OrderedJson::array({{{"role", "user"}, {"content", "hi"}}})}};
    if (c.effort) body["reasoning_effort"] = *c.effort;
    auto reply = test::run(h.rt, send_account_provider_request(h.accounts, "cursor", body));
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    std::lock_guard lock(mu);
    ASSERT_EQ(starts.size(), 1u);
    auto start = cursor::pb_bytes_field(starts[0], 1);
    ASSERT_TRUE(start);
    const std::string text(*start);
    EXPECT_NE(text.find(c.named), std::string::npos);
    EXPECT_NE(text.find(c.display), std::string::npos);
    for (const char* other : {"gpt-low", "gpt-medium", "gpt-high"})
      if (c.named != other) {
        EXPECT_EQ(text.find(other), std::string::npos) << other;
      }
  }
}

}  // namespace
}  // namespace qv::providers::accounts
