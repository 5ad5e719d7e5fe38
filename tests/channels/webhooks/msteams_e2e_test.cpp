// A Teams bot through the real quonvelli binary, in a private network where Microsoft
// sign-in, the Bot Framework's metadata and keys and the connector service answer under their
// own host names: saved from Settings (the save signs in), an activity from Teams with a
// Bot Framework token is answered in its conversation, a token signed by another key is
// refused, and a body nested 200,000 deep is refused without ending the program: unread
// without a token, as bad JSON with one.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/channels/webhooks/signing_key.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using channels::test_support::SigningKey;

constexpr std::string_view kAppId = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kTunnel = "https://bot-tunnel.example";
constexpr std::string_view kService = "https://smba.trafficmanager.net/emea/";

struct BotFramework {
  explicit BotFramework(test::TestCa& ca)
      : server(test::serve_hosts(ca, {"login.microsoftonline.com", "login.botframework.com", "smba.trafficmanager.net"},
                                 [this](const test::RawRequest& r) { return handle(r); })
                   .server) {}
  test::RawReply handle(const test::RawRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/v1/.well-known/openidconfiguration")
      return test::RawReply::text(200, R"({"issuer":"https://api.botframework.com","jwks_uri":"https://login.botframework.com/v1/.well-known/keys"})");
    if (r.target == "/v1/.well-known/keys") {
      Json k1 = key.jwk("k1");
      k1["endorsements"] = Json::array({"msteams"});
      return test::RawReply::text(200, Json{{"keys", Json::array({k1})}}.dump());
    }
    if (r.target.ends_with("/oauth2/v2.0/token")) {
      sign_ins.push_back(r);
      return test::RawReply::text(200, R"({"token_type":"Bearer","expires_in":3600,"access_token":"bf-token"})");
    }
    replies.push_back(r);
    return test::RawReply::text(201, R"({"id":"out-1"})");
  }
  std::vector<test::RawRequest> seen(std::vector<test::RawRequest> BotFramework::* which) {
    std::lock_guard lock(mu);
    return this->*which;
  }

  SigningKey key;
  std::mutex mu;
  std::vector<test::RawRequest> sign_ins, replies;  // guarded by mu
  std::unique_ptr<test::RawHttpServer> server;
};

Json activity(std::string id, std::string text) {
  return {{"type", "message"},
          {"id", id},
          {"channelId", "msteams"},
          {"serviceUrl", std::string(kService)},
          {"timestamp", test::rfc3339_now()},
          {"from", {{"id", "29:ana"}, {"aadObjectId", "aad-ana"}, {"name", "Ana"}}},
          {"recipient", {{"id", "28:bot"}}},
          {"conversation", {{"id", "a:1;messageid=2"}, {"conversationType", "personal"}}},
          {"text", text}};
}

std::string token(const SigningKey& key) {
  const Json claims = {{"iss", "https://api.botframework.com"}, {"aud", std::string(kAppId)},
                       {"exp", std::time(nullptr) + 600}, {"serviceurl", "https://smba.trafficmanager.net/emea"}};
  return key.token(Json{{"alg", "RS256"}, {"kid", "k1"}}, claims);
}

class TeamsEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(TeamsEndToEnd, ASavedBotAnswersTokenedActivitiesAndOutlivesADeepUnsignedBody) {
  BotFramework bot(ca);
  start_at({"login.microsoftonline.com", "login.botframework.com", "smba.trafficmanager.net"}, bot.server->port());

  const Json draft = {{"provider", "msteams"},
                      {"name", "Team bot"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"app_id", std::string(kAppId)}, {"public_url", std::string(kTunnel)}}},
                      {"secrets", {{"app_password", "bf secret&1"}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  const auto sign_ins = bot.seen(&BotFramework::sign_ins);
  ASSERT_FALSE(sign_ins.empty()) << "the save signs in at Microsoft";
  EXPECT_EQ(sign_ins[0].target, "/botframework.com/oauth2/v2.0/token");
  EXPECT_EQ(sign_ins[0].body, "grant_type=client_credentials&client_id=" + std::string(kAppId) +
                                  "&client_secret=bf%20secret%261&scope=https%3A%2F%2Fapi.botframework.com%2F.default");
  const std::string shown = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_TRUE(shown.starts_with(std::string(kTunnel) + "/hooks/" + id + "/")) << shown;
  const std::string hook = shown.substr(kTunnel.size());
  test::allow_owner(home, id, "aad-ana");

  // Anyone who knows the address may post: a body nested far past any limit, without a
  // token, is refused before it is read; with the Bot Framework's token it is read under the
  // depth limit.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const auto refused = test::call_hook(ingress(), "POST", hook, deep);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized");
  const auto unread = test::call_hook(ingress(), "POST", hook, deep, {{"Authorization", "Bearer " + token(bot.key)}});
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body, "Bad JSON");
  ASSERT_TRUE(alive()) << "the program ended on a deep body";

  // Signed, but by a key the Bot Framework never published.
  SigningKey stranger;
  EXPECT_EQ(test::call_hook(ingress(), "POST", hook, activity("act-0", "Forged hello").dump(),
                            {{"Authorization", "Bearer " + token(stranger)}})
                .status,
            401);
  EXPECT_EQ(test::call_hook(ingress(), "POST", hook, activity("act-0", "Forged hello").dump()).status, 401);

  EXPECT_EQ(test::call_hook(ingress(), "POST", hook, activity("act-1", "Hello <at>Quon</at>").dump(),
                            {{"Authorization", "Bearer " + token(bot.key)}})
                .status,
            200);
  ASSERT_TRUE(test::eventually([&] { return !bot.seen(&BotFramework::replies).empty(); }, 60s)) << net->log();
  const auto reply = bot.seen(&BotFramework::replies).at(0);
  EXPECT_EQ(reply.method, "POST");
  EXPECT_EQ(reply.header("host"), "smba.trafficmanager.net");
  EXPECT_EQ(reply.target, "/emea/v3/conversations/a%3A1%3Bmessageid%3D2/activities");
  EXPECT_EQ(reply.header("authorization"), "Bearer bf-token");
  EXPECT_EQ(reply.body, R"({"type":"message","text":"Hello from Quon.","textFormat":"markdown"})");
  const auto prompts = model_prompts();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Hello") != std::string::npos; }));
  EXPECT_TRUE(std::none_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Forged") != std::string::npos; }));
  EXPECT_EQ(bot.seen(&BotFramework::replies).size(), 1u);
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
