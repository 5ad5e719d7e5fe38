// The A2A agent server over real HTTP: routes and the JSON-RPC refusals in their order, who a
// caller is by its token, tasks sent, streamed, looked up by their own caller and sent again,
// a failed turn, the bounded task store, and the A2A SDK's own client talking to it.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/channels/a2a/a2a.h"
#include "app/channels/secrets.h"
#include "app/channels/web/open_probes.h"
#include "app/platform/process.h"
#include "tests/channels/web/web_fixture.h"

namespace qv::channels::test_support {
namespace {
using namespace qv::channels::a2a;
using namespace qv::channels::web;

using namespace std::chrono_literals;

constexpr std::string_view kToken = "a2a-shared-token-0123456789";
constexpr std::string_view kResearch = "a2a-research-token-012345";

struct Reply {
  int status = 0;
  std::string content_type;
  std::string authenticate;
  std::string body;
  OrderedJson json() const { return OrderedJson::parse(body, nullptr, false); }
};

class A2aServer : public WebFixture {
 protected:
  A2aServer() {
    EXPECT_TRUE(state.runner_catalogue.add("a2a", framed_runner(a2a_frame(), run_a2a)).ok());
    connection("a2a");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", std::string(kToken)).ok());
  }

  Reply send(std::string method, std::string path, std::string body, std::vector<http::HttpHeader> headers) {
    http::HttpRequest request{.method = std::move(method), .url = endpoint() + path};
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = 30s;
    auto r = run_on(runtime, client->send(std::move(request)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (!r) return {};
    return Reply{r->status, r->header("content-type").value_or(""), r->header("www-authenticate").value_or(""),
                 r->body};
  }
  // A JSON-RPC call with the shared token.
  Reply rpc(const OrderedJson& call, std::string_view token = kToken) {
    return send("POST", "/", call.dump(),
                {{"Authorization", fmt::format("Bearer {}", token)}, {"Content-Type", "application/json"}});
  }

  std::size_t count_in_log(std::string_view needle) const {
    const std::string text = log_text();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  static OrderedJson call(std::string_view method, OrderedJson params, OrderedJson id = 1) {
    return OrderedJson{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  }
  static OrderedJson message(std::string_view text, std::string_view message_id, OrderedJson metadata = nullptr) {
    OrderedJson m{{"role", "ROLE_USER"}, {"parts", {{{"text", text}}}}, {"messageId", message_id}};
    if (!metadata.is_null()) m["metadata"] = std::move(metadata);
    return m;
  }
};

TEST_F(A2aServer, RoutesAndRefusalsComeInTheirOrder) {
  start();
  const auto error = [](OrderedJson id, int code, std::string_view text) {
    return OrderedJson{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", code}, {"message", text}}}}.dump();
  };
  const std::string bearer = fmt::format("Bearer {}", kToken);
  struct Case {
    std::string name, method, path, body;
    std::vector<http::HttpHeader> headers;
    int status;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"not JSON", "POST", "/", "{nope", {{"Authorization", bearer}}, 400, error(nullptr, -32700, "parse error")},
      {"an array", "POST", "", R"([{"jsonrpc":"2.0","id":4}])", {{"Authorization", bearer}}, 400,
       error(nullptr, -32600, "invalid JSON-RPC request")},
      {"another version", "POST", "", R"({"jsonrpc":"1.0","id":"a"})", {{"Authorization", bearer}}, 400,
       error("a", -32600, "invalid JSON-RPC request")},
      {"params an array", "POST", "", R"({"jsonrpc":"2.0","id":7,"method":"message/send","params":[]})",
       {{"Authorization", bearer}}, 200, error(7, -32602, "params must be an object")},
      // The caller is judged before its body is read, so the answer cannot name the call's id.
      {"no token", "POST", "", R"({"jsonrpc":"2.0","id":7,"method":"message/send"})", {}, 401,
       error(nullptr, -32050, "unauthorized")},
      {"basic scheme", "POST", "", R"({"jsonrpc":"2.0","id":7,"method":"message/send"})",
       {{"Authorization", fmt::format("Basic {}", kToken)}}, 401, error(nullptr, -32050, "unauthorized")},
      {"wrong token", "POST", "", R"({"jsonrpc":"2.0","id":7,"method":"message/send"})",
       {{"Authorization", "Bearer a2a-shared-token-0123456780"}}, 401, error(nullptr, -32050, "unauthorized")},
      {"no token, params an array", "POST", "", R"({"jsonrpc":"2.0","id":7,"method":"message/send","params":[]})",
       {}, 401, error(nullptr, -32050, "unauthorized")},
      {"no token, not JSON", "POST", "", "{nope", {}, 401, error(nullptr, -32050, "unauthorized")},
      {"version 2.0", "POST", "", R"({"jsonrpc":"2.0","id":8,"method":"nope"})",
       {{"Authorization", bearer}, {"A2A-Version", "2.0"}}, 200, error(8, -32602, "unsupported A2A-Version")},
      {"unknown method", "POST", "", R"({"jsonrpc":"2.0","id":8,"method":"nope"})",
       {{"AUTHORIZATION", fmt::format("BEARER  {} ", kToken)}, {"A2A-Version", " 0.3.0 "}}, 200,
       error(8, -32601, "method not found")},
      {"no params", "POST", "", R"({"jsonrpc":"2.0","id":9,"method":"SendMessage"})", {{"Authorization", bearer}}, 200,
       error(9, -32602, "message has no text part")},
      {"unknown task", "POST", "", R"({"jsonrpc":"2.0","id":10,"method":"tasks/get","params":{"id":"task-x"}})",
       {{"Authorization", bearer}}, 200, error(10, -32001, "task not found")},
      {"cancel unknown", "POST", "", R"({"jsonrpc":"2.0","id":11,"method":"CancelTask","params":{"id":5}})",
       {{"Authorization", bearer}}, 200, error(11, -32001, "task not found")},
      {"the address", "GET", "/", "", {}, 405,
       R"({"error":"POST JSON-RPC here; the Agent Card is at /.well-known/agent-card.json."})"},
      {"card by POST", "POST", "/.well-known/agent-card.json", "{}", {{"Authorization", bearer}}, 404, "Not found"},
      {"another path", "GET", "/tasks", "", {}, 404, "Not found"},
      {"a PUT", "PUT", "", "{}", {{"Authorization", bearer}}, 404, "Not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Reply r = send(tc.method, tc.path, tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.expected);
    EXPECT_EQ(r.authenticate, tc.status == 401 ? "Bearer" : "");
  }
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_EQ(state.status.get(kConn).value_or(""), "Listening");
}

TEST_F(A2aServer, TheCardNamesTheCompanionAndItsAddress) {
  const std::string shown = start();
  EXPECT_EQ(shown, endpoint());
  for (const char* path : {"/.well-known/agent-card.json", "/.well-known/agent.json/", "/.well-known/agent-card.json//"}) {
    SCOPED_TRACE(path);
    const Reply r = send("GET", path, "", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.json(), a2a_agent_card("Quon", endpoint()));
  }
  const OrderedJson card = a2a_agent_card("Quon", "http://127.0.0.1:1/hooks/a/b");
  std::vector<std::string> keys;
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "url", "version", "provider", "supportedInterfaces",
                                            "capabilities", "defaultInputModes", "defaultOutputModes", "skills",
                                            "securitySchemes", "security"}));
  EXPECT_EQ(card["description"], "Quon, a Quonvelli desktop companion reachable over A2A.");
  EXPECT_EQ(card["supportedInterfaces"].dump(),
            R"([{"url":"http://127.0.0.1:1/hooks/a/b","protocolBinding":"JSONRPC","protocolVersion":"1.0"}])");
  EXPECT_EQ(card["capabilities"].dump(),
            R"({"streaming":true,"pushNotifications":false,"stateTransitionHistory":false,"extendedAgentCard":false})");
  EXPECT_EQ(card["security"].dump(), R"([{"bearer":[]}])");
  EXPECT_NE(log_text().find("A2A channel listening"), std::string::npos);
}

TEST_F(A2aServer, BehindAPublicAddressTheCardGivesThatAddress) {
  connection("a2a", R"({"public_url":"https://agents.example/"})");
  const std::string shown = start();
  EXPECT_TRUE(shown.starts_with("https://agents.example/hooks/")) << shown;
  const OrderedJson card = send("GET", "/.well-known/agent-card.json", "", {}).json();
  EXPECT_EQ(card["url"], shown);
  EXPECT_EQ(card["supportedInterfaces"][0]["url"], shown);
  EXPECT_FALSE(state.ingress.any_public_route());
}

TEST_F(A2aServer, TheTokenSaysWhoTheCallerIs) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "peer_tokens",
                                   fmt::format("planner=other-token-0123456789; research={}", kResearch))
                  .ok());
  start();
  struct Case {
    std::string name;
    std::string_view token;
    OrderedJson params;
    std::string identity;
  };
  const auto with_meta = [](OrderedJson message_meta, OrderedJson params_meta, std::string id) {
    OrderedJson m = message("hi", id, std::move(message_meta));
    OrderedJson p{{"message", std::move(m)}};
    if (!params_meta.is_null()) p["metadata"] = std::move(params_meta);
    return p;
  };
  const std::vector<Case> cases{
      // A per-agent token names its caller, whatever the caller says.
      {"per-agent token", kResearch, with_meta({{"agentName", "root"}}, nullptr, "id-1"), "research"},
      {"stated name", kToken, with_meta({{"agentName", "<Bot>!"}}, nullptr, "id-2"), "shared:Bot"},
      {"symbols only fall through", kToken, with_meta({{"agentName", "<>!"}, {"from", "Relay:7"}}, nullptr, "id-3"),
       "shared:Relay7"},
      {"params metadata", kToken, with_meta(nullptr, {{"senderName", "planner two"}}, "id-4"), "shared:planner two"},
      {"no name", kToken, with_meta({{"agent", 5}}, nullptr, "id-5"), "shared:agent"},
  };
  for (const auto& tc : cases) allow(tc.identity, "owner");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = turns_seen().size();
    const std::size_t claimed_before = count_in_log("without proof of sender");
    const Reply r = rpc(call("message/send", tc.params), tc.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["result"]["status"]["state"], "TASK_STATE_COMPLETED") << r.body;
    const auto turns = turns_seen();
    ASSERT_EQ(turns.size(), before + 1);
    EXPECT_TRUE(turns.back().thread_key.ends_with(":" + tc.identity)) << turns.back().thread_key;
    // An owner reached through the shared token is answered as a guest.
    EXPECT_EQ(count_in_log("without proof of sender"), claimed_before + (tc.identity.starts_with("shared:") ? 1 : 0));
  }
}

TEST_F(A2aServer, TasksAreSentStreamedFoundAndSentAgain) {
  start();
  allow("shared:agent", "guest");
  const OrderedJson slash = rpc(call("message/send", {{"message", message("Hello", "m-slash")}}, "s1")).json();
  ASSERT_TRUE(slash.contains("result")) << slash.dump();
  const OrderedJson task = slash["result"];
  EXPECT_EQ(slash["id"], "s1");
  EXPECT_TRUE(task["id"].get<std::string>().starts_with("task-"));
  EXPECT_EQ(task["id"].get<std::string>().size(), 21u);
  EXPECT_TRUE(task["contextId"].get<std::string>().starts_with("ctx-"));
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(task["status"]["message"]["role"], "ROLE_AGENT");
  EXPECT_EQ(task["status"]["message"]["parts"].dump(), R"([{"text":"Hello from Quon.","mediaType":"text/plain"}])");
  EXPECT_EQ(task["status"]["message"]["messageId"].get<std::string>().size(), 32u);
  EXPECT_EQ(task["artifacts"][0]["parts"], task["status"]["message"]["parts"]);
  EXPECT_EQ(task["status"]["timestamp"], "2027-01-15T08:00:00.000Z");

  // The same message id again: the stored task, no second turn; in the 1.0 style wrapped.
  const OrderedJson again = rpc(call("SendMessage", {{"message", message("Hello", "m-slash")}}, 2)).json();
  EXPECT_EQ(again["result"], OrderedJson({{"task", task}}));
  EXPECT_EQ(turns_seen().size(), 1u);
  // Looked up by id in both styles, never canceled.
  for (const char* get : {"tasks/get", "GetTask"})
    EXPECT_EQ(rpc(call(get, {{"id", task["id"]}})).json()["result"], task) << get;
  EXPECT_EQ(rpc(call("tasks/cancel", {{"id", task["id"]}}, 3)).body,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"task cannot be canceled"}})");
  // A stream is one event carrying the final result; the context given is kept, cut to 128.
  const std::string context(140, 'c');
  const Reply streamed = rpc(call("message/stream", {{"message", message("Stream it", "m-stream")}, {"contextId", context}}, 4));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.content_type, "text/event-stream; charset=utf-8");
  ASSERT_TRUE(streamed.body.starts_with("data: ") && streamed.body.ends_with("}\n\n")) << streamed.body;
  EXPECT_EQ(streamed.body.find("\n\n"), streamed.body.size() - 2);
  const OrderedJson event = OrderedJson::parse(streamed.body.substr(6));
  EXPECT_EQ(event["id"], 4);
  EXPECT_EQ(event["result"]["contextId"], std::string(128, 'c'));
  EXPECT_EQ(event["result"]["status"]["state"], "TASK_STATE_COMPLETED");
  const Reply pascal = rpc(call("SendStreamingMessage", {{"message", message("Stream it", "m-stream")}}, 5));
  EXPECT_EQ(OrderedJson::parse(pascal.body.substr(6))["result"], OrderedJson({{"task", event["result"]}}));
  EXPECT_EQ(turns_seen().size(), 2u);
  EXPECT_EQ(turns_seen()[1].text, "Stream it");
}

