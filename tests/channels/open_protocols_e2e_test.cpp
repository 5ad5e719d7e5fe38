// The ntfy, Synology Chat and A2A channels through the real quonvelli binary: each connection
// saved from Settings over the IPC (its check on save reaching the loopback peer), a stranger
// asked to wait for the owner's approval on the platform itself, approved from Settings, and
// then answered by the companion. The A2A SDK's own client reads its tasks and meets a failed
// model provider as a failed task.
#include <gtest/gtest.h>

#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "app/http/url.h"
#include "app/platform/process.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/saved_channel.h"
#include "tests/support/running_program.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

// The program with its companion answering "Hello from the companion." through a loopback model.
class OpenProtocolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.set_handler([](const test::RecordedRequest&) {
      return test::FakeProvider::chat_completion("Hello from the companion.");
    });
    ASSERT_TRUE(test::seed_loopback_companion(home, peer.base_url()));
    // A web chat of its own fixes the inbound server's port for this program.
    ASSERT_TRUE(test::seed_web_chat(home, "cccccccccccccccccccccccccccccccc", "00112233445566778899aabbccddeeff",
                                    test::free_loopback_port()));
    program = std::make_unique<test::RunningProgram>(home);
    ASSERT_TRUE(program->started());
    settings = program->connect("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(test::store_gateway_key(*settings));
  }
  void TearDown() override {
    runtime.shutdown(5s);
    if (program) {
      EXPECT_EQ(program->stop(), 0);
    }
  }

  std::string save(const Json& draft) {
    auto saved = settings->call("channel_save", {{"draft", draft}});
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    return saved.contains("ok") ? saved["ok"]["id"].get<std::string>() : std::string();
  }
  // The connection's listing once its status begins with `status`.
  Json listed_when(const std::string& id, std::string_view status) {
    Json found;
    const bool seen = test::eventually([&] {
      for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
        if (c["id"] == id && c["status"].is_string() && c["status"].get<std::string>().starts_with(status)) found = c;
      return !found.is_null();
    }, 30s);
    EXPECT_TRUE(seen) << settings->call("channel_list").dump();
    return found;
  }
  // The code of the pending pairing of `sender` on the connection.
  std::string pairing_code(const std::string& id, std::string_view sender) {
    std::string code;
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& p : settings->call("channel_pairings").value("ok", Json::array()))
        if (p["connectionId"] == id && p["senderId"] == sender) code = p["code"];
      return !code.empty();
    }, 30s));
    return code;
  }
  http::HttpResult request(std::string method, std::string url, std::string body, std::vector<http::HttpHeader> headers) {
    http::HttpRequest r{.method = std::move(method), .url = std::move(url)};
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.total_timeout = 60s;
    return asio::co_spawn(runtime.executor(), client.send(std::move(r)), asio::use_future).get();
  }

  test::FakeProvider peer;
  test::ProgramHome home;
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;
  AsyncRuntime runtime{1, 1};
  http::HttpClient client{runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}}};
};

// The ntfy server's side: the check's poll, the subscription's JSON stream, and publications.
struct NtfyServer {
  NtfyServer()
      : server([this](const test::RawRequest& r) {
          std::lock_guard lock(mu);
          if (r.method == "POST") {
            published.push_back(r);
            if (failing_publishes > 0 && r.body == "Hello from the companion.") {
              --failing_publishes;
              return test::RawReply::text(500, R"({"code":50001,"error":"internal error"})");
            }
            return test::RawReply::text(200, R"({"id":"out"})");
          }
          if (r.target.find("poll=1") != std::string::npos) return test::RawReply::text(200, "");
          subscriptions.push_back(r.target);
          test::RawReply reply;
          reply.send(test::raw_head(200, {{"Content-Type", "application/x-ndjson"}, {"Transfer-Encoding", "chunked"}}));
          reply.send(chunk(R"({"id":"open","event":"open","topic":"quon-tea"})" "\n"));
          // The first subscription brings a stranger's message and ends; once the owner approved
          // the topic, a later one brings the second message and stays open.
          if (r.target.find("since=m1&") == std::string::npos) {
            reply.send(chunk(R"({"id":"m1","event":"message","topic":"quon-tea","message":"Hello, who is there?"})" "\n"));
          } else if (approved) {
            reply.send(chunk(R"({"id":"m2","event":"message","topic":"quon-tea","message":"Now answer me"})" "\n"));
            return reply.stall();
          }
          reply.send("0\r\n\r\n");
          return reply;
        }) {}
  std::vector<test::RawRequest> posts() {
    std::lock_guard lock(mu);
    return published;
  }
  std::mutex mu;
  bool approved = false;                   // guarded by mu
  int failing_publishes = 0;               // replies refused with 500 first; guarded by mu
  std::vector<std::string> subscriptions;  // guarded by mu
  std::vector<test::RawRequest> published; // guarded by mu
  test::RawHttpServer server;
};

