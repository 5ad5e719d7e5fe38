// The account request path against a loopback peer: each provider's route, URL, headers and
// body, the token refresh of an expiring grant, and the failures the routes report.
#include <gtest/gtest.h>

#include "app/providers/accounts/accounts.h"
#include "app/providers/models.h"
#include "tests/providers/accounts/harness.h"

namespace qv::providers::accounts {
namespace {

using test::AccountsHarness;
using test::RawReply;
using test::RawRequest;

std::vector<std::string> header_names(const RawRequest& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) {
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void store_grant(const settings::Credentials& credentials, std::string_view provider, std::uint64_t expires, std::optional<std::string> project = std::nullopt) {
  Grant g{"stored-access", "stored-refresh", expires, std::nullopt, std::move(project)};
  ASSERT_TRUE(save_account_grant(credentials, provider, g).ok());
}

const std::string kChatReply = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";

TEST(AccountRequestPath, EachProviderTakesItsRoute) {
  struct Case {
    std::string provider;
    std::string model;
    std::string path;
    std::string reply;
    std::string content;                  // of the reply's message
    std::vector<std::string> present;     // header names sent
    std::vector<std::string> absent;
  };
  const std::string responses_stream =
      "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"message\",\"content\":[{\"text\":\"ok\"}]}}\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n";
  const std::string code_assist_stream = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]}}]}\n";
  const std::vector<Case> cases = {
      {"github-copilot", "gpt-5", "/chat/completions", kChatReply, "ok",
       {"copilot-integration-id", "x-initiator", "editor-version"}, {"x-msh-device-id", "anthropic-version"}},
      {"github-copilot", "claude", "/chat/completions", kChatReply, "ok", {"copilot-harness-id"}, {"anthropic-version"}},
      {"github-copilot", "claude-sonnet-4", "/v1/messages",
       R"({"content":[{"type":"text","text":"o"},{"type":"text","text":"k"},{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]})",
       "ok", {"anthropic-version", "anthropic-dangerous-direct-browser-access", "x-github-api-version"}, {}},
      {"kimi-code", "kimi-k2", "/chat/completions", kChatReply, "ok", {"x-msh-platform", "x-msh-device-id"},
       {"copilot-integration-id"}},
      {"openai-codex", "gpt-5", "/v1/responses", responses_stream, "ok", {}, {}},
      {"xai-oauth", "grok", "/responses", responses_stream, "ok", {}, {}},
      {"muse-code", "muse", "/responses", responses_stream, "ok", {}, {}},
      {"google-gemini-cli", "gemini", "/v1internal:streamGenerateContent", code_assist_stream, "ok", {"user-agent"}, {}},
      {"google-antigravity", "gemini", "/v1internal:streamGenerateContent", code_assist_stream, "ok", {"user-agent"}, {}},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    std::mutex mu;
    std::vector<RawRequest> seen;
    h.peer.api = [&](const RawRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      return RawReply::text(200, c.reply, {{"content-type", "application/json"}});
    };
    store_grant(h.accounts->credentials, c.provider, h.clock.load() + 3600, std::string("proj-9"));
    OrderedJson body = parse_ordered_json_or_discarded(
        R"({"model":")" + c.model + R"(","messages":[{"role":"user","content":"hi","quonvelli_kind":"x"}]})");
    auto reply = test::run(h.rt, send_account_provider_request(h.accounts, c.provider, body));
    ASSERT_TRUE(reply.ok()) << c.provider << " " << c.model << ": " << reply.error().message;
    EXPECT_EQ(reply->at(OrderedJson::json_pointer("/choices/0/message/content")), c.content) << c.provider;
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u) << c.provider;
    const RawRequest& r = seen[0];
    EXPECT_TRUE(r.target.starts_with(c.path)) << c.provider << " " << c.model << " went to " << r.target;
    EXPECT_EQ(r.header("authorization"), "Bearer stored-access") << c.provider;
    EXPECT_EQ(r.body.find("quonvelli_"), std::string::npos) << c.provider << ": " << r.body;
    auto names = header_names(r);
    for (const auto& n : c.present) { EXPECT_TRUE(has(names, n)) << c.provider << " " << c.model << " lacks " << n; }
    for (const auto& n : c.absent) { EXPECT_FALSE(has(names, n)) << c.provider << " " << c.model << " sent " << n; }
    if (c.provider == "kimi-code") { EXPECT_EQ(r.header("x-msh-device-id"), "1b4e28ba2fa111d2883f0016d3cca427"); }
    if (c.path == "/v1/messages") {
      Json sent = Json::parse(r.body);
      EXPECT_EQ(sent["max_tokens"], 4096);
      EXPECT_EQ(sent["system"], "");
      const Json whole = Json::parse(dump_json(*reply));
      EXPECT_EQ(whole["choices"][0]["message"]["tool_calls"][0], Json::parse(R"({"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}})"));
    }
    if (c.provider == "google-antigravity") {
      EXPECT_EQ(r.header("user-agent"), "antigravity/hub/2.8.0 (aidev_client; os_type=win32; arch=x64)");
    }
    if (c.provider == "google-gemini-cli") { EXPECT_EQ(Json::parse(r.body)["project"], "proj-9"); }
  }
}

