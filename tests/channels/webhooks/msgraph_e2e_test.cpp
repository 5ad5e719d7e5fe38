// A Microsoft Graph webhook connection through the real quonvelli binary, in a private
// network where Microsoft sign-in and Graph answer under their own host names: saved from
// Settings (the save signs in and reads the resource), its subscription created with Graph's
// validation call answered on the way, a notification with the subscription's client state
// read from Graph and handed to the companion, and one with another client state refused.
// Graph takes no answer: the reply stays in the companion's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A made-up id that only has to be passed along: the peer's token answer is the same whatever the
// request carries.
constexpr std::string_view kClientId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr std::string_view kTunnel = "https://graph-tunnel.example";
// The item's address as a notification names it, with the keys in quotes and brackets. handle()
// looks for its "/messages('1712')" part to serve the message, so the two must change together.
constexpr std::string_view kItem = "chats('19:abc@thread.v2')/messages('1712')";

struct Graph {
  explicit Graph(test::TestCa& ca)
      : server(test::serve_hosts(ca, {"login.microsoftonline.com", "graph.microsoft.com"},
                                 [this](const test::RawRequest& r) { return handle(r); })
                   .server) {}
  test::RawReply handle(const test::RawRequest& r) {
    // Token requests are answered before the lock and are not recorded, so calls holds Graph
    // requests only and calls[0] is the first of them.
    if (r.target.ends_with("/oauth2/v2.0/token"))
      return test::RawReply::text(200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"graph-token"})");
    std::unique_lock lock(mu);
    calls.push_back(r);
    if (r.method == "POST" && r.target == "/v1.0/subscriptions") {
      subscription = parse_json_or_discarded(r.body);
      const std::string hook = subscription.value("notificationUrl", "").substr(kTunnel.size());
      // The hook call goes out to the program and back. Holding mu meanwhile would make seen() and
      // every other Graph request wait for that round trip.
      lock.unlock();
      // Graph proves the notification address before it answers the creation.
      auto proof = test::call_hook(ingress_port, "POST", hook + "?validationToken=Validation%3A%20Testing", "");
      lock.lock();
      validation = proof;
      return test::RawReply::text(201, R"({"id":"sub-1","resource":"chats/19:abc@thread.v2/messages"})");
    }
    // Matches the message by its key alone. The listing with ?$top=1 has no such key and falls
    // through to the empty list below.
    if (r.method == "GET" && r.target.find("/messages('1712')") != std::string::npos) {
      // A null application next to a user is how a person's message looks here. The HTML body has
      // a tag inside the sentence, so the prompt reads "Hello Quon" only if the tags are taken
      // out.
      const Json item = {{"id", "1712"},
                         {"messageType", "message"},
                         {"createdDateTime", test::rfc3339_now()},
                         {"from", {{"application", nullptr}, {"user", {{"id", "u-ana"}, {"displayName", "Ana"}}}}},
                         {"body", {{"contentType", "html"}, {"content", "<p>Hello <b>Quon</b></p>"}}}};
      return test::RawReply::text(200, item.dump());
    }
    return test::RawReply::text(200, R"({"value":[]})");
  }
  // Returns a copy, so a test can walk the calls while the peer goes on recording new ones.
  std::vector<test::RawRequest> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Not guarded by mu: the test sets it before it saves the channel, which is what leads to the
  // subscription request that reads it.
  int ingress_port = 0;
  std::mutex mu;
  std::vector<test::RawRequest> calls;  // guarded by mu
  Json subscription;                    // guarded by mu
  test::HookAnswer validation;          // guarded by mu
  // Declared last, so the members its handler uses exist before it starts and are destroyed only
  // after it.
  std::unique_ptr<test::RawHttpServer> server;
};

