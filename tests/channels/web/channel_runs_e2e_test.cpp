// A web-chat visitor's turn in the real quonvelli binary meets the person's stop and the
// pause of every companion like a desktop turn does, and what the visitor is told never
// names the owner's model or an owner-only command.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConn = "dddddddddddddddddddddddddddddddd";
constexpr std::string_view kVisitor = "ffeeddccbbaa99887766554433221100";
constexpr std::string_view kPaused =
    "Quonvelli is paused. Resume it to let companions work again. Send /resume to resume.";

// The built-in companion answers through the custom gateway at the loopback peer.
void seed(const test::ProgramHome& home, const test::FakeProvider& peer, int port) {
  ASSERT_TRUE(test::seed_loopback_companion(home, peer.base_url()));
  ASSERT_TRUE(test::seed_web_chat(home, kConn, kVisitor, port));
}

// The model calls of the turn, without the one line a turn may say while it works.
std::size_t model_calls(const test::FakeProvider& peer) {
  std::size_t n = 0;
  for (const auto& r : peer.requests())
    if (r.path().ends_with("/chat/completions") && !test::is_step_line_request(r)) ++n;
  return n;
}

// One running program with its web chat open, and a visitor who writes to it.
struct VisitorChat {
  explicit VisitorChat(test::FakeProvider& peer) : port(test::free_loopback_port()) {
    seed(home, peer, port);
    program.emplace(home);
    if (program->started()) settings = program->connect("settings");
    if (!settings) return;
    (void)settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}});
    endpoint = test::wait_for_channel_endpoint(*settings, kConn);
  }
  ~VisitorChat() {
    runtime.shutdown(5s);
    if (program) {
      EXPECT_EQ(program->stop(), 0);
    }
  }
  // The visitor's message; the future gives the reply text ("" with the test failed).
  std::future<std::string> say(std::string text) {
    http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = OrderedJson({{"visitor", kVisitor}, {"text", std::move(text)}}).dump();
    request.total_timeout = 90s;
    auto sent = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future);
    return std::async(std::launch::deferred, [sent = std::move(sent)]() mutable -> std::string {
      auto answer = sent.get();
      if (!answer.ok()) {
        ADD_FAILURE() << answer.error().message;
        return "";
      }
      const Json body = Json::parse(answer->body, nullptr, false);
      if (answer->status != 200 || !body.is_object() || !body["reply"].is_string()) {
        ADD_FAILURE() << answer->status << " " << answer->body;
        return "";
      }
      return body["reply"].get<std::string>();
    });
  }

  test::ProgramHome home;
  int port;
  std::optional<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;
  std::string endpoint;
  AsyncRuntime runtime{1, 1};
  http::HttpClient client{runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}}};
};

// The visitor's turn waits on its first model call, which would ask for a tool round and a
// second call; the person stops it, or pauses everything, meanwhile. The stop finds the
// running turn, and the turn neither runs its tools, nor calls the model again, nor
// delivers what the model would have said.
TEST(ChannelRunsEndToEnd, StopAndPauseReachAVisitorsTurnInProgress) {
  const struct {
    const char* name;
    const char* command;
    Json args;
    std::string reply;  // what the visitor is told
  } cases[] = {
      {"stop", "chat_stop", Json::object(), "Stopped by the user."},
      {"pause everything", "set_paused_all", Json{{"paused", true}}, std::string(kPaused)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::FakeProvider peer;
    peer.set_handler([](const test::RecordedRequest& request) {
      const Json body = Json::parse(request.body, nullptr, false);
      for (const auto& m : body.value("messages", Json::array()))
        if (m.value("role", "") == "tool") return test::FakeProvider::chat_completion("Done.");
      // Held long enough for the test to stop it; a turn nobody stops gets it afterwards.
      test::FakeReply call = test::FakeProvider::chat_tool_calls({{"call_1", "remember", R"({"fact":"likes tea"})"}});
      call.stall_before_head = 15s;
      return call;
    });
    VisitorChat chat(peer);
    ASSERT_TRUE(chat.settings);
    ASSERT_FALSE(chat.endpoint.empty());

    auto reply = chat.say("Remember that I like tea");
    ASSERT_TRUE(test::eventually([&] { return model_calls(peer) >= 1; }, 30s));
    const Json answer = chat.settings->call(tc.command, tc.args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    if (std::string_view(tc.command) == "chat_stop") {
      EXPECT_EQ(answer["ok"]["hadActiveRun"], true);
      EXPECT_EQ(answer["ok"]["companionId"], "quon");
    }
    EXPECT_EQ(reply.get(), tc.reply);
    EXPECT_EQ(model_calls(peer), 1u);
  }
}

// While everything is paused, the visitor's messages are answered with the notice, which
// tells how to resume, and no turn starts; after the resume the next message runs a turn.
TEST(ChannelRunsEndToEnd, AVisitorIsToldOfThePauseAndHowToResume) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello again."); });
  VisitorChat chat(peer);
  ASSERT_TRUE(chat.settings);
  ASSERT_FALSE(chat.endpoint.empty());
  ASSERT_EQ(chat.settings->call("set_paused_all", {{"paused", true}})["ok"], true);
  EXPECT_EQ(chat.say("Hi").get(), kPaused);
  EXPECT_EQ(model_calls(peer), 0u);
  ASSERT_EQ(chat.settings->call("set_paused_all", {{"paused", false}})["ok"], false);
  EXPECT_EQ(chat.say("Hi").get(), "Hello again.");
}

// A turn whose model is unavailable tells the visitor which model, as it tells the owner.
TEST(ChannelRunsEndToEnd, AVisitorIsToldWhichModelIsUnavailable) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) {
    return test::FakeProvider::error(404, "No endpoints found for scripted-model.");
  });
  VisitorChat chat(peer);
  ASSERT_TRUE(chat.settings);
  ASSERT_FALSE(chat.endpoint.empty());
  const std::string reply = chat.say("Hi").get();
  EXPECT_EQ(reply,
            "Quonvelli is connected to WebChat, but Quon's AI model (scripted-model) is unavailable at Custom gateway. "
            "In Quonvelli, choose another model under Companions → Appearance, then send your message again.");
  // The connection's status says the model is the problem.
  Json listing;
  EXPECT_TRUE(test::eventually([&] {
    listing = chat.settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == kConn && test::channel_status_is(c, "Companion model unavailable")) return true;
    return false;
  }, 30s)) << listing.dump();
}

}  // namespace
}  // namespace qv
