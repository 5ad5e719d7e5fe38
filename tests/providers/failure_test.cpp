// Failure classification of both dialects against the loopback peer: status codes, error
// bodies, replies that carry an error, refused connections and timeouts each give a kind.
// Labels and messages that merely quote a busy status or overflow words keep their own kind.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::providers {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

ResolvedEngine engine_for(std::uint8_t dialect, const FakeProvider& peer, std::string label) {
  const bool openai = dialect == kDialectOpenAi;
  return ResolvedEngine{std::move(label), openai ? "custom" : "anthropic",
                        openai ? peer.base_url() + "/v1" : peer.base_url(), "provider-custom",
                        openai ? "gpt-test" : "claude-test", std::nullopt, dialect};
}

OrderedJson body_for(const ResolvedEngine& e) {
  OrderedJson b;
  b["model"] = e.model;
  b["max_tokens"] = 64;
  b["messages"] = OrderedJson::array({OrderedJson{{"role", "user"}, {"content", "hi"}}});
  return b;
}

FakeReply anthropic_error(int status, std::string_view type, std::string_view message) {
  return FakeProvider::json(
      status, dump_json(Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}}));
}

struct Case {
  std::string name;
  FakeReply reply;
  FailureKind openai, anthropic;
  int status;
  std::string sentence;  // with "{L}" for the engine's label
  std::optional<double> retry_after = std::nullopt;
  bool transient = false;
  std::string label = "Gateway";
};

std::string with_label(std::string text, const std::string& label) {
  if (auto at = text.find("{L}"); at != std::string::npos) text.replace(at, 3, label);
  return text;
}

class Failures : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
};

TEST_F(Failures, EachDialectClassifiesByStatusAndBody) {
  using K = FailureKind;
  const std::vector<Case> cases = {
      {"rate limited with a hint", FakeProvider::error(429, "slow down", "2.5"), K::kBusy, K::kBusy, 429,
       "{L} 429 Too Many Requests: slow down (retry after 2.5s)", 2.5},
      {"the provider's own hint", FakeProvider::error(429, "Rate limit reached, try again in 1500ms"), K::kBusy,
       K::kBusy, 429, "{L} 429 Too Many Requests: Rate limit reached, try again in 1500ms", 1.5},
      {"unavailable behind a proxy page", FakeProvider::json(503, "<html>down</html>"), K::kBusy, K::kBusy, 503,
       "{L} 503 Service Unavailable: <html>down</html>"},
      {"overloaded", anthropic_error(529, "overloaded_error", "Overloaded"), K::kBusy, K::kBusy, 529,
       "{L} 529 Site Overloaded: Overloaded"},
      {"throttled at a client status", FakeProvider::error(400, "Requests are being throttled"), K::kBusy, K::kBusy,
       400, "{L} 400 Bad Request: Requests are being throttled"},
      {"quota at a busy status", FakeProvider::error(429, "You exceeded your current quota"), K::kQuota, K::kQuota, 429,
       "{L} 429 Too Many Requests: You exceeded your current quota"},
      {"payment required", FakeProvider::error(402, "Add funds to go on"), K::kQuota, K::kQuota, 402,
       "{L} 402 Payment Required: Add funds to go on"},
      {"chat completions overflow",
       FakeProvider::error(400, "This model's maximum context length is 8192 tokens. However, you requested 9000."),
       K::kOverflow, K::kOverflow, 400,
       "{L} 400 Bad Request: This model's maximum context length is 8192 tokens. However, you requested 9000."},
      {"messages overflow", anthropic_error(400, "invalid_request_error", "prompt is too long: 210000 tokens > 200000 maximum"),
       K::kOverflow, K::kOverflow, 400, "{L} 400 Bad Request: prompt is too long: 210000 tokens > 200000 maximum"},
      {"output limit", FakeProvider::error(400, "max_tokens: 99999 > 8192, the maximum allowed"), K::kOutputLimit,
       K::kOutputLimit, 400, "{L} 400 Bad Request: max_tokens: 99999 > 8192, the maximum allowed"},
      {"tools refused", FakeProvider::error(404, "No endpoints found that support tool use"), K::kToolsRefused,
       K::kToolsRefused, 404, "{L} 404 Not Found: No endpoints found that support tool use"},
      {"images refused", FakeProvider::error(400, "This model does not support image input"), K::kImagesRefused,
       K::kImagesRefused, 400, "{L} 400 Bad Request: This model does not support image input"},
      {"hosted search refused", anthropic_error(400, "invalid_request_error", "web_search is not enabled here"),
       K::kStatus, K::kSearchRefused, 400, "{L} 400 Bad Request: web_search is not enabled here"},
      {"bad key", FakeProvider::error(401, "Invalid key"), K::kAuth, K::kAuth, 401, "{L} 401 Unauthorized: Invalid key"},
      {"forbidden", anthropic_error(403, "permission_error", "not allowed"), K::kAuth, K::kAuth, 403,
       "{L} 403 Forbidden: not allowed"},
      {"broken generation", FakeProvider::error(500, "Provider returned an empty response"), K::kStatus, K::kStatus,
       500, "{L} 500 Internal Server Error: Provider returned an empty response", std::nullopt, true},
      // Words of a busy status or an overflow elsewhere in the sentence name nothing.
      {"a quoted status number", FakeProvider::error(400, "temperature 429 is out of range"), K::kStatus, K::kStatus,
       400, "{L} 400 Bad Request: temperature 429 is out of range"},
      {"a label that sounds busy", FakeProvider::error(400, "bad model"), K::kStatus, K::kStatus, 400,
       "{L} 400 Bad Request: bad model", std::nullopt, false, "Rate limit lab"},
      {"a label that sounds like an overflow", FakeProvider::error(400, "bad model"), K::kStatus, K::kStatus, 400,
       "{L} 400 Bad Request: bad model", std::nullopt, false, "Context window gateway"},
      {"a label that sounds out of quota", FakeProvider::error(500, "oops"), K::kStatus, K::kStatus, 500,
       "{L} 500 Internal Server Error: oops", std::nullopt, false, "Billing 402 proxy"},
      // An answer that carries an error in place of a reply.
      {"an error in a whole reply", FakeProvider::json(200, R"({"error":{"message":"Overloaded"}})"), K::kBusy,
       K::kBusy, 200, "{L}: Overloaded"},
      {"an unreadable reply", FakeProvider::json(200, "not json"), K::kBadReply, K::kBadReply, 200, "Bad API response: "},
  };
  for (std::uint8_t dialect : {kDialectOpenAi, kDialectAnthropic}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} / {}", dialect_of(dialect).name(), c.name));
      peer.enqueue(c.reply);
      auto e = engine_for(dialect, peer, c.label);
      auto r = test::run(h.rt, send_chat_request(h.io, 5s, e, "sk", body_for(e), std::nullopt));
      ASSERT_FALSE(r);
      const ProviderFailure& f = r.error();
      EXPECT_EQ(failure_kind_name(f.kind), failure_kind_name(dialect == kDialectOpenAi ? c.openai : c.anthropic));
      EXPECT_EQ(f.status, c.status);
      EXPECT_EQ(f.message.substr(0, with_label(c.sentence, c.label).size()), with_label(c.sentence, c.label));
      EXPECT_EQ(f.retry_after, c.retry_after);
      EXPECT_EQ(f.transient, c.transient);
    }
  }
}