// A message id is only found once its turn recorded the finished task: the same message sent
// while the first turn runs starts a turn of its own.
TEST_F(A2aServer, AMessageSentAgainWhileItsTurnRunsStartsATurnOfItsOwn) {
  std::atomic<bool> release{false};
  chat_port.run = [this, &release](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(mu);
      turns.push_back(input);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return ChannelTurnRun{.reply = "Done at last."};
  };
  start();
  allow("shared:agent", "guest");
  Reply first, second;
  std::thread held([&] { first = rpc(call("message/send", {{"message", message("Take your time", "m-held")}}, 1)); });
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 1; }));
  std::thread again([&] { second = rpc(call("message/send", {{"message", message("Take your time", "m-held")}}, 2)); });
  EXPECT_TRUE(test::eventually([&] { return turns_seen().size() == 2; })) << "the repeat starts its own turn";
  release = true;
  held.join();
  again.join();
  const OrderedJson one = first.json();
  const OrderedJson two = second.json();
  EXPECT_EQ(one["result"]["status"]["state"], "TASK_STATE_COMPLETED") << first.body;
  EXPECT_EQ(two["result"]["status"]["state"], "TASK_STATE_COMPLETED") << second.body;
  EXPECT_NE(one["result"]["id"], two["result"]["id"]);
  // Afterwards the message id gets a stored task, with no third turn.
  const OrderedJson third = rpc(call("message/send", {{"message", message("Take your time", "m-held")}}, 3)).json();
  EXPECT_EQ(third["result"]["status"]["state"], "TASK_STATE_COMPLETED") << third.dump();
  EXPECT_EQ(turns_seen().size(), 2u);
}

