// Sign-in accounts in the real program: the settings window signs in to GitHub Copilot by
// device code against the loopback sign-in peer, watches the status, and the island's chat
// turn then reaches the account's API with the stored token; a Cursor sign-in started in the
// browser completes once Cursor's poll endpoint answers, and the picker then lists Cursor's
// catalogue with its effort choices.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/companions/companions.h"
#include "app/cursor/connect.h"
#include "app/cursor/protobuf.h"
#include "app/platform/credentials.h"
#include "app/core/base64.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/base64url.h"
#include "app/settings/credentials.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/seeded_home.h"
#include "tests/support/running_program.h"
#include "tests/support/sign_in_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(AccountsEndToEnd, DeviceSignInThenAChatTurnOnTheAccount) {
  test::SignInPeer peer;
  peer.device_polls = {{400, Json{{"error", "authorization_pending"}}}};
  std::atomic<int> chats{0};
  std::atomic<bool> bearer_ok{true};
  // The account route takes the body as JSON: every message of the turn is in it.
  std::atomic<bool> asked{false};
  peer.api = [&](const test::RawRequest& r) {
    if (r.target == "/chat/completions") {
      ++chats;
      const Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("messages") && body["messages"].is_array())
        for (const auto& m : body["messages"])
          if (m.is_object() && m.value("role", "") == "user" && m.dump().find("Hello there") != std::string::npos)
            asked = true;
      if (r.header("authorization") != "Bearer device-access" || r.header("copilot-integration-id") != "copilot-chat")
        bearer_ok = false;
      return test::RawReply::text(
          200, R"({"choices":[{"message":{"role":"assistant","content":"Hello from Copilot."},"finish_reason":"stop"}]})",
          {{"content-type", "application/json"}});
    }
    return test::RawReply::text(404, "{}");
  };
  test::ProgramHome home;
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "anthropic", .provider = "github-copilot", .model = "gpt-5"}));
  const Json config = {{"github_login", peer.base()}, {"copilot_api", peer.base()}, {"github_client_id", "gh-e2e"}};
  test::RunningProgram program(home, {"QUONVELLI_ACCOUNTS_CONFIG=" + config.dump()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  const Json refused = island->call("oauth_status", {{"provider", "github-copilot"}});
  EXPECT_EQ(refused["error"], "Only Settings can inspect provider login.") << refused.dump();

  const Json started = settings->call("oauth_login", {{"provider", "github-copilot"}}, 20s);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"], Json::parse(R"({"url":"https://example.invalid/device","code":"WXYZ-1234"})"));
  const Json again = settings->call("oauth_login", {{"provider", "github-copilot"}});
  EXPECT_EQ(again["error"], "This login is already in progress.") << again.dump();

  Json status;
  EXPECT_TRUE(test::eventually(
      [&] {
        status = settings->call("oauth_status", {{"provider", "github-copilot"}});
        return status.contains("ok") && status["ok"]["pending"] == false;
      },
      30s))
      << status.dump();
  EXPECT_EQ(status["ok"], Json::parse(R"({"connected":true,"pending":false,"error":null})"));
  auto device_form = test::parse_form(peer.server().requests().front().body);
  EXPECT_EQ(test::form_value(device_form, "client_id"), "gh-e2e");
  EXPECT_EQ(test::form_value(device_form, "scope"), "read:user");

  const Json answer = island->call("chat_send", test::quon_chat_send_args("Hello there"), 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Hello from Copilot.");
  EXPECT_GE(chats.load(), 1);
  EXPECT_TRUE(bearer_ok.load());
  EXPECT_TRUE(asked.load());

  const Json unknown = settings->call("oauth_status", {{"provider", "openai"}});
  EXPECT_EQ(unknown["error"], "Unknown OAuth provider.") << unknown.dump();
}


// A transcript translated on a Copilot Claude model goes out as Anthropic messages with the
// translation's own output budget.
TEST(AccountsEndToEnd, ATranslationOnACopilotClaudeModelKeepsItsBudget) {
  test::SignInPeer peer;
  std::mutex mu;
  std::vector<Json> messages_bodies;
  peer.api = [&](const test::RawRequest& r) {
    if (r.target == "/v1/messages") {
      std::lock_guard lock(mu);
      messages_bodies.push_back(Json::parse(r.body, nullptr, false));
      return test::RawReply::text(
          200, R"({"type":"message","role":"assistant","content":[{"type":"text","text":"Good morning"}],"stop_reason":"end_turn"})",
          {{"content-type", "application/json"}});
    }
    return test::RawReply::text(404, "{}");
  };
  test::ProgramHome home;
  ASSERT_TRUE(test::seed_chat_provider(home, "github-copilot", "claude-sonnet-4.5"));
  const Json config = {{"github_login", peer.base()}, {"copilot_api", peer.base()}, {"github_client_id", "gh-e2e"}};
  test::RunningProgram program(home, {"QUONVELLI_ACCOUNTS_CONFIG=" + config.dump()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(settings && transcript);
  ASSERT_TRUE(settings->call("oauth_login", {{"provider", "github-copilot"}}, 20s).contains("ok"));
  ASSERT_TRUE(test::eventually(
      [&] { return settings->call("oauth_status", {{"provider", "github-copilot"}})["ok"].value("connected", false); },
      30s));

  const Json segments = Json::array({{{"id", "1"}, {"text", "Bom dia"}}});
  const Json done = transcript->call("translate_segments", {{"targetLanguage", "English"}, {"segments", segments}}, 30s);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"], Json::parse(R"([{"id":"1","text":"Good morning"}])"));
  std::lock_guard lock(mu);
  ASSERT_EQ(messages_bodies.size(), 1u);
  EXPECT_EQ(messages_bodies[0]["model"], "claude-sonnet-4.5");
  EXPECT_EQ(messages_bodies[0]["max_tokens"], 8192) << messages_bodies[0].dump();
}

// A signed-in ChatGPT account's picker lists the models the account may choose, read from
// OpenAI's model list with the account's token, free ones first.
TEST(AccountsEndToEnd, TheCodexPickerListsTheAccountsModels) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  settings::Credentials credentials(platform::open_credential_store());
  providers::accounts::Grant grant;
  grant.access = "codex-e2e-access";
  grant.refresh = "codex-e2e-refresh";
  grant.expires_at = providers::accounts::kNeverExpires;
  ASSERT_TRUE(providers::accounts::save_account_grant(credentials, "openai-codex", grant));

  test::SignInPeer peer;
  peer.api = [](const test::RawRequest& r) {
    if (r.method != "GET" || r.target != "/v1/models") return test::RawReply::text(404, "{}");
    return test::RawReply::text(
        200,
        R"({"models":[{"slug":"gpt-5.5-codex","display_name":"GPT-5.5 Codex","visibility":"list"},)"
        R"({"slug":"codex-internal","display_name":"Internal","visibility":"hide"},)"
        R"json({"slug":"codex-mini-free","display_name":"Codex Mini (free)","visibility":"list"}]})json",
        {{"content-type", "application/json"}});
  };
  test::ProgramHome home;
  const Json config = {{"openai_api", peer.base() + "/v1"}};
  test::RunningProgram program(
      home, {"QUONVELLI_ACCOUNTS_CONFIG=" + config.dump(), std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const Json models = settings->call("chat_models", {{"id", "openai-codex"}}, 30s);
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  EXPECT_EQ(models["ok"], Json::parse(R"json([["codex-mini-free","Codex Mini (free)",null],["gpt-5.5-codex","GPT-5.5 Codex",null]])json"));
  const auto sent = peer.server().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer codex-e2e-access");
  EXPECT_EQ(program.stop(), 0);
  settings::delete_chunked_credential(credentials, "oauth-openai-codex");
}

// Cursor's catalogue answers: two usable models, one of them in two effort variants.
std::string cursor_usable_answer() {
  std::string out;
  for (const char* id : {"gpt", "solo"}) {
    std::string m;
    cursor::pb_write_bytes(m, 1, id);
    cursor::pb_write_bytes(out, 1, m);
  }
  return out;
}
std::string cursor_available_answer() {
  std::string gpt;
  cursor::pb_write_bytes(gpt, 1, "gpt");
  cursor::pb_write_bytes(gpt, 17, "GPT");
  for (const char* effort : {"low", "high"}) {
    std::string param, variant;
    cursor::pb_write_bytes(param, 1, "effort");
    cursor::pb_write_bytes(param, 2, effort);
    cursor::pb_write_bytes(variant, 1, param);
    cursor::pb_write_bytes(variant, 8, std::string("GPT ") + effort);
    cursor::pb_write_bytes(variant, 11, std::string("gpt-") + effort);
    cursor::pb_write_bytes(gpt, 30, variant);
  }
  std::string solo;
  cursor::pb_write_bytes(solo, 1, "solo");
  cursor::pb_write_bytes(solo, 17, "Solo");
  std::string out;
  cursor::pb_write_bytes(out, 2, gpt);
  cursor::pb_write_bytes(out, 2, solo);
  return out;
}

TEST(AccountsEndToEnd, CursorBrowserSignInCompletesWhenThePollAnswers) {
  const std::string access = test::b64url(R"({"alg":"none"})") + "." + test::b64url(R"({"exp":4102444800})") + ".sig";
  std::atomic<int> polls{0};
  test::RawHttpServer cursor([&](const test::RawRequest& r) {
    const auto proto = [](std::string body) {
      return test::RawReply::text(200, std::move(body), {{"content-type", "application/proto"}});
    };
    if (r.target == cursor::kGetUsableModelsPath) return proto(cursor_usable_answer());
    if (r.target == cursor::kAvailableModelsPath) return proto(cursor_available_answer());
    if (!r.target.starts_with("/auth/poll?")) return test::RawReply::text(404, "{}");
    if (++polls == 1) return test::RawReply::text(404, "{}");
    return test::RawReply::text(200, Json{{"accessToken", access}, {"refreshToken", "cursor-refresh-secret"}}.dump(),
                                {{"content-type", "application/json"}});
  });
  test::ProgramHome home;
  const Json config = {{"cursor_api", "http://127.0.0.1:" + std::to_string(cursor.port())},
                       {"cursor_login", "https://login.example.invalid/loginDeepControl"}};
  test::RunningProgram program(home, {"QUONVELLI_ACCOUNTS_CONFIG=" + config.dump()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  const Json started = settings->call("oauth_login", {{"provider", "cursor"}}, 20s);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_TRUE(started["ok"]["url"].get<std::string>().starts_with(
      "https://login.example.invalid/loginDeepControl?challenge="))
      << started.dump();
  EXPECT_EQ(started["ok"]["code"], nullptr);

  Json status;
  EXPECT_TRUE(test::eventually(
      [&] {
        status = settings->call("oauth_status", {{"provider", "cursor"}});
        return status.contains("ok") && status["ok"]["pending"] == false;
      },
      30s))
      << status.dump();
  EXPECT_EQ(status["ok"], Json::parse(R"({"connected":true,"pending":false,"error":null})"));
  EXPECT_EQ(polls.load(), 2);

  // Neither the verifier the polls carried nor a token reaches the log.
  const std::string target = cursor.requests().back().target;
  const std::string verifier = target.substr(target.find("&verifier=") + 10);
  ASSERT_FALSE(verifier.empty());
  // 96 random bytes in base64url, whose digest the login address carried.
  EXPECT_EQ(verifier.size(), 128u) << verifier;
  EXPECT_NE(started["ok"]["url"].get<std::string>().find("challenge=" + base64url_encode(
                                                               providers::sha256_bytes(verifier)) + "&"),
            std::string::npos)
      << started.dump();
  std::ifstream log_file(home.log());
  std::stringstream log;
  log << log_file.rdbuf();
  for (const std::string& secret : {verifier, access, std::string("cursor-refresh-secret")})
    EXPECT_EQ(log.str().find(secret), std::string::npos);

  // The picker lists the signed-in account's catalogue, read with its token.
  const Json models = settings->call("chat_models", {{"id", "cursor"}}, 30s);
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  EXPECT_EQ(models["ok"], Json::parse(R"([["gpt-low","GPT",{"mode":"effort","efforts":["low","high"],"default":"low"}],)"
                                      R"(["solo","Solo",null]])"));
  std::vector<std::string> catalogue_calls;
  for (const auto& r : cursor.requests())
    if (!r.target.starts_with("/auth/poll")) {
      catalogue_calls.push_back(r.target);
      EXPECT_EQ(r.header("authorization"), "Bearer " + access);
    }
  std::sort(catalogue_calls.begin(), catalogue_calls.end());
  EXPECT_EQ(catalogue_calls, (std::vector<std::string>{std::string(cursor::kGetUsableModelsPath),
                                                        std::string(cursor::kAvailableModelsPath)}));
}

// A build given no client ids starts no sign-in that the service could only refuse: the
// command says so before any request (xAI's reads a discovery document first), and the
// status keeps the sentence. One row per sign-in that takes a client id from the build.
TEST(AccountsEndToEnd, ASignInWithoutABuiltInClientIdSaysTheBuildHasNone) {
  test::SignInPeer peer;
  test::ProgramHome home;
  const Json config = {{"gemini_cli_client_id", ""}, {"antigravity_client_id", ""}, {"github_client_id", ""},
                       {"openai_client_id", ""},     {"xai_client_id", ""},         {"muse_client_id", ""},
                       {"kimi_client_id", ""},       {"gemini_cli_port", 0},        {"antigravity_port", 0},
                       {"openai_port", 0},           {"google_authorize", peer.base()}, {"google_token", peer.base()},
                       {"github_login", peer.base()}, {"openai_auth", peer.base()}, {"xai_auth", peer.base()},
                       {"meta_oidc", peer.base()},   {"kimi_auth", peer.base()}};
  test::RunningProgram program(home, {"QUONVELLI_ACCOUNTS_CONFIG=" + config.dump()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  for (const auto& [provider, name] : {std::pair{"google-gemini-cli", "Gemini CLI"},
                                       std::pair{"google-antigravity", "Google Antigravity"},
                                       std::pair{"openai-codex", "OpenAI Codex"},
                                       std::pair{"github-copilot", "GitHub Copilot"},
                                       std::pair{"xai-oauth", "xAI (SuperGrok)"},
                                       std::pair{"muse-code", "Muse Code"},
                                       std::pair{"kimi-code", "Kimi Code"}}) {
    SCOPED_TRACE(provider);
    const std::string sentence = fmt::format("This build of Quonvelli has no client id for the {} sign-in.", name);
    const Json started = settings->call("oauth_login", {{"provider", provider}}, 20s);
    EXPECT_EQ(started["error"], sentence) << started.dump();
    const Json status = settings->call("oauth_status", {{"provider", provider}});
    EXPECT_EQ(status["ok"], Json({{"connected", false}, {"pending", false}, {"error", sentence}})) << status.dump();
    EXPECT_EQ(peer.server().requests().size(), 0u);
  }
}

}  // namespace
}  // namespace qv
