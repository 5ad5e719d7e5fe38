// The real quonvelli binary: a companion on an Anthropic-dialect gateway calls web_search,
// the provider's hosted search answers it from the same loopback peer, and the cited
// sources and answer reach the model in the tool result.
#include <gtest/gtest.h>

#include <mutex>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// One peer plays both the chat model and the hosted search, telling the requests apart by their
// body text. Its handler fills two vectors, one per kind of request, while the program runs a
// single chat turn; the test body then takes the same mutex and reads them. The gateway and its
// key have to be in place before the chat call, since the turn depends on both.
TEST(WebToolsEndToEnd, AWebSearchCallIsAnsweredByTheProvidersHostedSearch) {
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> turn_bodies;
  std::vector<Json> hosted_bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The turn's first line is written beside it; "-" says nothing.
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    // Parsing without exceptions turns a malformed body into a discarded value instead of throwing
    // inside the peer's handler.
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    // This match comes before the turn count, so a hosted search never shifts which request counts
    // as the first turn. The text holds the query without the spaces the tool call puts around it,
    // so an untrimmed query would fall through and be recorded as a turn.
    if (request.body.find("Search the web for: tram 28 timetable") != std::string::npos) {
      hosted_bodies.push_back(body);
      return test::FakeProvider::json(
          200,
          R"({"content":[{"type":"web_search_tool_result","content":[{"url":"https://carris.example/28","title":"Tram 28"}]},)"
          R"({"type":"text","text":"Tram 28 runs every 12 minutes.","citations":[{"url":"https://carris.example/28","title":"Tram 28","cited_text":"every 12 minutes"}]}]})",
          {{"Content-Type", "application/json"}});
    }
    turn_bodies.push_back(body);
    // The first turn request gets the tool call; later ones get the final text, which ends the
    // turn.
    if (turn_bodies.size() == 1)
      return test::FakeProvider::anthropic_tool_use({{"toolu_1", "web_search", R"({"query":" tram 28 timetable ","count":3})"}});
    return test::FakeProvider::anthropic_message("Every 12 minutes.");
  });
  test::ProgramHome home;
  test::point_quon_at_anthropic_gateway(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  auto answer =
      island->call("chat_send", {{"query", "When does tram 28 run?"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Every 12 minutes.");

  std::lock_guard lock(mu);
  ASSERT_EQ(hosted_bodies.size(), 1u);
  // The call's count of 3 arrives as max_uses. Comparing the dumped text also fails on an extra
  // key or a second tool.
  EXPECT_EQ(hosted_bodies[0]["tools"].dump(), R"([{"max_uses":3,"name":"web_search","type":"web_search_20250305"}])");
  EXPECT_EQ(hosted_bodies[0]["max_tokens"], 4096);
  // The second body carries the tool result and is indexed below, so fewer than two must stop the
  // test here.
  ASSERT_GE(turn_bodies.size(), 2u);
  std::set<std::string> offered;
  for (const auto& tool : turn_bodies[0]["tools"]) offered.insert(tool.value("name", ""));
  EXPECT_TRUE(offered.contains("web_search"));
  EXPECT_TRUE(offered.contains("web_fetch"));
  std::optional<Json> result;
  for (const auto& m : turn_bodies[1]["messages"]) {
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    for (const auto& part : m["content"])
      if (part.value("type", "") == "tool_result" && part.value("tool_use_id", "") == "toolu_1") {
        const Json& c = part["content"];
        // Tool result content may be a plain string or a list of blocks; for a list, the first
        // block's text is read.
        std::string text = c.is_string() ? c.get<std::string>() : c[0].value("text", "");
        result = Json::parse(text, nullptr, false);
      }
  }
  ASSERT_TRUE(result) << turn_bodies[1].dump();
  EXPECT_EQ((*result)["query"], "tram 28 timetable");
  // The page appears both as a search hit and as a citation, yet gives one entry, with the cited
  // text as its snippet.
  EXPECT_EQ((*result)["results"].dump(),
            R"([{"snippet":"every 12 minutes","title":"Tram 28","url":"https://carris.example/28"}])");
  EXPECT_EQ((*result)["untrusted"], true);
  EXPECT_EQ((*result)["answer"], "Tram 28 runs every 12 minutes.");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