TEST_F(A2aServer, AFailedTurnAnswersAFailedTask) {
  start();
  allow("shared:agent", "guest");
  turn_starts_fail = true;
  const OrderedJson answer = rpc(call("message/send", {{"message", message("Fail", "m-fail")}})).json();
  const OrderedJson& task = answer["result"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_FAILED") << answer.dump();
  EXPECT_EQ(task["status"]["message"]["parts"][0]["text"], "The companion could not complete that request.");
  EXPECT_FALSE(task.contains("artifacts"));
  EXPECT_EQ(state.status.get(kConn).value_or(""), "A message failed; see log");
  EXPECT_NE(log_text().find("A2A channel turn failed: The companion could not be loaded."), std::string::npos);
}

// A turn that ran and whose model provider failed is a failure, never a completed task with the
// apology as its artifact.
TEST_F(A2aServer, AProviderThatFailedTheTurnAnswersAFailedTask) {
  start();
  allow("shared:agent", "guest");
  {
    std::lock_guard lock(mu);
    next_turn = ChannelTurnRun{.failure = "HTTP 502 from the model provider"};
  }
  const OrderedJson answer = rpc(call("SendMessage", {{"message", message("Hello", "m-provider")}})).json();
  const OrderedJson& task = answer["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_FAILED") << answer.dump();
  EXPECT_EQ(task["status"]["message"]["parts"][0]["text"], "The companion could not complete that request.");
  EXPECT_FALSE(task.contains("artifacts"));
  EXPECT_EQ(state.status.get(kConn).value_or(""), "A message failed; see log");
  EXPECT_NE(log_text().find("A2A channel turn failed: HTTP 502 from the model provider"), std::string::npos);
  // The stored task says the same to a later look-up.
  EXPECT_EQ(rpc(call("GetTask", {{"id", task["id"]}})).json()["result"], task);
}

// A get or cancel finds a task only for the caller that sent it: the per-agent token's name, or
// the shared token with the name stated in the call's metadata ("agent" when none).
TEST_F(A2aServer, ACallerFindsOnlyItsOwnTasks) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "peer_tokens",
                                   fmt::format("planner=other-token-0123456789; research={}", kResearch))
                  .ok());
  start();
  allow("shared:sdk-bot", "guest");
  allow("shared:agent", "guest");
  allow("research", "guest");
  const OrderedJson named_task =
      rpc(call("SendMessage", {{"message", message("Hi", "m-named", {{"agentName", "sdk-bot"}})}})).json()["result"]["task"];
  const OrderedJson unnamed_task = rpc(call("SendMessage", {{"message", message("Hi", "m-unnamed")}})).json()["result"]["task"];
  const OrderedJson research_task =
      rpc(call("SendMessage", {{"message", message("Hi", "m-research")}}), kResearch).json()["result"]["task"];
  ASSERT_TRUE(named_task["id"].is_string() && unnamed_task["id"].is_string() && research_task["id"].is_string());
  const std::string not_found = R"("error":{"code":-32001,"message":"task not found"})";
  const std::string not_cancelable = R"("error":{"code":-32002,"message":"task cannot be canceled"})";
  const OrderedJson as_sdk_bot = {{"agentName", "sdk-bot"}};
  struct Case {
    std::string name;
    std::string_view token;
    OrderedJson params;
    std::optional<OrderedJson> found;  // none: not found
  };
  const std::vector<Case> cases{
      {"shared, the name it sent with", kToken, {{"id", named_task["id"]}, {"metadata", as_sdk_bot}}, named_task},
      {"shared, no name, its own unnamed task", kToken, {{"id", unnamed_task["id"]}}, unnamed_task},
      {"shared, no name, a named caller's task", kToken, {{"id", named_task["id"]}}, std::nullopt},
      {"shared, another name", kToken, {{"id", named_task["id"]}, {"metadata", {{"agentName", "other"}}}}, std::nullopt},
      {"shared asks for an agent's task", kToken, {{"id", research_task["id"]}, {"metadata", as_sdk_bot}}, std::nullopt},
      {"agent's own", kResearch, {{"id", research_task["id"]}}, research_task},
      {"agent asks for a shared task", kResearch, {{"id", named_task["id"]}}, std::nullopt},
      {"another agent", "other-token-0123456789", {{"id", research_task["id"]}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Reply got = rpc(call("GetTask", tc.params), tc.token);
    const Reply cancel = rpc(call("CancelTask", tc.params), tc.token);
    if (tc.found) {
      EXPECT_EQ(got.json()["result"], *tc.found) << got.body;
      EXPECT_NE(cancel.body.find(not_cancelable), std::string::npos) << cancel.body;
    } else {
      EXPECT_NE(got.body.find(not_found), std::string::npos) << got.body;
      EXPECT_NE(cancel.body.find(not_found), std::string::npos) << cancel.body;
    }
  }
}

TEST(A2aText, MessageTextsAndAgentNames) {
  const struct {
    std::string message;
    std::string text;
  } texts[] = {
      {R"({"parts":[{"text":" one "},{"data":{"n":1}},{"file":{}},{"text":"two"}]})", "one \n[data]\n{\"n\":1}\ntwo"},
      {R"({"parts":[{"data":{"n":1}}]})", "[data]\n{\"n\":1}"},
      {R"({"parts":[{"data":null},{"text":5}]})", ""},
      {R"({"parts":{"text":"x"}})", ""},
      {R"("text")", ""},
  };
  for (const auto& tc : texts) EXPECT_EQ(a2a_message_text(OrderedJson::parse(tc.message)), tc.text) << tc.message;
  const struct {
    std::string in, out;
  } names[] = {{" Ana <ana@example.org>! ", "Ana ana@example.org"}, {"n:a_m-e.1", "na_m-e.1"},
               {"Ünïcødé 名前", "Ünïcødé 名前"}, {std::string(70, 'x'), std::string(64, 'x')}, {"<>", ""}};
  for (const auto& tc : names) EXPECT_EQ(sanitize_agent_name(tc.in), tc.out) << tc.in;
}

TEST(A2aPeerTokens, PairsAreSplitAtCommasSemicolonsAndLines) {
  EXPECT_EQ(parse_a2a_peer_tokens("a=1, b:2;c = 3\nd==4\n=5, e=, <>=6, f"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "=4"}}));
}