TEST(AccountRequestPath, CopilotHeadersGoInTheirOrder) {
  AccountsHarness h;
  h.peer.api = [](const RawRequest&) { return RawReply::text(200, kChatReply); };
  store_grant(h.accounts->credentials, "github-copilot", h.clock + 3600);
  auto body = parse_ordered_json_or_discarded(R"({"model":"gpt-5","messages":[]})");
  ASSERT_TRUE(test::run(h.rt, send_account_provider_request(h.accounts, "github-copilot", body)).ok());
  auto names = header_names(h.peer.server().requests().back());
  std::vector<std::string> ours;
  for (const auto& n : names)
    if (n == "authorization" || n == "content-type" || n == "user-agent" || n == "editor-version" ||
        n.starts_with("copilot-") || n == "openai-intent" || n.starts_with("x-"))
      ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"authorization", "content-type", "user-agent", "editor-version",
                                            "copilot-integration-id", "copilot-harness-id", "openai-intent",
                                            "x-github-api-version", "x-initiator"}));
}

TEST(AccountRequestPath, FailuresAreTheRoutesSentences) {
  struct Case {
    std::string provider;
    std::string model;
    int status;
    std::string reply;
    std::string error;
  };
  const std::string long_body(1000, 'y');
  const std::vector<Case> cases = {
      {"github-copilot", "claude-opus", 500, "{}", "GitHub Copilot 500 Internal Server Error: Request failed"},
      {"github-copilot", "claude-opus", 404, R"({"error":{"message":"no such model"}})",
       "GitHub Copilot 404 Not Found: no such model"},
      {"github-copilot", "claude-opus", 200, "not json", ""},
      {"kimi-code", "k", 429, long_body, "kimi-code 429 Too Many Requests: " + std::string(300, 'y')},
      {"kimi-code", "k", 200, "not json", "kimi-code returned invalid JSON."},
      {"github-copilot", "gpt-5", 302, "moved", "github-copilot 302 Found: moved"},
      {"openai-codex", "gpt-5", 400, R"({"error":{"message":"bad model"}})", "openai-codex 400 Bad Request: bad model"},
      {"xai-oauth", "grok", 599, "odd", "xai-oauth 599 <unknown status code>: odd"},
      {"google-antigravity", "g", 200, "{}", "Google Cloud Code Assist returned no content."},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    h.peer.api = [&](const RawRequest&) { return RawReply::text(c.status, c.reply); };
    store_grant(h.accounts->credentials, c.provider, h.clock + 3600, std::string("p"));
    auto body = parse_ordered_json_or_discarded(R"({"model":")" + c.model + R"(","messages":[]})");
    auto reply = test::run(h.rt, send_account_provider_request(h.accounts, c.provider, body));
    ASSERT_FALSE(reply.ok()) << c.provider << " " << c.status;
    if (!c.error.empty()) { EXPECT_EQ(reply.error().message, c.error) << c.provider; }
  }
}

