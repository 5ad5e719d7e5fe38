// Hand-off of long work through the real quonvelli binary: a turn that runs long is reminded
// that it may hand off, its next answer tells the person what is left, and the rest of the
// work runs as a background task of the conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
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

constexpr std::string_view kCompanion = "quon";
constexpr std::string_view kLeft = "I still need to compare the two fares; that takes a few more minutes.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

// (acknowledgment, status) of the program's background tasks.
std::vector<std::pair<std::string, std::string>> tasks(const test::ProgramHome& home) {
  std::vector<std::pair<std::string, std::string>> out;
  auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare("SELECT acknowledgment, status FROM background_tasks ORDER BY created_at, id");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->text(0), st->text(1));
  }
  return out;
}

TEST(HandOffEndToEnd, ALongTurnTellsThePersonWhatIsLeftAndItsWorkFinishesInTheBackground) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request.body, "was handed to you because it takes a while"))
      return test::FakeProvider::chat_completion("The cheapest train leaves at nine.");
    // Woken by the report, the companion only answers.
    if (has(request.body, "Its report is already shown in the conversation."))
      return test::FakeProvider::chat_completion("Book it early.");
    // Only the turn's own requests offer tools; a side call gets nothing useful.
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    if (has(request.body, "the person is still waiting"))
      return test::FakeProvider::chat_tool_calls({{"c-left", "tool_output_read", R"({"id":"none"})"}},
                                                 std::string(kLeft));
    // Each step of the inline work takes a while, so the turn passes its hand-off point.
    static std::atomic<int> step{0};
    auto slow = test::FakeProvider::chat_tool_calls(
        {{"c-" + std::to_string(++step), "tool_output_read", R"({"id":"none"})"}});
    slow.stall_before_head = 8s;
    return slow;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;

  const long long send = island->send(
      "chat_send", {{"query", "Find me the cheapest train to Porto"}, {"context", nullptr}, {"companionId", kCompanion}});
  const Json answered = island->answer(send, 90s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], kLeft);

  std::vector<std::pair<std::string, std::string>> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found = tasks(home);
        return found.size() == 1 && found[0].second == "completed";
      },
      60s))
      << (found.empty() ? std::string("no task") : found[0].first + " / " + found[0].second);
  EXPECT_EQ(found[0].first, kLeft);

  // The reminder went out once, with the request after the inline run passed the point.
  int reminded = 0;
  for (const auto& r : peer.requests())
    if (has(r.body, "the person is still waiting")) ++reminded;
  EXPECT_EQ(reminded, 1);
  EXPECT_EQ(keyed.program->stop(), 0);
}

constexpr std::string_view kConn = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
constexpr std::string_view kVisitor = "00112233445566778899aabbccddeeff";
constexpr std::string_view kStepLine = "Comparing the train fares now; the answer comes here in a few minutes.";

// The decision model's answer to the reply-mode question: `mode` with a clear lead.
std::string mode_answer(std::string_view mode) {
  OrderedJson probabilities = OrderedJson::object();
  for (std::string_view m : {"direct", "quick_work", "long_work", "desktop"}) probabilities[std::string(m)] = m == mode ? 0.94 : 0.02;
  OrderedJson answer{{"model", "morph/reflex"},
                     {"answers",
                      {{"mode", {{"type", "choice"}, {"choice", mode}, {"probabilities", probabilities}, {"confidence", 0.94}}}}}};
  return answer.dump();
}

// A web chat message the decision model judges long work goes to the background at once:
// the chat hears the line written for it, and the task continues the work.
TEST(HandOffEndToEnd, AChannelMessageJudgedLongWorkIsHandedToTheBackgroundAtOnce) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request.body, "You write the one line a companion sends"))
      return test::FakeProvider::chat_completion(std::string(kStepLine));
    if (has(request.body, "was handed to you because it takes a while"))
      return test::FakeProvider::chat_completion("The cheapest train leaves at nine.");
    return test::FakeProvider::chat_completion("Hello! How can I help?");
  });
  test::FakeProvider decisions;
  decisions.set_handler([](const test::RecordedRequest& request) {
    if (!has(request.body, "How much work does answering it take?")) return test::FakeProvider::json(404, "{}");
    const bool trains = has(request.body, "\"newMessage\":\"Find me the cheapest train to Porto\"");
    return test::FakeProvider::json(200, mode_answer(trains ? "long_work" : "direct"));
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_routed_web_chat(home, kConn, kVisitor, port));
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decisions.base_url()});
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const std::string endpoint = test::open_routed_web_chat(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto say = [&](std::string text) -> std::string {
      http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = OrderedJson({{"visitor", kVisitor}, {"text", text}}).dump();
      request.total_timeout = 60s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
      if (!answer || answer->status != 200) return "";
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : "";
    };
    EXPECT_EQ(say("Hi there"), "Hello! How can I help?");
    EXPECT_EQ(say("Find me the cheapest train to Porto"), kStepLine);
  }
  runtime.shutdown(5s);

  std::vector<std::pair<std::string, std::string>> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found = tasks(home);
        return found.size() == 1 && found[0].second == "completed";
      },
      60s))
      << (found.empty() ? std::string("no task") : found[0].first + " / " + found[0].second);
  EXPECT_EQ(found[0].first, kStepLine);
  // The long request was judged with the conversation before it.
  bool judged_with_earlier = false;
  for (const auto& r : decisions.requests())
    judged_with_earlier = judged_with_earlier || (has(r.body, "Find me the cheapest train to Porto") &&
                                                  has(r.body, "\"earlierConversation\":\"Hi there\""));
  EXPECT_TRUE(judged_with_earlier);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