TEST(A2aTaskStore, KeepsTheNewestTwoHundredAndReplacesATaskById) {
  A2aTasks tasks;
  const auto task = [](int n, std::string_view state) {
    return OrderedJson{{"id", fmt::format("task-{}", n)}, {"status", {{"state", state}}}};
  };
  tasks.store({"c", "shared:a", std::string("shared:a\0m0", 11), task(0, "TASK_STATE_WORKING")});
  tasks.store({"c", "shared:a", std::string("shared:a\0m0", 11), task(0, "TASK_STATE_COMPLETED")});
  EXPECT_EQ((*tasks.find_task("c", "shared:a", "task-0"))["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_FALSE(tasks.find_task("c", "shared:b", "task-0"));
  EXPECT_FALSE(tasks.find_task("d", "shared:a", "task-0"));
  tasks.store({"c", "research", "", task(900, "TASK_STATE_COMPLETED")});
  EXPECT_FALSE(tasks.find_task("c", "shared:a", "task-900")) << "a per-agent token's task is its own";
  EXPECT_TRUE(tasks.find_task("c", "research", "task-900"));
  EXPECT_TRUE(tasks.find_by_message_key("c", std::string("shared:a\0m0", 11)));
  EXPECT_FALSE(tasks.find_by_message_key("c", ""));
  for (int n = 1; n <= 200; ++n) tasks.store({"c", "shared:a", "", task(n, "TASK_STATE_COMPLETED")});
  EXPECT_FALSE(tasks.find_task("c", "shared:a", "task-0"));
  EXPECT_TRUE(tasks.find_task("c", "shared:a", "task-1"));
  EXPECT_TRUE(tasks.find_task("c", "shared:a", "task-200"));
}

// The SDK's client speaks A2A 1.0: it reads the card, sends, streams, and sends a message id
// again; a failed turn reaches it as a failed task.
class A2aSdkClient : public A2aServer {
 protected:
  Json node(std::vector<std::string> args) {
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
    EXPECT_TRUE(out.is_object()) << ran->out << ran->err;
    EXPECT_FALSE(out.contains("error")) << out.dump();
    return out;
  }
};

TEST_F(A2aSdkClient, TalksStreamsAndResendsThroughTheSdk) {
  start();
  allow("shared:sdk-bot", "guest");
  // The SDK reads the card relative to the address it is given, so the address ends in "/".
  const Json out = node({endpoint() + "/", std::string(kToken)});
  EXPECT_EQ(out["card"]["name"], "Quon");
  EXPECT_EQ(out["card"]["description"], "Quon, a Quonvelli desktop companion reachable over A2A.");
  EXPECT_EQ(out["card"]["supportedInterfaces"][0]["url"], endpoint());
  EXPECT_EQ(out["card"]["supportedInterfaces"][0]["protocolBinding"], "JSONRPC");
  EXPECT_EQ(out["card"]["capabilities"]["streaming"], true);
  EXPECT_EQ(out["card"]["skills"][0]["id"], "chat");

  const Json& sent = out["sent"];
  EXPECT_EQ(sent["status"]["state"], "TASK_STATE_COMPLETED") << sent.dump();
  EXPECT_EQ(sent["status"]["message"]["parts"][0]["text"], "Hello from Quon.");
  EXPECT_EQ(sent["artifacts"][0]["parts"][0]["text"], "Hello from Quon.");
  ASSERT_EQ(out["stream"].size(), 1u) << out["stream"].dump();
  EXPECT_EQ(out["stream"][0]["task"]["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(out["again"]["id"], sent["id"]);
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "Hello from the SDK");
  EXPECT_EQ(turns[1].text, "Stream from the SDK");
}

TEST_F(A2aSdkClient, AFailedTurnReachesTheSdkAsAFailedTask) {
  start();
  allow("shared:sdk-bot", "guest");
  turn_starts_fail = true;
  const Json out = node({endpoint() + "/", std::string(kToken), "fail"});
  EXPECT_EQ(out["failed"]["status"]["state"], "TASK_STATE_FAILED") << out.dump();
  EXPECT_EQ(out["failed"]["status"]["message"]["parts"][0]["text"], "The companion could not complete that request.");
}

}  // namespace
}  // namespace qv::channels::test_support
