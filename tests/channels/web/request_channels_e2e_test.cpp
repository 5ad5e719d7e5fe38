// The request-style web channels through the real quonvelli binary under an attack's loads:
// bodies nested past the program's limit or past a route's bound, replays with another
// delivery id, failed turns retried, many local callers at once, callers that leave, and the
// turns of one caller taken one after the other.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/digest.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/loopback_client.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWebChat = "cccccccccccccccccccccccccccccccc";
constexpr std::string_view kVisitor = "00112233445566778899aabbccddeeff";
constexpr std::string_view kSecret = "a-webhook-signing-secret-01";
constexpr std::string_view kApiKey = "sk-quonvelli-end-to-end-key";

// The person's last message in a model request, past the notes the program adds after it
// as user messages; empty when there is none.
std::string last_user_text(const test::RecordedRequest& request) {
  const Json body = parse_json_or_discarded(request.body);
  if (!body.is_object() || !body["messages"].is_array()) return "";
  std::string text;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
    const std::string content = m["content"];
    if (content.starts_with("Turn context from the app") || content.starts_with("<system-reminder>")) continue;
    text = content;
  }
  return text;
}

// The program with its companion answering through `peer` and one web chat seeded.
class RequestChannels : public ::testing::Test {
 protected:
  void start() {
    ASSERT_TRUE(test::seed_loopback_companion(home, peer.base_url()));
    ASSERT_TRUE(test::seed_web_chat(home, kWebChat, kVisitor, test::free_loopback_port()));
    program = std::make_unique<test::RunningProgram>(home);
    ASSERT_TRUE(program->started());
    settings = program->connect("settings");
    workspace = program->connect("workspace");
    ASSERT_TRUE(settings && workspace);
    ASSERT_TRUE(test::store_gateway_key(*settings));
  }
  void TearDown() override {
    client.reset();
    runtime.shutdown(5s);
    if (program) {
      EXPECT_EQ(program->stop(), 0);
    }
  }

