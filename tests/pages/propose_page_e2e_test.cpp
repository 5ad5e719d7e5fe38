// The real quonvelli binary: a companion's turn calls propose_page, the page is stored as
// proposed for the person's card, and the windows list it.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The fake provider plays the model: its first answer asks for two pages, one without a title, and
// its next one ends the turn. The test then compares what the windows list with what the model was
// told about each call.
TEST(ProposePageEndToEnd, ATurnProposesAPageThatTheWindowsList) {
  test::FakeProvider peer;
  // The lock guards turn_bodies, which the provider's handler fills while the program runs and the
  // test reads at the end.
  std::mutex mu;
  std::vector<Json> turn_bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    // These side requests get a filler answer and are not recorded. That keeps turn_bodies[0] the
    // turn's first request and turn_bodies[1] the one that carries the tool results.
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    std::lock_guard lock(mu);
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
    // inside the handler.
    turn_bodies.push_back(Json::parse(request.body, nullptr, false));
    // The body is already pushed, so a size of 1 means this is the first request of the turn.
    // Calling the tools again on later requests would keep the turn from ending.
    if (turn_bodies.size() == 1)
      return test::FakeProvider::anthropic_tool_use(
          {{"toolu_1", "propose_page", R"({"title":" Water log ","description":"Glasses of water per day"})"},
           {"toolu_2", "propose_page", R"({"title":"","description":"no title"})"}});
    return test::FakeProvider::anthropic_message("A card is below.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  {
    // Settings are read and written under the home's own folders, and before the program starts,
    // so that it finds the custom provider when it loads them.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    s.custom_base_url = peer.base_url();
    s.custom_dialect = settings::Dialect::anthropic;
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // The key goes in through the running program, so this must come before the chat that needs it.
  ASSERT_TRUE(test::store_gateway_key(*settings));
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  auto answer = island->call("chat_send", {{"query", "Help me drink more water"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  auto listed = island->call("pages_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // Two calls were made but one page is listed: the call with the empty title stored nothing.
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const Json& page = listed["ok"][0];
  // The model sent " Water log ", so the spaces around the title were trimmed before it was
  // stored.
  EXPECT_EQ(page["title"], "Water log");
  EXPECT_EQ(page["status"], "proposed");
  EXPECT_EQ(page["companionId"], "quon");
  EXPECT_EQ(page["id"].get<std::string>().size(), 32u);

  std::lock_guard lock(mu);
  ASSERT_GE(turn_bodies.size(), 2u);
  std::set<std::string> offered;
  for (const auto& tool : turn_bodies[0]["tools"]) offered.insert(tool.value("name", ""));
  EXPECT_TRUE(offered.contains("propose_page"));
  EXPECT_TRUE(offered.contains("propose_page_edit"));
  std::map<std::string, Json> results;
  for (const auto& m : turn_bodies[1]["messages"]) {
    // Tool results travel in user messages whose content is a list. A user message with plain text
    // has a string there and is passed over.
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    for (const auto& part : m["content"])
      if (part.value("type", "") == "tool_result") {
        const Json& c = part["content"];
        // A tool result may hold its text directly or in a list of blocks, and either form is
        // accepted here.
        std::string text = c.is_string() ? c.get<std::string>() : c[0].value("text", "");
        results[part.value("tool_use_id", "")] = Json::parse(text, nullptr, false);
      }
  }
  // The model is told the same id the windows see. A missing result would be inserted as null by
  // the index and fail the comparison.
  EXPECT_EQ(results["toolu_1"]["pageId"], page["id"]);
  EXPECT_EQ(results["toolu_2"].dump(), R"({"error":"Give the page a short title."})");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
