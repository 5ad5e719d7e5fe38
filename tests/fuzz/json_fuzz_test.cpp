// Random text through the JSON parse helpers: an answer with one of their sentences, or a
// value that writes back and reads again as itself.
#include <gtest/gtest.h>

#include "app/core/json.h"
#include "tests/fuzz/mutator.h"

namespace qv {
namespace {

TEST(JsonFuzz, EveryTextParsesToAValueThatRoundTripsOrGetsASentence) {
  const std::vector<std::string> samples = {
      R"({"id":1,"cmd":"echo","args":{"text":"hi","n":[1,2.5,-3,true,null],"o":{"k":"\u00e9"}}})",
      R"([{"role":"user","content":[{"type":"text","text":"a\nb"}]},{"role":"assistant","content":null}])",
      R"("just a string with \"escapes\" and \ud83d\ude00")",
      "12345678901234567890",
  };
  fuzz::Mutator m(0x5eed0001, fuzz::json_tokens());
  std::size_t parsed = 0, too_deep = 0;
  for (int round = 0; round < 20'000; ++round) {
    const std::string text = m.mutate(samples[m.below(samples.size())]);
    auto plain = parse_json(text, "input");
    auto ordered = parse_ordered_json(text, "input");
    ASSERT_EQ(plain.ok(), ordered.ok()) << text;
    if (!plain.ok()) {
      const auto& message = plain.error().message;
      ASSERT_TRUE(message == "The input is not valid JSON." || message == "The input nests deeper than 512 levels.")
          << message;
      too_deep += message != "The input is not valid JSON.";
      EXPECT_EQ(ordered.error().message, message);
      continue;
    }
    ++parsed;
    auto again = parse_ordered_json(dump_json(*ordered), "input");
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(dump_json(*again), dump_json(*ordered)) << text;
  }
  // The edits leave both kinds of text, so both paths ran.
  EXPECT_GT(parsed, 1000u);
  EXPECT_GT(too_deep, 20u);
}

}  // namespace
}  // namespace qv