TEST_F(Failures, RefusedConnectionsAndTimeouts) {
  for (std::uint8_t dialect : {kDialectOpenAi, kDialectAnthropic}) {
    SCOPED_TRACE(dialect_of(dialect).name());
    auto e = engine_for(dialect, peer, "Gateway");
    e.base_url = "http://127.0.0.1:1";
    auto refused = test::run(h.rt, send_chat_request(h.io, 5s, e, "sk", body_for(e), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure_kind_name(refused.error().kind), "network");
    EXPECT_TRUE(refused.error().transient);
    EXPECT_EQ(refused.error().status, 0);
    EXPECT_EQ(refused.error().message.rfind("Network error: ", 0), 0u) << refused.error().message;

    FakeReply slow = FakeProvider::chat_completion("too late");
    slow.stall_before_head = 3s;
    peer.enqueue(slow);
    auto timed = engine_for(dialect, peer, "Gateway");
    auto late = test::run(h.rt, send_chat_request(h.io, 200ms, timed, "sk", body_for(timed), std::nullopt));
    ASSERT_FALSE(late);
    EXPECT_EQ(failure_kind_name(late.error().kind), "timeout");
    EXPECT_FALSE(late.error().transient);
    EXPECT_EQ(late.error().message.rfind("Network error: ", 0), 0u) << late.error().message;
  }
}

// Busy waits follow the failure's own hint, and nothing but a busy failure waits.
TEST_F(Failures, BusyWaitsSwitchOnTheKind) {
  ProviderFailure busy(FailureKind::kBusy, "Gateway: slow", 429);
  busy.retry_after = 3;
  EXPECT_EQ(busy_retry_delay(busy, 0, 0), std::chrono::nanoseconds(3s));
  EXPECT_EQ(busy_retry_delay(busy, 3, 0), std::nullopt);
  ProviderFailure quoted(FailureKind::kStatus, "Gateway 400 Bad Request: overloaded 429 retry after 1", 400);
  EXPECT_EQ(busy_retry_delay(quoted, 0, 0), std::nullopt);
  ProviderFailure unhinted(FailureKind::kBusy, "Gateway 503 Service Unavailable: x", 503);
  EXPECT_EQ(busy_retry_delay(unhinted, 1, 5'000'000'000ull), std::chrono::nanoseconds(10s));
}

// A failure that reaches the area only as another area's sentence is read once, there.
TEST(FailureFromText, ForeignSentencesAreReadOnce) {
  EXPECT_EQ(ProviderFailure::from_error(Error("Account 429 Too Many Requests: wait")).kind, FailureKind::kBusy);
  EXPECT_EQ(ProviderFailure::from_error(Error("Account 402 Payment Required: pay")).kind, FailureKind::kQuota);
  EXPECT_EQ(ProviderFailure::from_error(Error("prompt is too long")).kind, FailureKind::kOverflow);
  auto kept = ProviderFailure::from_error(Error("Sign in again.", "QV-E1"));
  EXPECT_EQ(kept.kind, FailureKind::kReplyError);
  EXPECT_EQ(kept.message, "Sign in again.");
  EXPECT_EQ(kept.code, "QV-E1");
  // Callers that only show text take the failure as an error.
  Result<int> shown = Error(kept);
  EXPECT_EQ(shown.error().message, "Sign in again.");
}

}  // namespace
}  // namespace qv::providers