TEST_F(OpenProtocolsEndToEnd, AnNtfyTopicIsATwoWayChannel) {
  NtfyServer ntfy;
  const std::string id = save({{"provider", "ntfy"},
                               {"name", "Tea topic"},
                               {"companionId", "quon"},
                               {"enabled", true},
                               {"config", {{"server", ntfy.server.url("")}, {"topic", "quon-tea"}}},
                               {"secrets", {{"token", "tk_reader"}}}});
  ASSERT_FALSE(id.empty());
  const std::string code = pairing_code(id, "quon-tea");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(test::eventually([&] { return !ntfy.posts().empty(); }, 30s));
  EXPECT_NE(ntfy.posts()[0].body.find(code), std::string::npos) << ntfy.posts()[0].body;
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));
  {
    std::lock_guard lock(ntfy.mu);
    ntfy.approved = true;
    ntfy.failing_publishes = 1;
  }
  // A reply the server refuses ends the run with the cursor before the message, and the state
  // keeps the cursor alone; the next subscription brings the message again and it is answered.
  listed_when(id, "ntfy 500 while publishing the reply.");
  const OrderedJson after_refusal = test::connection_state(home, id);
  EXPECT_TRUE(after_refusal == OrderedJson({{"since", "m1"}}) || after_refusal == OrderedJson({{"since", "m2"}}))
      << after_refusal.dump();
  ASSERT_TRUE(test::eventually([&] { return ntfy.posts().size() >= 3; }, 60s));
  const auto posts = ntfy.posts();
  EXPECT_EQ(posts.back().body, "Hello from the companion.");
  EXPECT_TRUE(test::eventually([&] { return test::connection_state(home, id) == OrderedJson({{"since", "m2"}}); }, 30s))
      << test::connection_state(home, id).dump();
  for (const auto& p : posts) {
    EXPECT_EQ(p.target, "/quon-tea");
    EXPECT_EQ(p.header("x-tags").value_or(""), "quonvelli-agent");
    EXPECT_EQ(p.header("authorization").value_or(""), "Bearer tk_reader");
  }
  // The next subscription went on after the message handled.
  std::vector<std::string> subscriptions;
  {
    std::lock_guard lock(ntfy.mu);
    subscriptions = ntfy.subscriptions;
  }
  ASSERT_GE(subscriptions.size(), 2u);
  EXPECT_NE(subscriptions[1].find("since=m1&poll=0"), std::string::npos) << subscriptions[1];
  EXPECT_TRUE(test::channel_status_is(listed_when(id, "Connected"), "Connected"));
}

// An ntfy topic that brings its messages only once the test says so (until then each
// subscription ends at once), and refuses a publication of one text once.
struct NtfyTopic {
  NtfyTopic()
      : server([this](const test::RawRequest& r) {
          std::lock_guard lock(mu);
          if (r.method == "POST") {
            published.push_back(r.body);
            if (!refused_once.empty() && r.body == refused_once) {
              refused_once.clear();
              return test::RawReply::text(500, R"({"code":50001,"error":"internal error"})");
            }
            return test::RawReply::text(200, R"({"id":"out"})");
          }
          if (r.target.find("poll=1") != std::string::npos) return test::RawReply::text(200, "");
          test::RawReply reply;
          reply.send(test::raw_head(200, {{"Content-Type", "application/x-ndjson"}, {"Transfer-Encoding", "chunked"}}));
          if (!ready) return reply.send("0\r\n\r\n");
          subscriptions.push_back(r.target);
          const auto at = r.target.find("since=");
          const std::string since = r.target.substr(at + 6, r.target.find('&', at) - at - 6);
          return stream ? stream(since, reply) : reply.stall();
        }) {}
  std::vector<std::string> posts() {
    std::lock_guard lock(mu);
    return published;
  }
  std::vector<std::string> subscribed() {
    std::lock_guard lock(mu);
    return subscriptions;
  }
  static std::string message(std::string_view id, std::string_view text) {
    return chunk(OrderedJson{{"id", id}, {"event", "message"}, {"topic", "quon-tea"}, {"message", text}}.dump() + "\n");
  }
  std::mutex mu;
  bool ready = false;                                                  // guarded by mu
  std::string refused_once;                                            // guarded by mu
  std::function<test::RawReply(const std::string& since, test::RawReply&)> stream;  // guarded by mu
  std::vector<std::string> subscriptions;                              // guarded by mu
  std::vector<std::string> published;                                  // guarded by mu
  test::RawHttpServer server;
};

