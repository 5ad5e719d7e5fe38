// The providers' hosted web search on sign-in engines, with the program's web services: the
// token comes from the stored grant of the accounts the providers keep (refreshed at the
// token endpoint when it is about to expire), and each request reaches the account's own API
// on the loopback sign-in peer with the sign-in's headers.
#include <gtest/gtest.h>

#include <mutex>

#include "app/ipc/state.h"
#include "app/web_tools/web_services.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/code_assist/code_assist.h"
#include "app/providers/commands/commands.h"
#include "app/providers/providers.h"
#include "app/tools/web/hosted.h"
#include "app/tools/web/search_internal.h"
#include "tests/providers/accounts/harness.h"
#include "tests/support/limit_clock.h"

namespace qv::tools::web {
namespace {

using test::RawReply;
using test::RawRequest;

providers::ResolvedEngine engine(std::string provider, std::string model) {
  providers::ResolvedEngine e;
  e.label = provider;
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.dialect = providers::kDialectOpenAi;
  return e;
}

struct Joined {
  test::AccountsHarness h;
  ipc::StateRegistry registry;
  WebServices services;
  std::mutex mu;
  std::vector<RawRequest> seen;

  explicit Joined(std::string reply) {
    h.accounts->config.kimi_api = h.peer.base() + "/coding/v1";
    auto kept = std::make_shared<providers::commands::ProvidersCommandsState>();
    kept->accounts = h.accounts;
    EXPECT_TRUE(registry.manage(kept));
    services = *web_tools::make_web_services(settings::Credentials(h.store), &registry);
    services.client.proxy = platform::SystemProxy{};
    h.peer.api = [this, reply](const RawRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      return RawReply::text(200, reply, {{"content-type", "application/json"}});
    };
  }

  void store(std::string_view provider, std::uint64_t expires) {
    providers::accounts::Grant g{"stored-access", "stored-refresh", expires, std::nullopt, std::string("proj-9")};
    ASSERT_TRUE(providers::accounts::save_account_grant(h.accounts->credentials, provider, g));
  }

  Hosted<HostedAnswer> search(const providers::ResolvedEngine& e) {
    const HostedWebKind kind = hosted_web_kind(e);
    if (kind == HostedWebKind::kimi_search)
      return test::run(h.rt, own_hosted_search(services, e, kind, "prompt", "", "rust async", 3));
    return test::run(h.rt, hosted_search(services, e, kind, "prompt", ""));
  }