  // Saves a connection and gives its endpoint once it listens.
  std::string open(Json draft) {
    auto saved = settings->call("channel_save", {{"draft", draft}});
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    if (!saved.contains("ok")) return "";
    return test::wait_for_channel_endpoint(*settings, saved["ok"]["id"].get<std::string>());
  }
  // An enabled connection of the built-in companion named `name`, with `secrets`.
  std::string open(std::string_view provider, std::string_view name, Json secrets) {
    return open({{"provider", provider},
                 {"name", name},
                 {"companionId", "quon"},
                 {"enabled", true},
                 {"config", Json::object()},
                 {"secrets", std::move(secrets)}});
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer post(std::string url, std::string body, std::vector<http::HttpHeader> headers) {
    http::HttpRequest request{.method = "POST", .url = std::move(url)};
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = 60s;
    auto answer = asio::co_spawn(runtime.executor(), client->send(std::move(request)), asio::use_future).get();
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    if (!answer) return {};
    return {answer->status, answer->body};
  }

  test::FakeProvider peer;
  test::ProgramHome home;
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings, workspace;
  AsyncRuntime runtime{1, 1};
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

TEST_F(RequestChannels, AWebhookRefusesADeepBodyAndAReplayAndKeepsAFailedDelivery) {
  peer.set_handler([](const test::RecordedRequest& r) {
    if (last_user_text(r).find("fail me") != std::string::npos)
      return test::FakeProvider::error(400, "The test provider refuses this one.");
    return test::FakeProvider::chat_completion("Done.");
  });
  start();
  const std::string endpoint = open("webhook", "Hooks", {{"secret", kSecret}});
  ASSERT_FALSE(endpoint.empty());
  auto signed_post = [&](const std::string& body, std::vector<http::HttpHeader> headers = {}) {
    headers.push_back({"X-Hub-Signature-256", "sha256=" + channels::hmac_sha256_hex(kSecret, body)});
    return post(endpoint, body, std::move(headers));
  };

  // About 200 KB nested 100,000 deep: refused, and the program goes on answering.
  const auto deep = signed_post(std::string(100'000, '[') + std::string(100'000, ']'));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, R"({"error":"Send a JSON body with a text field, or plain text."})");
  const std::string hello = R"({"chat":"ops","text":"hello"})";
  const auto first = signed_post(hello, {{"X-Request-Id", "r-1"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"reply":"Done.","chat":"ops"})");
  const std::size_t after_first = peer.request_count();

  // The same signed call with another delivery id is a replay; the same id gets its answer.
  for (const char* header : {"X-Request-Id", "webhook-id", "X-GitHub-Delivery"}) {
    const auto replay = signed_post(hello, {{header, "another-id"}});
    EXPECT_EQ(replay.status, 401) << header;
    EXPECT_EQ(replay.body, R"({"error":"invalid signature"})") << header;
  }
  EXPECT_EQ(signed_post(hello, {{"X-Request-Id", "r-1"}}).body, first.body);
  EXPECT_EQ(peer.request_count(), after_first);

  // A body without a text reaches the companion as the event's compact JSON.
  EXPECT_EQ(signed_post(R"({ "chat": "ops", "build": { "id": 7, "state": "green" } })").status, 200);
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_NE(last_user_text(peer.requests().back())
                .find("Webhook event:\n{\"chat\":\"ops\",\"build\":{\"id\":7,\"state\":\"green\"}}"),
            std::string::npos)
      << last_user_text(peer.requests().back());

  // A turn whose model fails answers 500; its delivery keeps no answer, so the sender's retry
  // of it is told it is still running and no new turn starts. The same call without a delivery
  // id runs again.
  const std::string fails = R"({"chat":"ops","text":"fail me"})";
  std::size_t before = peer.request_count();
  const auto failed = signed_post(fails, {{"X-GitHub-Delivery", "g-1"}});
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.body, R"({"error":"The companion could not complete that request."})");
  EXPECT_GT(peer.request_count(), before);
  before = peer.request_count();
  const auto retried = signed_post(fails, {{"X-GitHub-Delivery", "g-1"}});
  EXPECT_EQ(retried.status, 202) << retried.body;
  EXPECT_EQ(retried.body, R"({"status":"already running"})");
  EXPECT_EQ(peer.request_count(), before);
  const auto undelivered = signed_post(fails);
  EXPECT_EQ(undelivered.status, 500) << undelivered.body;
  EXPECT_GT(peer.request_count(), before);
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

TEST_F(RequestChannels, AWebChatBodyPastItsBoundIsRefusedUnread) {
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello, visitor."); });
  start();
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, kWebChat);
  ASSERT_FALSE(endpoint.empty());
  const std::vector<http::HttpHeader> json{{"Content-Type", "application/json"}};
  const std::size_t before = resident_kib(program->pid());
  // 4 MiB of "[" from nobody in particular: refused before a byte of it is kept.
  for (int i = 0; i < 3; ++i) {
    const auto flood = post(endpoint + "/send", std::string(4 * 1024 * 1024, '['), json);
    EXPECT_EQ(flood.status, 413);
  }
  EXPECT_LT(resident_kib(program->pid()), before + 64 * 1024) << "resident before: " << before << " KiB";
  const auto nested = post(endpoint + "/send", std::string(60'000, '['), json);
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(nested.body, R"({"error":"The message must be JSON."})");
  const auto sent = post(endpoint + "/send", OrderedJson({{"visitor", kVisitor}, {"text", "Hi"}}).dump(), json);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"reply":"Hello, visitor."})");
}

// A raw chat-completion request to the program's API server.
std::string completion_request(const std::string& endpoint, std::string_view user, std::string_view text) {
  const std::string body = OrderedJson({{"user", user}, {"messages", {{{"role", "user"}, {"content", text}}}}}).dump();
  return fmt::format(
      "POST {}/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      endpoint.substr(endpoint.find("/hooks/")), kApiKey, body.size(), body);
}

std::uint16_t port_of(const std::string& endpoint) {
  const auto colon = endpoint.find(':', std::string_view("http://").size());
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
}

// Local callers count only against the listener's overall cap: twelve at once whose turns
// wait on the model are all let in, none told to come back.
TEST_F(RequestChannels, TwelveLocalCallersAreAllLetInAndACallerThatLeftStopsItsTurn) {
  peer.set_handler([](const test::RecordedRequest& r) {
    if (last_user_text(r).find("hold") == std::string::npos) return test::FakeProvider::chat_completion("Quick answer.");
    auto held = test::FakeProvider::chat_completion("Too late.");
    held.stall_before_head = 120s;
    return held;
  });
  start();
  const std::string endpoint = open("api-server", "API", {{"api_key", kApiKey}});
  ASSERT_FALSE(endpoint.empty());
  const std::uint16_t port = port_of(endpoint);

  // A caller refused at the door would never reach the model; each of the twelve does.
  std::vector<std::unique_ptr<test::LoopbackClient>> callers;
  for (int i = 0; i < 12; ++i) {
    callers.push_back(std::make_unique<test::LoopbackClient>(port));
    callers.back()->write(completion_request(endpoint, fmt::format("caller-{}", i), "hold this"));
  }
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() >= 12; }, 60s)) << peer.request_count();

  // The first caller half-closes and goes: its turn stops, so its next
  // request in the same chat is answered at once rather than after the held model call.
  callers[0]->finish_writing();
  std::string answer;
  ASSERT_TRUE(test::eventually([&] {
    test::LoopbackClient again(port);
    again.write(completion_request(endpoint, "caller-0", "hello"));
    answer = again.read_all();
    return answer.starts_with("HTTP/1.1 200 OK\r\n");
  }, 30s)) << answer;
  EXPECT_NE(answer.find(R"("content":"Quick answer.")"), std::string::npos) << answer;
  callers.clear();
}

// A completion request without messages, or without a user among them, is refused with its
// sentence before any turn starts.
TEST_F(RequestChannels, TheApiServerRefusesACompletionWithoutAUserMessage) {
  start();
  const std::string endpoint = open("api-server", "API", {{"api_key", kApiKey}});
  ASSERT_FALSE(endpoint.empty());
  const std::vector<http::HttpHeader> auth{{"Authorization", "Bearer " + std::string(kApiKey)},
                                           {"Content-Type", "application/json"}};
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"messages":[]})", "messages has no user message."},
      {R"({"model":"quonvelli"})", "messages is required."},
      {R"({"messages":[{"role":"system","content":"Be brief."}]})", "messages has no user message."},
  };
  for (const auto& tc : cases) {
    const Answer a = post(endpoint + "/chat/completions", tc.body, auth);
    EXPECT_EQ(a.status, 400) << tc.body;
    EXPECT_EQ(a.body, R"({"error":{"message":")" + tc.message +
                          R"(","type":"invalid_request_error","param":null,"code":null}})")
        << tc.body;
  }
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(RequestChannels, TheApiServerQueuesOneCallersTurnsAndRunsCallersWithoutAUserInTheChatApi) {
  peer.set_handler([](const test::RecordedRequest& r) {
    const std::string text = last_user_text(r);
    if (text.find("first") != std::string::npos) {
      auto slow = test::FakeProvider::chat_completion("Answer one.");
      slow.stall_before_head = 3s;
      return slow;
    }
    if (text.find("second") != std::string::npos)
      return test::FakeProvider::chat_completion(r.body.find("Answer one.") != std::string::npos ? "Saw it." : "Missed it.");
    return test::FakeProvider::chat_completion("Hi.");
  });
  start();
  const std::string endpoint = open("api-server", "API", {{"api_key", kApiKey}});
  ASSERT_FALSE(endpoint.empty());
  const std::vector<http::HttpHeader> auth{{"Authorization", "Bearer " + std::string(kApiKey)},
                                           {"Content-Type", "application/json"}};
  auto ask = [&](Json body) {
    return std::async(std::launch::async, [this, endpoint, auth, body] {
      return post(endpoint + "/chat/completions", body.dump(), auth);
    });
  };
  auto reply_of = [](const Answer& a) -> std::string {
    const Json body = parse_json_or_discarded(a.body);
    return body.is_object() ? body["choices"][0]["message"].value("content", "") : a.body;
  };

  // The second request of one caller waits for the first's turn and reads its answer.
  auto first = ask({{"user", "ana"}, {"messages", {{{"role", "user"}, {"content", "first"}}}}});
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() == 1; }, 30s));
  auto second = ask({{"user", "ana"}, {"messages", {{{"role", "user"}, {"content", "second"}}}}});
  EXPECT_EQ(reply_of(first.get()), "Answer one.");
  EXPECT_EQ(reply_of(second.get()), "Saw it.");

  // Two callers without a user, whatever their conversations, talk in the one chat "api".
  for (const char* system : {"Be brief.", "Be thorough."}) {
    const Json body{{"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", "hello"}}}}};
    EXPECT_EQ(reply_of(ask(body).get()), "Hi.") << system;
  }
  const Json threads = workspace->call("channel_threads", {{"companionId", "quon"}});
  ASSERT_TRUE(threads.contains("ok")) << threads.dump();
  std::set<std::string> chats;
  for (const auto& t : threads["ok"]) chats.insert(t["chatKey"].get<std::string>());
  EXPECT_EQ(chats, (std::set<std::string>{"ana", "api"})) << threads.dump();
}

}  // namespace
}  // namespace qv