// A long reply whose second piece the server refuses once: the message comes again with the
// next subscription, and only the pieces that did not go are published, with no second turn.
TEST_F(OpenProtocolsEndToEnd, AnNtfyReplyWhosePieceWasRefusedPublishesOnlyTheRest) {
  const std::string a(4096, 'A'), b(4096, 'B'), c(500, 'C');
  std::atomic<int> turns{0};
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (request.body.find("Tell me all of it") != std::string::npos && request.body.find("\"tools\"") != std::string::npos)
      ++turns;
    return test::FakeProvider::chat_completion(a + b + c);
  });
  NtfyTopic ntfy;
  {
    std::lock_guard lock(ntfy.mu);
    ntfy.refused_once = b;
    ntfy.stream = [](const std::string& since, test::RawReply& reply) {
      if (since == "m1") return reply.stall();
      return reply.send(NtfyTopic::message("m1", "Tell me all of it")).send("0\r\n\r\n");
    };
  }
  const std::string id = save({{"provider", "ntfy"},
                               {"name", "Long topic"},
                               {"companionId", "quon"},
                               {"enabled", true},
                               {"config", {{"server", ntfy.server.url("")}, {"topic", "quon-tea"}}},
                               {"secrets", {{"token", "tk_reader"}}}});
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, "quon-tea");
  {
    std::lock_guard lock(ntfy.mu);
    ntfy.ready = true;
  }
  ASSERT_TRUE(test::eventually([&] { return test::connection_state(home, id) == OrderedJson({{"since", "m1"}}); }, 60s))
      << test::connection_state(home, id).dump();
  EXPECT_EQ(ntfy.posts(), (std::vector<std::string>{a, b, b, c}));
  EXPECT_EQ(turns.load(), 1);
  EXPECT_TRUE(test::eventually([&] { return ntfy.subscribed().size() >= 3; }, 30s));
}

// A burst of keep-alive lines, 2 MB in all, while a turn runs or none does: each line is cut
// as it comes, so no line is too long and the subscription goes on to the next message.
TEST_F(OpenProtocolsEndToEnd, AnNtfyBurstOfShortLinesKeepsTheSubscription) {
  std::string burst;
  const std::string keepalive = R"({"id":"k","time":1800000000,"event":"keepalive","topic":"quon-tea"})";
  const std::string line = keepalive + std::string(79 - keepalive.size(), ' ') + "\n";
  for (int i = 0; i < 25'000; ++i) burst += line;
  const struct {
    const char* name;
    bool during_turn;
  } cases[] = {{"while the turn runs", true}, {"with no turn running", false}};
  int n = 0;
  // Each case's server outlives the loop, so its connection's subscription stays where it is.
  std::list<NtfyTopic> topics;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto burst_sent = std::make_shared<std::atomic<bool>>(false);
    peer.set_handler([burst_sent](const test::RecordedRequest&) {
      test::FakeReply reply = test::FakeProvider::chat_completion("Hello from the companion.");
      reply.hold_while = [burst_sent] { return !burst_sent->load(); };
      return reply;
    });
    NtfyTopic& ntfy = topics.emplace_back();
    {
      std::lock_guard lock(ntfy.mu);
      ntfy.stream = [&, burst_sent, during = tc.during_turn](const std::string& since, test::RawReply& reply) {
        if (since == "m1" || since == "m2") return reply.stall();
        if (during) reply.send(NtfyTopic::message("m1", "First"));
        for (std::size_t at = 0; at < burst.size(); at += 16'000) reply.send(chunk(burst.substr(at, 16'000)));
        reply.then([burst_sent] { *burst_sent = true; });
        if (!during) reply.send(NtfyTopic::message("m1", "First"));
        return reply.send(NtfyTopic::message("m2", "Second")).stall();
      };
    }
    const std::string id = save({{"provider", "ntfy"},
                                 {"name", fmt::format("Busy topic {}", ++n)},
                                 {"companionId", "quon"},
                                 {"enabled", true},
                                 {"config", {{"server", ntfy.server.url("")}, {"topic", "quon-tea"}}},
                                 {"secrets", {{"token", fmt::format("tk_reader_{}", n)}}}});
    ASSERT_FALSE(id.empty());
    test::allow_owner(home, id, "quon-tea");
    {
      std::lock_guard lock(ntfy.mu);
      ntfy.ready = true;
    }
    ASSERT_TRUE(test::eventually([&] { return ntfy.posts().size() == 2; }, 60s))
        << ntfy.posts().size() << " " << ntfy.subscribed().size();
    EXPECT_TRUE(test::eventually([&] { return test::connection_state(home, id) == OrderedJson({{"since", "m2"}}); }, 30s))
        << test::connection_state(home, id).dump();
    EXPECT_EQ(ntfy.subscribed().size(), 1u);
    EXPECT_TRUE(test::channel_status_is(listed_when(id, "Connected"), "Connected"));
  }
}

