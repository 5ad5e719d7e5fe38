// What a running turn leaves beside its messages: hosted search progress, the taint record,
// the intent line.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/chat/turn_marks.h"
#include "tests/providers/helpers.h"

namespace qv::chat {
namespace {


// Three searches go in. s1 has a result list and gives started and completed; s2 has an error
// object in place of the list and gives started and failed; s3 has no result yet and gives
// nothing. That makes the four events.
TEST(ServerToolUse, ProgressEventsForMatchedSearches) {
  test::RecordedEventSink sink;
  Json content = Json::parse(R"([
    {"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"q"}},
    {"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"https://a","title":"A"}]},
    {"type":"server_tool_use","id":"s2","name":"web_search"},
    {"type":"web_search_tool_result","tool_use_id":"s2","content":{"type":"web_search_tool_result_error"}},
    {"type":"server_tool_use","id":"s3","name":"web_search"}
  ])");
  handle_server_tool_use(sink, std::nullopt, "conv", "run", 2, content, 1234);
  auto events = sink.named("chat-progress");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].payload, Json::parse(R"({"conversationId":"conv","toolCall":"s1","runId":"run","round":2,
      "toolName":"web_search","kind":"web_search","phase":"started","text":"","startedAtMs":1234})"));
  // The window reads the keys in this order.
  EXPECT_EQ(events[1].text,
            R"({"conversationId":"conv","toolCall":"s1","runId":"run","round":2,"toolName":"web_search",)"
            R"("kind":"web_search","phase":"completed","text":"","startedAtMs":1234,"endedAtMs":1234})");
  EXPECT_EQ(events[1].payload["phase"], "completed");
  EXPECT_EQ(events[1].payload["endedAtMs"], 1234);
  EXPECT_EQ(events[3].payload["phase"], "failed");
  EXPECT_EQ(events[3].payload["text"], "unavailable");

  test::RecordedEventSink bg;
  // With a task given, its own conversation and run ids replace the `conv` and `run` passed beside
  // it, and the task's id is added as the last key.
  handle_server_tool_use(bg, TurnTask{"t9", "c-task", "r-task"}, "conv", "run", 1, content, 5);
  EXPECT_EQ(bg.events()[0].payload["conversationId"], "c-task");
  EXPECT_EQ(bg.events()[0].payload["backgroundTaskId"], "t9");
  EXPECT_EQ(bg.events()[1].text,
            R"({"conversationId":"c-task","toolCall":"s1","runId":"r-task","round":1,"toolName":"web_search",)"
            R"("kind":"web_search","phase":"completed","text":"","startedAtMs":5,"endedAtMs":5,"backgroundTaskId":"t9"})");
}

TEST(TurnIntent, LastParagraphCleaned) {
  // The trailing paragraphs hold only blanks, so the last one with text is taken, and its runs of
  // blanks and tabs shrink to one blank.
  EXPECT_EQ(turn_intent_text("First part.\n\nThen   I will\tcheck it.\n\n   \n\n"), "Then I will check it.");
  std::string longer(300, 'a');
  auto cut = turn_intent_text(longer);
  // The text is cut to 239 characters and the ellipsis makes 240.
  EXPECT_EQ(cut, std::string(239, 'a') + "…");
  // Here the cut falls right after the blank: 238 letters and the blank make 239. The blank is
  // dropped before the ellipsis is added, so the result is one character shorter.
  EXPECT_EQ(turn_intent_text(std::string(238, 'b') + " c" + std::string(50, 'd')), std::string(238, 'b') + "…");
}

// White space is every Unicode White_Space character, not the ASCII ones alone.
TEST(TurnIntent, RunsOfAnyWhiteSpaceBecomeOneBlank) {
  // The last case also has such characters at both ends of the paragraph, where they are removed
  // and not turned into a blank.
  const std::pair<std::string, std::string> cases[] = {
      {"Then\u00a0\u00a0I will", "Then I will"},
      {"Then\u3000I\u2003will", "Then I will"},
      {"Then\u2028I \u0085 will", "Then I will"},
      {"First.\n\n\u00a0Then\u202fI will\u205f", "Then I will"},
  };
  for (const auto& [text, intent] : cases) EXPECT_EQ(turn_intent_text(text), intent) << text;
  // The no-break space stands at place 239, where the cut falls, and is dropped like the plain
  // blank in the test above.
  EXPECT_EQ(turn_intent_text(std::string(238, 'b') + "\u00a0" + std::string(50, 'd')), std::string(238, 'b') + "…");
}

}  // namespace
}  // namespace qv::chat