  std::vector<RawRequest> api_requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(HostedWebAccounts, EachSignInSearchesThroughItsAccount) {
  const std::string responses =
      "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"web_search_call\",\"action\":{\"sources\":"
      "[{\"url\":\"https://tokio.rs/\",\"title\":\"Tokio\"}]}},{\"type\":\"message\",\"content\":[{\"text\":\"Tokio is a "
      "runtime.\",\"annotations\":[]}]}]}}\n";
  const std::string kimi = R"({"search_results":[{"url":"https://tokio.rs/","title":"Tokio","snippet":"A runtime."}]})";
  const std::string grounded =
      "data: {\"response\":{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Tokio is a runtime.\"}]},"
      "\"groundingMetadata\":{\"groundingChunks\":[{\"web\":{\"uri\":\"https://tokio.rs/\",\"title\":\"Tokio\"}}]}}]}}\n";
  struct Case {
    std::string provider;
    std::string model;
    std::string reply;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // sent besides the bearer
    std::vector<std::string> body_has;
  };
  const std::vector<Case> cases = {
      {"openai-codex", "gpt-5.5", responses, "/v1/responses", {}, {R"("tools":[{"type":"web_search"}])"}},
      {"xai-oauth", "grok-4", responses, "/responses", {}, {R"("model":"grok-4")"}},
      {"kimi-code", "kimi-k2", kimi, "/coding/v1/search",
       {{"x-msh-platform", "kimi_cli"}, {"x-msh-device-id", "1b4e28ba2fa111d2883f0016d3cca427"}},
       {R"({"text_query":"rust async","limit":3,"enable_page_crawling":false,"timeout_seconds":30})"}},
      {"google-gemini-cli", "gemini-3.1-pro-preview", grounded, "/v1internal:streamGenerateContent?alt=sse",
       {{"user-agent", std::string(providers::code_assist::code_assist_user_agent("google-gemini-cli"))}},
       {R"("project":"proj-9")", R"("tools":[{"googleSearch":{}}])", R"("text":"prompt")"}},
  };
  for (const auto& c : cases) {
    Joined j(c.reply);
    j.store(c.provider, j.h.clock.load() + 3600);
    auto answer = j.search(engine(c.provider, c.model));
    ASSERT_TRUE(answer) << c.provider << ": " << answer.error().message;
    ASSERT_EQ(answer->sources.size(), 1u) << c.provider;
    EXPECT_EQ(answer->sources[0].url, "https://tokio.rs/") << c.provider;
    auto seen = j.api_requests();
    ASSERT_EQ(seen.size(), 1u) << c.provider;
    EXPECT_EQ(seen[0].target, c.path) << c.provider;
    EXPECT_EQ(seen[0].header("authorization"), "Bearer stored-access") << c.provider;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value) << c.provider << " " << name;
    for (const auto& part : c.body_has) EXPECT_NE(seen[0].body.find(part), std::string::npos) << c.provider << ": " << seen[0].body;
  }
}

TEST(HostedWebAccounts, AnExpiringGrantIsRefreshedFirst) {
  const std::string kimi = R"({"search_results":[{"url":"https://tokio.rs/","title":"Tokio","snippet":""}]})";
  Joined j(kimi);
  j.store("kimi-code", j.h.clock.load() + 30);
  auto answer = j.search(engine("kimi-code", "kimi-k2"));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(j.h.peer.token_forms().size(), 1u);
  EXPECT_EQ(test::form_value(j.h.peer.token_forms()[0], "grant_type"), "refresh_token");
  auto seen = j.api_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer refreshed-access");
  auto saved = providers::accounts::load_oauth_grant(j.h.accounts->credentials, "kimi-code");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access, "refreshed-access");
}

TEST(HostedWebAccounts, WithoutASignInTheSearchSaysSo) {
  struct Case {
    std::string provider;
    std::string model;
  };
  for (const Case& c : std::vector<Case>{{"openai-codex", "gpt-5.5"}, {"kimi-code", "kimi-k2"}, {"google-antigravity", "g"}}) {
    Joined j("{}");
    auto answer = j.search(engine(c.provider, c.model));
    ASSERT_FALSE(answer) << c.provider;
    EXPECT_EQ(answer.error().message, "Sign in to " + c.provider + " in Settings first.") << c.provider;
    EXPECT_EQ(answer.error().penalty, 0) << c.provider;
    EXPECT_TRUE(j.api_requests().empty()) << c.provider;
  }
}

TEST(HostedWebAccounts, AKimiSearchThatNeverAnswersIsStoppedAfterNinetySeconds) {
  Joined j("{}");
  j.h.peer.api = [&j](const RawRequest& r) {
    std::lock_guard lock(j.mu);
    j.seen.push_back(r);
    return RawReply().stall();
  };
  j.store("kimi-code", j.h.clock.load() + 3600);
  test::LimitClock clock([&j] { return !j.api_requests().empty(); });
  j.services.client.test.clock = &clock.time;
  auto answer = j.search(engine("kimi-code", "kimi-k2"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The request to 127.0.0.1 took longer than 90 seconds and was stopped.");
  EXPECT_EQ(answer.error().penalty, 0);
  ASSERT_EQ(j.api_requests().size(), 1u);
  EXPECT_EQ(j.api_requests()[0].target, "/coding/v1/search");
  EXPECT_TRUE(j.h.peer.server().wait_for_peer_closes(1, std::chrono::seconds(20))) << "the stalled request was dropped";
  EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(90)});
}

// Code Assist's hosted search and read go as the account's own Code Assist requests do: the
// 90-second client, its sentence alone when no answer comes.
struct CodeAssistRoad {
  std::string name;
  std::string provider;
  bool fetch = false;
};
const std::vector<CodeAssistRoad> kCodeAssistRoads = {
    {"Gemini CLI's search", "google-gemini-cli", false},
    {"Antigravity's search", "google-antigravity", false},
    {"Gemini CLI's read", "google-gemini-cli", true},
};

Result<void, HostedFailure> code_assist_outcome(Joined& j, const CodeAssistRoad& road) {
  const auto e = engine(road.provider, "gemini-3.1-pro-preview");
  if (road.fetch) {
    auto page = test::run(j.h.rt, hosted_fetch(j.services, e, HostedWebKind::code_assist, "prompt", "",
                                               "https://tokio.rs/"));
    if (!page) return std::move(page).error();
    return {};
  }
  auto answer = j.search(e);
  if (!answer) return std::move(answer).error();
  return {};
}

TEST(HostedWebAccounts, ACodeAssistRequestThatNeverAnswersIsStoppedAfterNinetySeconds) {
  for (const auto& road : kCodeAssistRoads) {
    Joined j("{}");
    j.h.peer.api = [&j](const RawRequest& r) {
      std::lock_guard lock(j.mu);
      j.seen.push_back(r);
      return RawReply().stall();
    };
    j.store(road.provider, j.h.clock.load() + 3600);
    test::LimitClock clock([&j] { return !j.api_requests().empty(); });
    j.services.client.test.clock = &clock.time;
    auto outcome = code_assist_outcome(j, road);
    ASSERT_FALSE(outcome) << road.name;
    EXPECT_EQ(outcome.error().message, "The request to 127.0.0.1 took longer than 90 seconds and was stopped.")
        << road.name;
    EXPECT_EQ(outcome.error().penalty, 0) << road.name;
    ASSERT_EQ(j.api_requests().size(), 1u) << road.name;
    EXPECT_EQ(j.api_requests()[0].target, "/v1internal:streamGenerateContent?alt=sse") << road.name;
    EXPECT_TRUE(j.h.peer.server().wait_for_peer_closes(1, std::chrono::seconds(20))) << road.name;
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(90)}) << road.name;
  }
}