// A NAS with its own certificate: the check on save reads its user list over TLS and replies
// are posted to its incoming URL, also after the NAS renewed its certificate.
struct Nas {
  explicit Nas(const test::TestCertificate& certificate)
      : server(
            [this](const test::RawRequest& r) {
              std::lock_guard lock(mu);
              if (r.method == "GET") return test::RawReply::text(200, R"({"success":true,"data":{"users":[]}})");
              auto payload = channels::query_value(r.body, "payload");
              payloads.push_back(payload ? Json::parse(*payload, nullptr, false) : Json());
              return test::RawReply::text(200, R"({"success":true})");
            },
            test::RawTls{certificate.cert_pem, certificate.key_pem}) {}
  std::vector<Json> sent() {
    std::lock_guard lock(mu);
    return payloads;
  }
  std::mutex mu;
  std::vector<Json> payloads;  // guarded by mu
  test::RawHttpServer server;
};

TEST_F(OpenProtocolsEndToEnd, ASynologyBotOnASelfSignedNasTalksWithTheCompanion) {
  test::TestCa authority("The NAS itself");
  const test::TestCertificate certificate = authority.issue({"nas.local"});
  Nas nas(certificate);
  const std::string incoming =
      nas.server.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&version=2&token=%22bot%22");
  const std::string id = save({{"provider", "synology-chat"},
                               {"name", "Office NAS"},
                               {"companionId", "quon"},
                               {"enabled", true},
                               {"config", {{"self_signed", true}}},
                               {"secrets", {{"token", "outgoing-token"}, {"incoming_url", incoming}}}});
  ASSERT_FALSE(id.empty());
  // The NAS answers on this computer's loopback, so its LAN address cannot be told.
  const Json listed = listed_when(id, "Listening");
  EXPECT_TRUE(test::channel_status_is(
      listed, "Listening · this computer's network address is unknown; use its IP in place of 127.0.0.1"))
      << listed.dump();
  const std::string endpoint = listed.value("endpoint", "");
  ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << listed.dump();

  auto post = [&](std::string post_id, std::string text) {
    const std::string body = fmt::format("token=outgoing-token&user_id=5&username=ana&post_id={}&text={}", post_id,
                                         http::percent_encode(text));
    auto answer = request("POST", endpoint, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    return answer.ok() ? answer->status : 0;
  };
  EXPECT_EQ(request("POST", endpoint, "token=wrong&user_id=5&text=hi", {{"Content-Type", "application/x-www-form-urlencoded"}})
                ->status,
            401);
  EXPECT_EQ(post("p1", "Hello Quon"), 204);
  const std::string code = pairing_code(id, "5");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(test::eventually([&] { return !nas.sent().empty(); }, 30s));
  EXPECT_NE(nas.sent()[0]["text"].get<std::string>().find(code), std::string::npos) << nas.sent()[0].dump();
  EXPECT_EQ(nas.sent()[0]["user_ids"], Json::array({5}));
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));

  EXPECT_EQ(post("p2", "Now, hello Quon"), 204);
  ASSERT_TRUE(test::eventually([&] { return nas.sent().size() >= 2; }, 60s));
  EXPECT_EQ(nas.sent().back(), Json({{"text", "Hello from the companion."}, {"user_ids", {5}}}));
  // Synology Chat's retry of the same post is not answered again.
  EXPECT_EQ(post("p2", "Now, hello Quon"), 204);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(nas.sent().size(), 2u);

  // The NAS renews its own certificate: the toggle takes the new one as well.
  test::TestCa renewed_by("The NAS itself, renewed");
  const test::TestCertificate renewed = renewed_by.issue({"nas.local"});
  nas.server.renew_certificate(test::RawTls{renewed.cert_pem, renewed.key_pem});
  EXPECT_EQ(post("p3", "Still there?"), 204);
  ASSERT_TRUE(test::eventually([&] { return nas.sent().size() >= 3; }, 60s)) << settings->call("channel_list").dump();
  EXPECT_EQ(nas.sent().back(), Json({{"text", "Hello from the companion."}, {"user_ids", {5}}}));
}

