// First lines through the real quonvelli binary: a room turn that starts work says its line
// in the room, as the companion's message, before the reply the work ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLine = "Looking through the release notes now.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

TEST(FirstLinesEndToEnd, ARoomTurnSaysItsFirstLineInTheRoomBeforeItsWork) {
  test::FakeProvider peer;
  // The handler tells calls apart by what their body holds. A call with both the room's text and a
  // tool list belongs to the companion's turn; once a tool result is in it, "tool_call_id" appears
  // and the final reply is due. Other calls get "A title", so they can't use up or disturb the
  // turn's two answers.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request.body, "in the room #lab") && has(request.body, "\"tools\"")) {
      if (has(request.body, "\"tool_call_id\"")) return test::FakeProvider::chat_completion("The notes say ship it.");
      // kLine travels as the text beside the tool call, which is where the turn gets its first
      // line here. What the tool returns for this id is not checked.
      return test::FakeProvider::chat_tool_calls({{"c-notes", "tool_output_read", R"({"id":"none"})"}},
                                                 std::string(kLine));
    }
    return test::FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = *keyed.workspace;

  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {"quon"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  const Json answer =
      workspace.call("room_send", {{"roomId", room_id}, {"prompt", "Should we ship?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["reply"]["text"], "The notes say ship it.");

  const Json listed = workspace.call("room_messages", {{"roomId", room_id}, {"parentId", nullptr}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::vector<std::string> said;
  // Author and text are joined so one comparison covers who spoke, what was said, the order and
  // the count. A first line stored twice, or after the reply, fails it.
  for (const auto& m : listed["ok"]) said.push_back(m["authorName"].get<std::string>() + ": " + m["text"].get<std::string>());
  EXPECT_EQ(said, (std::vector<std::string>{"You: Should we ship?", "Quon: " + std::string(kLine),
                                            "Quon: The notes say ship it."}));
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