TEST(AccountRequestPath, ChecksComeBeforeTheTokenAndTheNetwork) {
  AccountsHarness h;
  struct Case {
    std::string provider;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"openai", R"({"messages":[]})", "Unknown OAuth provider."},
      {"kimi-code", R"({"model":"   ","messages":[]})", "Choose a model for this provider."},
      {"kimi-code", R"({"model":"k","messages":[]})", "Sign in to kimi-code in Settings first."},
  };
  for (const auto& c : cases) {
    auto r = test::run(h.rt, send_account_provider_request(h.accounts, c.provider, parse_ordered_json_or_discarded(c.body)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(h.peer.server().requests().empty());
  ASSERT_TRUE(h.store->write("oauth-kimi-code", "{damaged").ok());
  auto damaged = test::run(h.rt, send_account_provider_request(h.accounts, "kimi-code",
                                                                parse_ordered_json_or_discarded(R"({"messages":[]})")));
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "The saved kimi-code login is invalid. Reconnect in Settings.");
  EXPECT_EQ(h.store->read("oauth-kimi-code")->value(), "{damaged");
}

TEST(AccountRequestPath, AnExpiringGrantIsRefreshedAndSavedFirst) {
  AccountsHarness h;
  h.peer.api = [](const RawRequest&) { return RawReply::text(200, kChatReply); };
  Grant g{"old-access", "old-refresh", h.clock + 30, std::nullopt, "proj", std::nullopt, std::nullopt, "sub"};
  ASSERT_TRUE(save_account_grant(h.accounts->credentials, "google-gemini-cli", g).ok());
  h.peer.api = [](const RawRequest&) {
    return RawReply::text(200, "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]}}]}\n");
  };
  auto body = parse_ordered_json_or_discarded(R"({"model":"g","messages":[]})");
  auto reply = test::run(h.rt, send_account_provider_request(h.accounts, "google-gemini-cli", body));
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  auto forms = h.peer.token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(test::form_value(forms[0], "grant_type"), "refresh_token");
  EXPECT_EQ(test::form_value(forms[0], "refresh_token"), "old-refresh");
  EXPECT_EQ(test::form_value(forms[0], "client_secret"), "gemini-secret");
  EXPECT_EQ(h.peer.server().requests().back().header("authorization"), "Bearer refreshed-access");
  auto saved = load_oauth_grant(h.accounts->credentials, "google-gemini-cli");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "refreshed-access");
  EXPECT_EQ(saved->refresh, "old-refresh");
  EXPECT_EQ(saved->project_id, "proj");
  EXPECT_EQ(saved->subject, "sub");
}

// An OpenAI account's picker rows: the listed models with a slug and a display name, in the
// answer's order; an answer that gives none, or fails, leaves the built-in list (none here).
TEST(AccountModelLists, AnOpenAiAccountListsItsListedModels) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::vector<std::pair<std::string, std::string>>> rows;
  };
  const std::vector<Case> cases = {
      {"listed, hidden and incomplete models", 200,
       R"({"models":[{"slug":"gpt-5.5-codex","display_name":"GPT-5.5 Codex","visibility":"list"},)"
       R"({"slug":"codex-hidden","display_name":"Hidden","visibility":"hide"},)"
       R"({"slug":"codex-nameless","visibility":"list"},{"display_name":"No slug","visibility":"list"},)"
       R"({"slug":7,"display_name":"Number","visibility":"list"},"odd",)"
       R"({"slug":"codex-mini","display_name":"Codex Mini","visibility":"list"}]})",
       std::vector<std::pair<std::string, std::string>>{{"gpt-5.5-codex", "GPT-5.5 Codex"}, {"codex-mini", "Codex Mini"}}},
      {"nothing listed", 200, R"({"models":[{"slug":"a","display_name":"A","visibility":"none"}]})", std::nullopt},
      {"no models member", 200, R"({"data":[{"id":"gpt-5"}]})", std::nullopt},
      {"refused", 401, R"({"models":[{"slug":"a","display_name":"A","visibility":"list"}]})", std::nullopt},
      {"not JSON", 200, "<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountsHarness h;
    h.peer.api = [&](const RawRequest& r) {
      if (r.method == "GET" && r.target == "/v1/models") return RawReply::text(c.status, c.body);
      return RawReply::text(404, "{}");
    };
    store_grant(h.accounts->credentials, "openai-codex", h.clock.load() + 3600);
    auto rows = test::run(h.rt, account_model_list(h.accounts, "openai-codex"));
    ASSERT_EQ(rows.has_value(), c.rows.has_value());
    const auto sent = h.peer.server().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer stored-access");
    if (!rows) continue;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : *rows) {
      got.emplace_back(e.id, e.label);
      EXPECT_FALSE(e.thinking);
    }
    EXPECT_EQ(got, *c.rows);
  }
  // Without a sign-in nothing is asked.
  AccountsHarness h;
  EXPECT_FALSE(test::run(h.rt, account_model_list(h.accounts, "openai-codex")));
  EXPECT_TRUE(h.peer.server().requests().empty());
}

}  // namespace
}  // namespace qv::providers::accounts