TEST_F(OpenProtocolsEndToEnd, AnAgentTalksOverA2a) {
  const std::string token = "a2a-end-to-end-token-01";
  const std::string id = save({{"provider", "a2a"},
                               {"name", "Agents"},
                               {"companionId", "quon"},
                               {"enabled", true},
                               {"config", Json::object()},
                               {"secrets", {{"token", token}}}});
  ASSERT_FALSE(id.empty());
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_FALSE(endpoint.empty());
  auto card = request("GET", endpoint + "/.well-known/agent-card.json", "", {});
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(Json::parse(card->body)["name"], "Quon") << card->body;
  auto send = [&](std::string message_id, std::string text) {
    const Json call = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "SendMessage"},
                       {"params",
                        {{"message",
                          {{"messageId", message_id}, {"role", "ROLE_USER"}, {"parts", {{{"text", text}}}},
                           {"metadata", {{"agentName", "planner"}}}}}}}};
    auto answer = request("POST", endpoint, call.dump(), {{"Authorization", "Bearer " + token}, {"A2A-Version", "1.0"}});
    return answer.ok() ? Json::parse(answer->body, nullptr, false) : Json();
  };
  const Json first = send("e2e-1", "Hello");
  EXPECT_EQ(first["result"]["task"]["status"]["state"], "TASK_STATE_COMPLETED") << first.dump();
  const std::string code = pairing_code(id, "shared:planner");
  ASSERT_FALSE(code.empty());
  EXPECT_NE(first["result"]["task"]["status"]["message"]["parts"][0]["text"].get<std::string>().find(code),
            std::string::npos);
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));
  const Json second = send("e2e-2", "Now, hello");
  EXPECT_EQ(second["result"]["task"]["artifacts"][0]["parts"][0]["text"], "Hello from the companion.") << second.dump();
  EXPECT_EQ(send("e2e-2", "Now, hello")["result"], second["result"]);
  // The task is read back by the caller that sent it, never by another holder of the token.
  auto get = [&](const Json& metadata) {
    Json params = {{"id", second["result"]["task"]["id"]}};
    if (!metadata.is_null()) params["metadata"] = metadata;
    const Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "GetTask"}, {"params", params}};
    auto answer = request("POST", endpoint, call.dump(), {{"Authorization", "Bearer " + token}});
    return answer.ok() ? Json::parse(answer->body, nullptr, false) : Json();
  };
  EXPECT_EQ(get({{"agentName", "planner"}})["result"], second["result"]["task"]);
  for (const Json& other : {Json(), Json({{"agentName", "someone else"}})})
    EXPECT_EQ(get(other)["error"], Json({{"code", -32001}, {"message", "task not found"}})) << other.dump();
}

// A body of some 380,000 distinct keys, just under the 4 MiB the inbound server takes. Built
// by the JSON library's own ordered reader, which looks each key up among those before it,
// it held the program's one I/O thread for two minutes.
std::string many_keys_body() {
  std::string body = "{";
  for (std::size_t i = 0; body.size() < 4'150'000; ++i) body += fmt::format(R"("k{:x}":0,)", i);
  body.back() = '}';
  return body;
}