// Builds a batch of one notification. The id in resourceData stays 1712 whatever the resource
// says, so only the resource tells the forged notification's item apart.
Json notification(std::string client_state, std::string resource) {
  return {{"value", Json::array({{{"subscriptionId", "sub-1"},
                                  {"clientState", client_state},
                                  {"changeType", "created"},
                                  {"resource", resource},
                                  {"resourceData", {{"id", "1712"}}},
                                  {"tenantId", "contoso"}}})}};
}

class GraphEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(GraphEndToEnd, ASubscribedChatHandsGraphsNotifiedMessagesToTheCompanion) {
  // The peer comes first because the program is started with its port. The ingress port is known
  // only once the program runs, and must be set before the save below.
  Graph graph(ca);
  start_at({"login.microsoftonline.com", "graph.microsoft.com"}, graph.server->port());
  graph.ingress_port = ingress();

  // The resource has a leading blank and no leading slash on purpose. The request target and the
  // subscription checked below show it trimmed and with the slash added.
  const Json draft = {{"provider", "msgraph-webhook"},
                      {"name", "Team chat"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config",
                       {{"tenant_id", "contoso.onmicrosoft.com"},
                        {"client_id", std::string(kClientId)},
                        {"resource", " chats/19:abc@thread.v2/messages"},
                        {"public_url", std::string(kTunnel)}}},
                      {"secrets", {{"client_secret", "graph-secret"}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  const auto checked = graph.seen();
  ASSERT_FALSE(checked.empty()) << "the save reads the resource";
  EXPECT_EQ(checked[0].method, "GET");
  EXPECT_EQ(checked[0].target, "/v1.0/chats/19:abc@thread.v2/messages?$top=1");
  EXPECT_EQ(checked[0].header("authorization"), "Bearer graph-token");
  const std::string shown = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_TRUE(shown.starts_with(std::string(kTunnel) + "/hooks/" + id + "/")) << shown;
  const std::string hook = shown.substr(kTunnel.size());

  // Copied out so that mu is free again before the hook is called: reading the notified item needs
  // handle(), which takes the same lock.
  std::string client_state;
  {
    std::lock_guard lock(graph.mu);
    EXPECT_EQ(graph.subscription.value("changeType", ""), "created");
    EXPECT_EQ(graph.subscription.value("notificationUrl", ""), shown);
    EXPECT_EQ(graph.subscription.value("resource", ""), "/chats/19:abc@thread.v2/messages");
    EXPECT_EQ(graph.subscription.value("latestSupportedTlsVersion", ""), "v1_2");
    client_state = graph.subscription.value("clientState", "");
    EXPECT_EQ(graph.validation.status, 200);
    EXPECT_EQ(graph.validation.body, "Validation: Testing");
  }
  ASSERT_EQ(client_state.size(), 64u);

  // The forged state is as long as the real one, so its length cannot be what gets it refused. Its
  // item 9999 is named nowhere else, which lets the loop at the end tell whether it was read.
  const auto forged = test::call_hook(ingress(), "POST", hook,
                                      notification(std::string(64, 'f'), "chats('19:abc@thread.v2')/messages('9999')").dump());
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "Forbidden");
  EXPECT_EQ(test::call_hook(ingress(), "POST", hook, notification(client_state, std::string(kItem)).dump()).status, 202);

  ASSERT_TRUE(test::eventually([&] {
    const auto prompts = model_prompts();
    return std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) {
      return p.find("New Teams message from Ana:") != std::string::npos && p.find("Hello Quon") != std::string::npos;
    });
  }, 60s)) << net->log();
  // The turn must be over before the calls are checked, or an answer sent to Graph a moment later
  // would be missed.
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(home.log());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return log.find("Microsoft Graph turn answered; the reply stays in the companion's thread") != std::string::npos;
  }, 30s));
  for (const auto& call : graph.seen()) {
    EXPECT_EQ(call.target.find("9999"), std::string::npos) << "the refused notification's item was read";
    EXPECT_EQ(call.body.find(std::string(test::kCompanionReply)), std::string::npos) << "Graph got an answer";
  }
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