// The same address asked directly, with no proxy.
Task<http::HttpResult> plain_post(std::string url) {
  http::HttpClientOptions options;
  options.proxy = platform::SystemProxy{};
  http::HttpClient client(co_await asio::this_coro::executor, std::move(options));
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  http::HttpResult result = co_await client.send(std::move(request));
  co_return result;
}

// Kimi Code's search that reaches nobody fails with the client's own sentence, as a request to
// that address does, where the other hosted searches say first that the provider was not reached.
TEST(HostedWebAccounts, AKimiSearchThatReachesNobodyFailsWithTheClientsSentence) {
  Joined j("{}");
  std::string closed;
  {
    test::RawHttpServer gone([](const RawRequest&) { return RawReply::text(200, "{}"); });
    closed = gone.url("/coding/v1");
  }
  j.h.accounts->config.kimi_api = closed;
  j.store("kimi-code", j.h.clock.load() + 3600);
  auto answer = j.search(engine("kimi-code", "kimi-k2"));
  ASSERT_FALSE(answer);
  auto reached = test::run(j.h.rt, plain_post(closed + "/search"));
  ASSERT_FALSE(reached);
  EXPECT_EQ(answer.error().message, reached.error().message);
  EXPECT_EQ(answer.error().penalty, 0);
}

TEST(HostedWebAccounts, ACodeAssistRequestThatReachesNobodyFailsWithTheClientsSentence) {
  for (const auto& road : kCodeAssistRoads) {
    Joined j("{}");
    std::string closed;
    {
      test::RawHttpServer gone([](const RawRequest&) { return RawReply::text(200, "{}"); });
      closed = gone.url("");
    }
    j.h.accounts->config.code_assist_production = j.h.accounts->config.code_assist_daily = closed;
    j.store(road.provider, j.h.clock.load() + 3600);
    auto outcome = code_assist_outcome(j, road);
    ASSERT_FALSE(outcome) << road.name;
    auto reached = test::run(j.h.rt, plain_post(closed + "/v1internal:streamGenerateContent?alt=sse"));
    ASSERT_FALSE(reached) << road.name;
    EXPECT_EQ(outcome.error().message, reached.error().message) << road.name;
    EXPECT_EQ(outcome.error().penalty, 0) << road.name;
  }
}

}  // namespace
}  // namespace qv::tools::web