// A caller without the token, posting such a body to A2A and to Synology Chat, is refused at
// once, and a window's command meanwhile is answered within its usual wait.
TEST_F(OpenProtocolsEndToEnd, ABodyOfManyKeysFromACallerWithoutTheTokenHoldsNothing) {
  const std::string a2a = save({{"provider", "a2a"},
                                {"name", "Agents"},
                                {"companionId", "quon"},
                                {"enabled", true},
                                {"config", Json::object()},
                                {"secrets", {{"token", "a2a-end-to-end-token-01"}}}});
  test::TestCa authority("The NAS itself");
  Nas nas(authority.issue({"nas.local"}));
  const std::string synology = save(
      {{"provider", "synology-chat"},
       {"name", "Office NAS"},
       {"companionId", "quon"},
       {"enabled", true},
       {"config", {{"self_signed", true}}},
       {"secrets",
        {{"token", "outgoing-token"},
         {"incoming_url",
          nas.server.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&version=2&token=%22bot%22")}}}});
  ASSERT_FALSE(a2a.empty() || synology.empty());
  const std::string body = many_keys_body();
  const struct {
    std::string name;
    std::string endpoint;
  } routes[] = {{"A2A", test::wait_for_channel_endpoint(*settings, a2a)},
                {"Synology Chat", listed_when(synology, "Listening").value("endpoint", "")}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    ASSERT_FALSE(route.endpoint.empty());
    http::HttpRequest post{.method = "POST", .url = route.endpoint};
    post.headers = {{"Content-Type", "application/json"}};
    post.body = body;
    post.total_timeout = 20s;
    auto answered = asio::co_spawn(runtime.executor(), client.send(std::move(post)), asio::use_future);
    EXPECT_TRUE(settings->call("channel_list").contains("ok"));
    auto answer = answered.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 401);
  }
}

// The A2A SDK's own client as a separate program, against the binary: its one JSON line.
Json run_a2a_sdk(std::vector<std::string> args) {
  const auto folder = test::source_path("tests/support/clients");
  EXPECT_TRUE(std::filesystem::exists(folder / "node_modules")) << "the test clients are installed by scripts/install-deps --tests";
  platform::SpawnOptions options;
  options.argv = {"node", (folder / "a2a_client.mjs").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  auto ran = platform::run_process(std::move(options), "", 120s);
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
  if (!ran) return {};
  Json out = Json::parse(ran->out, nullptr, false);
  EXPECT_TRUE(out.is_object() && !out.contains("error")) << ran->out << ran->err;
  return out;
}

// With the shared token and no stated name the SDK reads back and asks to cancel its own task
// by id alone (a finished task cannot be canceled); a turn whose model provider failed reaches
// it as a failed task with the sentence, not as a completed one.
TEST_F(OpenProtocolsEndToEnd, TheA2aSdkReadsItsTaskAndMeetsAFailedProviderAsAFailedTask) {
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("This one fails") != std::string::npos)
      return test::FakeProvider::error(400, "The model refused this request.");
    return test::FakeProvider::chat_completion("Hello from the companion.");
  });
  const std::string token = "a2a-sdk-end-to-end-token";
  const std::string id = save({{"provider", "a2a"},
                               {"name", "Agents"},
                               {"companionId", "quon"},
                               {"enabled", true},
                               {"config", Json::object()},
                               {"secrets", {{"token", token}}}});
  ASSERT_FALSE(id.empty());
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_FALSE(endpoint.empty());
  test::allow_owner(home, id, "shared:sdk-bot", "sdk-bot");
  test::allow_owner(home, id, "shared:agent", "agent");

  // The SDK reads the card relative to the address it is given, so the address ends in "/".
  const Json tasks = run_a2a_sdk({endpoint + "/", token, "tasks"});
  EXPECT_EQ(tasks["sent"]["status"]["state"], "TASK_STATE_COMPLETED") << tasks.dump();
  EXPECT_EQ(tasks["got"]["answered"], tasks["sent"]) << tasks.dump();
  EXPECT_EQ(tasks["cancel"]["error"], "TaskNotCancelableError") << tasks.dump();
  EXPECT_EQ(tasks["unknown"]["error"], "TaskNotFoundError") << tasks.dump();

  const Json failed = run_a2a_sdk({endpoint + "/", token, "fail"});
  EXPECT_EQ(failed["failed"]["status"]["state"], "TASK_STATE_FAILED") << failed.dump();
  EXPECT_EQ(failed["failed"]["status"]["message"]["parts"][0]["text"], "The companion could not complete that request.");
  EXPECT_FALSE(failed["failed"].contains("artifacts")) << failed.dump();
  EXPECT_TRUE(listed_when(id, "A message failed; see log").is_object());
}

}  // namespace
}  // namespace qv
