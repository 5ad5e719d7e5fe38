// Request message helpers.

#include <gtest/gtest.h>

#include "app/providers/messages.h"

namespace qv::providers {
namespace {

std::vector<std::string> all_lines(const Json& messages) {
  std::vector<std::string> out;
  std::size_t cursor = 0;
  while (auto l = next_transcript_line(messages, cursor)) out.push_back(*l);
  return out;
}

TEST(MessageHelpers, TranscriptLines) {
  Json messages = Json::parse(R"([
    {"role":"user","content":"first"},
    {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},
    {"role":"tool","content":"x"},
    {"role":"user","content":"   "},
    {"role":"user","content":"goal","quonvelli_goal_internal":true},
    {"role":"user","content":"moa","quonvelli_moa":false}
  ])");
  EXPECT_EQ(all_lines(messages), (std::vector<std::string>{"Person: moa", "You: a\nb", "Person: first"}));
  Json long_one = Json::array({Json{{"role", "user"}, {"content", std::string(1000, 'q')}}});
  EXPECT_EQ(all_lines(long_one)[0], "Person: " + std::string(600, 'q'));
}

TEST(MessageHelpers, UserTextsAndThreadTurns) {
  Json messages = Json::parse(R"([
    {"role":"user","content":""},
    {"role":"user","content":[{"type":"input_text","text":"p1"},{"type":"text","text":"p2"}]},
    {"role":"user","content":"moa","quonvelli_moa":false},
    {"role":"user","content":[{"type":"text","text":"t"},{"type":"tool_result","tool_use_id":"1"}]},
    {"role":"assistant","content":"hi"}
  ])");
  std::size_t cursor = 0;
  std::vector<std::string> texts;
  while (auto t = prev_user_text(messages, cursor)) texts.push_back(*t);
  EXPECT_EQ(texts, (std::vector<std::string>{"t", "p1\np2", ""}));
  cursor = 0;
  std::vector<std::size_t> turns;
  while (auto p = next_thread_message(messages, cursor)) turns.push_back(*p);
  EXPECT_EQ(turns, (std::vector<std::size_t>{2, 1, 0}));
}

TEST(MessageHelpers, BulletsNamesAndBlocks) {
  std::vector<std::string> texts{" a\nb ", "", "stop", std::string(250, 'z')};
  std::size_t cursor = 0;
  std::vector<std::string> lines;
  auto is_command = [](std::string_view t) { return t == "stop"; };
  while (auto l = bullet_item_line(texts, cursor, is_command)) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<std::string>{"- a b", "- " + std::string(200, 'z')}));

  EXPECT_EQ(tool_function_name(Json::parse(R"({"type":"function","function":{"name":"web_search"}})")), "web_search");
  EXPECT_EQ(tool_function_name(Json::parse(R"({"name":5})")), std::nullopt);
  EXPECT_EQ(dump_json(cached_text_block("sys")), R"({"type":"text","text":"sys","cache_control":{"type":"ephemeral"}})");
  EXPECT_EQ(strip_goal_internal_flag(Json::parse(R"({"role":"user","quonvelli_goal_internal":true})")),
            Json::parse(R"({"role":"user"})"));
  Json items = Json::parse(R"([{"harnessId":"codex"},{"x":1},{"harnessId":"claude"}])");
  cursor = 0;
  std::map<std::string, std::string> names{{"claude", "Claude Code"}};
  EXPECT_EQ(next_mapped_memory_item(items, cursor, names), "codex");
  EXPECT_EQ(next_mapped_memory_item(items, cursor, names), "Claude Code");
  EXPECT_EQ(next_mapped_memory_item(items, cursor, names), std::nullopt);
  EXPECT_EQ(content_text(Json(5)), "5");
}

}  // namespace
}  // namespace qv::providers
