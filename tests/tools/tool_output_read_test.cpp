/*
 * Checks how an earlier tool result is read back in slices, by calling the reader directly on
 * hand-made message lists. Each case passes its arguments as JSON text, and the reply is parsed
 * again so that fields, or the whole dump with its member order, can be compared. The cases cover
 * paging and its limits, counting by character, and finding a result by id in either message
 * shape. Failures come back as an error member, not as an exception.
 */
#include <gtest/gtest.h>

#include "app/core/utf8.h"
#include "app/tools/tool_output_read.h"

namespace qv::tools {
namespace {

OrderedJson tool_message(std::string id, OrderedJson content) {
  return OrderedJson{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(content)}};
}

OrderedJson read(const std::vector<OrderedJson>& messages, const std::string& arguments) {
  return OrderedJson::parse(run_tool_output_read(messages, OrderedJson::parse(arguments)));
}

// Each character is its own index modulo ten, so a slice that starts or ends one off shows the
// wrong digit.
std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

TEST(ToolOutputRead, PagesThroughALongResultInCharacterSlices) {
  const std::string text = digits(20'000);
  std::vector<OrderedJson> messages{tool_message("call_1", text)};
  struct Case {
    const char* arguments;
    std::uint64_t offset, length;
    // Where the next page starts, or null once the text is used up: offset 16000 plus the 4000
    // characters left reaches the total of 20000. A limit is held between 1 and 16000, so 50000
    // reads 16000 and 0 still reads one.
    OrderedJson next;
  } cases[] = {
      {R"({"id":"call_1"})", 0, 8000, 8000},
      {R"({"id":"call_1","offset":8000})", 8000, 8000, 16000},
      {R"({"id":"call_1","offset":16000})", 16000, 4000, nullptr},
      {R"({"id":"call_1","limit":50000})", 0, 16000, 16000},
      {R"({"id":"call_1","limit":0})", 0, 1, 1},
      {R"({"id":"call_1","offset":-5,"limit":"9"})", 0, 8000, 8000},  // unusable values take the defaults
      {R"({"id":"call_1","offset":19999,"limit":10})", 19999, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto got = read(messages, c.arguments);
    EXPECT_EQ(got.dump().substr(0, 60).find("error"), std::string::npos) << c.arguments << got.dump();
    EXPECT_EQ(got["offset"], c.offset) << c.arguments;
    EXPECT_EQ(got["total"], 20'000) << c.arguments;
    EXPECT_EQ(got["content"], text.substr(c.offset, c.length)) << c.arguments;
    EXPECT_EQ(got["next_offset"], c.next) << c.arguments;
  }
  // Member order is part of the reply's form, so it is checked by walking the keys.
  auto keys = read(messages, R"({"id":"call_1"})");
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "offset", "total", "content", "next_offset"}));
}

TEST(ToolOutputRead, CountsCharactersNotBytes) {
  std::vector<OrderedJson> messages{tool_message("c", "héllo😀wörld")};
  // Eleven characters take sixteen bytes here. Offset 5 is the emoji, which counts as one, so two
  // characters end at 7.
  auto got = read(messages, R"({"id":"c","offset":5,"limit":2})");
  EXPECT_EQ(got["total"], 11);
  EXPECT_EQ(got["content"], "😀w");
  EXPECT_EQ(got["next_offset"], 7);
  // An offset equal to the length is already past the end; only an empty result accepts any
  // offset, as the case with offset 40 below shows.
  auto past = read(messages, R"({"id":"c","offset":11})");
  EXPECT_EQ(past.dump(), R"({"error":"offset 11 is past the end (11 chars)."})");
}

TEST(ToolOutputRead, FindsResultsOfBothShapesNewestFirst) {
  // The two text parts are joined by a newline and the image between them is skipped: 5 + 1 + 6
  // gives the total of 12.
  OrderedJson anthropic_result = OrderedJson::parse(R"({"role":"user","content":[
      {"type":"text","text":"unrelated"},
      {"type":"tool_result","tool_use_id":"toolu_9","content":[{"type":"text","text":"first"},
                                                               {"type":"image","source":{}},
                                                               {"type":"text","text":"second"}]}]})");
  std::vector<OrderedJson> messages{
      tool_message("dup", "older"),
      anthropic_result,
      tool_message("empty", nullptr),
      tool_message("object", OrderedJson{{"not", "text"}}),
      tool_message("dup", "newer"),
  };
  struct Case {
    const char* arguments;
    const char* expected;
  } cases[] = {
      {R"({"id":"dup"})", R"({"id":"dup","offset":0,"total":5,"content":"newer","next_offset":null})"},
      {R"({"id":"  toolu_9 \n"})",
       R"({"id":"toolu_9","offset":0,"total":12,"content":"first\nsecond","next_offset":null})"},
      {R"({"id":"empty","offset":40})", R"({"id":"empty","offset":40,"total":0,"content":"","next_offset":null})"},
      {R"({"id":"object"})", R"({"error":"No earlier tool result has this id in this conversation."})"},
      {R"({"id":"nowhere"})", R"({"error":"No earlier tool result has this id in this conversation."})"},
      {R"({"id":"   "})", R"({"error":"Provide the id named in the elided stub."})"},
      {R"({"id":7})", R"({"error":"Provide the id named in the elided stub."})"},
      {R"([])", R"({"error":"Provide the id named in the elided stub."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(messages, c.arguments).dump(), c.expected) << c.arguments;
}

}  // namespace
}  // namespace qv::tools
