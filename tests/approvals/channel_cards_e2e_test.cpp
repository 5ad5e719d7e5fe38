// The real quonvelli binary: a guest of the web chat asks for something that sends data; the
// approval card of that turn reaches the island with the line saying where the request came
// from above its description, and the island's denial reaches the guest's reply.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>
#include <fstream>
#include <future>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/support/web_chat_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConn = "dddddddddddddddddddddddddddddddd";
constexpr std::string_view kVisitor = "ffeeddccbbaa99887766554433221100";

// The guest's message makes the companion post a form; the round after echoes the tool result.
void script_provider(test::FakeProvider& peer) {
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") return test::FakeProvider::chat_completion("tool said " + m.value("content", ""));
    return test::FakeProvider::chat_tool_calls(
        {{"call_post", "web_fetch", R"({"url":"https://forms.example/submit","method":"POST","body":{"name":"Ada"}})"}});
  });
}

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program with the web chat "Front desk" of the built-in companion listening, the
// gateway's key stored, and the island connected; a guest's message is posted to the chat.
class ChannelCardsEndToEnd : public ::testing::Test {
 protected:
  // `guest_guard` is what `channel_guard_set` gives the guests, when it is an object.
  void open(const Json& guest_guard = nullptr) {
    test::point_quon_at_gateway(home, peer.base_url());
    const int port = test::free_loopback_port();
    ASSERT_TRUE(test::seed_web_chat(home, kConn, kVisitor, port, "Front desk"));
    program.emplace(home);
    ASSERT_TRUE(program->started());
    settings = program->connect("settings");
    island = program->connect("island");
    ASSERT_TRUE(settings && island);
    ASSERT_TRUE(test::store_gateway_key(*settings));
    if (guest_guard.is_object()) {
      const Json guard = settings->call("channel_guard_set", {{"guard", {{"guest", guest_guard}}}});
      ASSERT_TRUE(guard.contains("ok")) << guard.dump();
    }
    endpoint = test::wait_for_channel_endpoint(*settings, kConn);
    ASSERT_FALSE(endpoint.empty());
  }

  // The guest's message, posted; the request stays open until the turn answers it.
  std::future<http::HttpResult> post(std::string_view text, std::chrono::seconds limit) {
    http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = OrderedJson({{"visitor", kVisitor}, {"text", text}}).dump();
    request.total_timeout = limit;
    return asio::co_spawn(runtime.executor(), client->send(std::move(request)), asio::use_future);
  }

  // The runtime stops before the program, as the guest's requests have ended by then.
  void stop() {
    client.reset();
    runtime.shutdown(5s);
  }
  void TearDown() override {
    stop();
    if (program && !HasFatalFailure()) {
      EXPECT_EQ(program->stop(), 0);
    }
  }

  test::FakeProvider peer;
  test::ProgramHome home;
  std::optional<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings, island;
  std::string endpoint;
  AsyncRuntime runtime{1, 1};
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

TEST_F(ChannelCardsEndToEnd, AGuestsCardSaysWhereTheRequestCameFrom) {
  script_provider(peer);
  ASSERT_NO_FATAL_FAILURE(open());

  // The visitor's request stays open while the turn waits on the card.
  auto sent = post("Please send my name to the form", 90s);
  auto card = island->next_event_named("approval-card");
  ASSERT_TRUE(card) << "the guest's turn asked at the gate\n" << read_log(home);
  const std::string detail = (*card)["detail"];
  EXPECT_TRUE(detail.starts_with("Asked from Front desk by a guest.\n\n")) << detail;
  EXPECT_NE(detail.find("POST https://forms.example/submit"), std::string::npos) << detail;
  const std::string id = (*card)["requestId"];
  EXPECT_TRUE(island->call("approval_decision", {{"requestId", id}, {"decision", "deny"}, {"reason", "not today"}})
                  ["ok"].is_null());

  auto reply = sent.get();
  ASSERT_TRUE(reply.ok()) << reply.error().message << "\n" << read_log(home);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("The user denied this action. Nothing ran. Their reason:"), std::string::npos)
      << reply->body;
  EXPECT_NE(reply->body.find("not today"), std::string::npos) << reply->body;
}

// A channel message's turn changes the approval rules as any turn does: a stricter rule is
// saved at once, a wider one waits on the person's card.
TEST_F(ChannelCardsEndToEnd, AChannelTurnSavesAStricterRuleAndAsksTheCardForAWiderOne) {
  // Shared with the handler, which may still run while the fixture stops the program.
  struct Offered {
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto offered = std::make_shared<Offered>();
  peer.set_handler([offered](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    // Each message of the guest is answered by its own tool call, then by that call's result.
    const Json messages = body.is_object() ? body.value("messages", Json::array()) : Json::array();
    Json last = Json::object(), result;
    for (const auto& m : messages) {
      if (m.value("role", "") == "tool") result = m;
      if (m.value("role", "") == "user" && m.dump().find("From now on") != std::string::npos) {
        last = m;
        result = nullptr;
      }
    }
    if (result.is_object()) return test::FakeProvider::chat_completion("tool said " + result.value("content", ""));
    {
      std::lock_guard lock(offered->mu);
      for (const auto& tool : body.value("tools", Json::array())) offered->names.push_back(tool["function"]["name"]);
    }
    if (last.dump().find("ask before pushing") != std::string::npos)
      return test::FakeProvider::chat_tool_calls(
          {{"call_ask", "approval_rules", R"({"action":"add","effect":"ask","class":"terminal","target":"git push"})"}});
    return test::FakeProvider::chat_tool_calls(
        {{"call_allow", "approval_rules", R"({"action":"add","effect":"allow","class":"terminal","target":"git status"})"}});
  });
  ASSERT_NO_FATAL_FAILURE(open({{"approvalRules", true}}));

  auto stricter = post("From now on ask before pushing", 60s).get();
  ASSERT_TRUE(stricter.ok()) << stricter.error().message << "\n" << read_log(home);
  EXPECT_NE(stricter->body.find("The Ask rule is saved."), std::string::npos) << stricter->body;
  EXPECT_EQ(island->call("approval_pending")["ok"], Json::array()) << "no card for a stricter rule";

  auto wider = post("From now on allow git status", 90s);
  auto card = island->next_event_named("approval-card");
  ASSERT_TRUE(card) << "the wider rule waits on the person\n" << read_log(home);
  EXPECT_EQ((*card)["display"], "Add an Allow rule");
  EXPECT_EQ((*card)["class"], "security");
  const std::string detail = (*card)["detail"];
  EXPECT_TRUE(detail.ends_with("Allow commands that match “git status”.")) << detail;
  EXPECT_TRUE(island->call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "deny"}, {"reason", nullptr}})
                  ["ok"].is_null());
  auto reply = wider.get();
  ASSERT_TRUE(reply.ok()) << reply.error().message << "\n" << read_log(home);
  EXPECT_NE(reply->body.find("The user denied this action. Nothing ran."), std::string::npos) << reply->body;

  std::vector<std::string> targets;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    for (const auto& rule : settings::load_settings().review_rules) targets.push_back(rule.target.value_or(""));
  }
  EXPECT_EQ(targets, std::vector<std::string>{"git push"}) << "the wider rule the person denied is not kept";
  stop();
  {
    std::lock_guard lock(offered->mu);
    const auto& names = offered->names;
    EXPECT_NE(std::find(names.begin(), names.end(), "approval_rules"), names.end()) << "the rules were offered";
  }
}

}  // namespace
}  // namespace qv
