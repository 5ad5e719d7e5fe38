// A background task's turn on Anthropic's own host, played over TLS inside a private network:
// the provider's own web search in the task's reply shows on the task's entry, its progress
// naming the task, the task's conversation and the task's run.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/hosted_provider.h"
#include "tests/support/private_network.h"
#include "tests/support/seeded_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// A reply that searched the web on the provider's side, found one page, then answered.
FakeReply searched_answer() {
  // The blocks follow the order of a provider-side search: the call, its result, then the text.
  // The result names its call through tool_use_id, so both must carry srvtoolu_1, the id the test
  // later expects in toolCall.
  OrderedJson content = OrderedJson::array();
  content.push_back({{"type", "server_tool_use"}, {"id", "srvtoolu_1"}, {"name", "web_search"},
                     {"input", {{"query", "Lisbon weather"}}}});
  content.push_back({{"type", "web_search_tool_result"}, {"tool_use_id", "srvtoolu_1"},
                     {"content", OrderedJson::array({{{"type", "web_search_result"}, {"url", "https://weather.example/lisbon"},
                                                      {"title", "Lisbon forecast"}}})}});
  content.push_back({{"type", "text"}, {"text", "Sunny in Lisbon."}});
  OrderedJson message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", content},
                         {"stop_reason", "end_turn"}};
  return FakeProvider::json(200, message.dump());
}

TEST(BackgroundHostedSearchEndToEnd, AWebSearchOfATasksTurnShowsOnTheTasksEntry) {
  // unavailable() gives the reason as text, and an empty text means the test can run.
  if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::HostedProviderProgram run(
      "api.anthropic.com",
      [](const test::RecordedRequest& r) {
        // One host answers the splitter, both tasks and other requests, so the handler tells them
        // apart by text in the body. The task texts are matched with their JSON quotes: the
        // person's "Check the weather in Lisbon and name a colour" has no quote after Lisbon and
        // so is not taken for the task.
        const auto has = [&r](std::string_view text) { return r.body.find(text) != std::string::npos; };
        FakeReply whole = FakeProvider::anthropic_message("Noted.");
        if (has("You split a chat message into independent tasks."))
          whole = FakeProvider::anthropic_message(
              "```json\n{\"tasks\":[\"Check the weather in Lisbon\",\"Name a colour\"],\"note\":\"On it.\"}\n```");
        else if (has("\"Check the weather in Lisbon\""))
          whole = searched_answer();
        else if (has("\"Name a colour\""))
          whole = FakeProvider::anthropic_message("Teal.");
        return FakeProvider::as_asked(r, std::move(whole));
      },
      [](const test::ProgramHome& home) {
        test::seed_companion(home, {.chat_provider = "anthropic", .provider = "anthropic", .model = "claude-opus-4-6"});
      });
  auto settings = run.connect("settings");
  auto workspace = run.connect("workspace");
  ASSERT_TRUE(settings && workspace);
  // The provider's key must be in place before the first chat_submit, as the turns below are
  // answered through that provider.
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-anthropic"}, {"value", "sk-ant"}}).contains("ok"));

  const Json handed = workspace->call(
      "chat_submit", {{"query", "Check the weather in Lisbon and name a colour"}, {"context", nullptr}, {"companionId", "quon"}});
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  // The loop below waits for two tasks, so a message that was not split stops the test here rather
  // than after the full 60 seconds.
  ASSERT_EQ(handed["ok"]["outcome"], "delegated") << handed.dump();

  // Per task, its entry's conversation and run; and every web search step heard.
  std::map<std::string, std::pair<Json, Json>> entries;
  std::vector<Json> searches;
  int completed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Two completions are awaited because the splitter's reply names two tasks. Waiting at most a
  // second for each event lets the deadline be checked even when no event arrives.
  while (completed < 2 && std::chrono::steady_clock::now() < deadline) {
    auto event = workspace->next_event(1s);
    if (!event || (*event)["event"] != "chat-progress") continue;
    const Json& payload = (*event)["payload"];
    // Search steps are kept before the kind test, which would otherwise drop those of another
    // kind.
    if (payload.value("toolName", "") == "web_search") searches.push_back(payload);
    if (payload.value("kind", "") != "background") continue;
    // A later event of the same task overwrites its pair, so the last one heard stands.
    entries[payload["backgroundTaskId"]] = {payload["conversationId"], payload["runId"]};
    if (payload["phase"] == "completed") ++completed;
  }
  ASSERT_EQ(completed, 2) << run.log();
  // The one search gives a started and a completed step; the colour task adds none.
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0]["phase"], "started");
  EXPECT_EQ(searches[1]["phase"], "completed");
  for (const auto& step : searches) {
    SCOPED_TRACE(step.dump());
    ASSERT_TRUE(step.contains("backgroundTaskId"));
    // The comparison waits until the loop is over, so a step heard before its task's entry still
    // finds it.
    auto entry = entries.find(step["backgroundTaskId"]);
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(step["conversationId"], entry->second.first);
    EXPECT_EQ(step["runId"], entry->second.second);
    EXPECT_EQ(step["toolCall"], "srvtoolu_1");
  }
  EXPECT_EQ(run.program().stop(), 0);
}

}  // namespace
}  // namespace qv
