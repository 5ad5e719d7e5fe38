// A Discord bot through the real quonvelli binary, in a private network where Discord's REST
// API and its gateway answer under their own host names: saved from Settings (the save reads
// the bot's account), identified on the gateway with the direct-message intents, and
// answering a direct message in its channel through the REST API.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class DiscordEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(DiscordEndToEnd, ASavedBotAnswersADirectMessageFromTheGateway) {
  // One peer plays both the REST API and the gateway, so a single certificate has to name both
  // hosts and a single port is handed to start_at.
  const std::vector<std::string> hosts = {"discord.com", "gateway.discord.gg"};
  const auto cert = ca.issue(hosts);
  test::Gate gate;
  std::mutex mu;
  std::vector<test::RawRequest> posts;
  test::GatewayOptions options;
  options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  // The token check comes before every route, so a call without the saved token gets 401 and is
  // not recorded. Requests other than the two lookups end up in posts, whatever their method or
  // path. The lock is there because the test body reads posts while the bot may still be sending.
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    if (r.header("authorization") != "Bot discord-token") return {401, R"({"message":"401: Unauthorized","code":0})"};
    if (r.target == "/api/v10/users/@me") return {200, R"({"id":"900","username":"quon","bot":true})"};
    if (r.target == "/api/v10/gateway/bot") return {200, R"({"url":"wss://gateway.discord.gg","shards":1})"};
    std::lock_guard lock(mu);
    posts.push_back(r);
    return {200, R"({"id":"m-out"})"};
  };
  test::GatewayPeer gateway(
      {R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})"},
      [&](const std::string& frame) -> std::vector<std::string> {
        const Json f = parse_json_or_discarded(frame);
        if (f.value("op", -1) == 1) return {R"({"op":11})"};
        if (f.value("op", -1) != 2) return {};
        // Identify is answered only after the test has opened the gate, which it does once the
        // save has returned. READY and the message therefore cannot overtake the save.
        gate.wait();
        const Json ready = {{"op", 0}, {"t", "READY"}, {"s", 1},
                            {"d", {{"session_id", "S1"}, {"resume_gateway_url", "wss://gateway.discord.gg"},
                                   {"user", {{"id", "900"}, {"username", "quon"}, {"bot", true}}}}}};
        const Json message = {{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 2},
                              {"d", {{"id", "m-1"}, {"channel_id", "555"}, {"content", "  Hello Quon  "},
                                     {"author", {{"id", "4242"}, {"username", "ana"}, {"global_name", "Ana"}}}}}};
        return {ready.dump(), message.dump()};
      },
      options);
  start_at(hosts, gateway.port());

  const Json draft = {{"provider", "discord"},
                      {"name", "Family bot"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", Json::object()},
                      {"secrets", {{"token", "discord-token"}}}};
  // The id given here is the author id of the gateway's message, 4242, so the message comes from
  // the owner named in the save.
  ASSERT_FALSE(save_for_owner(draft, "4242").empty());
  gate.open();

  // Since posts takes in every other authorized request, this picks out those for channel 555, the
  // channel_id of the incoming message. It returns a copy, so the caller can look at it without
  // the lock.
  const auto sent = [&] {
    std::lock_guard lock(mu);
    std::vector<test::RawRequest> messages;
    for (const auto& p : posts)
      if (p.target == "/api/v10/channels/555/messages") messages.push_back(p);
    return messages;
  };
  ASSERT_TRUE(test::eventually([&] { return !sent().empty(); }, 60s)) << net->log();
  EXPECT_EQ(sent()[0].method, "POST");
  EXPECT_EQ(sent()[0].header("host"), "discord.com");
  EXPECT_EQ(sent()[0].body, R"({"content":"Hello from Quon."})");
  const auto frames = gateway.received();
  const auto identify = std::find_if(frames.begin(), frames.end(), [](const std::string& f) {
    return parse_json_or_discarded(f).value("op", -1) == 2;
  });
  ASSERT_NE(identify, frames.end());
  // The peer keeps all frames it received, heartbeats among them, so identify is found by its op
  // of 2 and not by its position.
  const Json d = parse_json_or_discarded(*identify)["d"];
  EXPECT_EQ(d["token"], "discord-token");
  EXPECT_EQ(d["intents"], 36864);
  const auto prompts = model_prompts();
  // A prompt may hold more than the message, so a substring is enough here. It would also match
  // the text with its outer blanks, so this line says nothing about trimming.
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Hello Quon") != std::string::npos; }));
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
