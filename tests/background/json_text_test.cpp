// The subagent session test and the compact JSON text of card results.
#include <gtest/gtest.h>

#include <string>

#include "app/background/subagent_key.h"
#include "app/tools/cards/cards.h"

namespace qv::background {
namespace {

TEST(SubagentKey, OnlyTheTurnsOwnNumberedSubagentThreadsBelongToIt) {
  const std::string key = "quon:conversation";
  struct Case {
    std::string candidate;
    bool belongs;
  };
  // A thread belongs when its name is the turn's key, then "#subagent:", then at least one digit
  // and nothing more. "12" and "0" pass, while a missing number, "1a" and a trailing space fail,
  // as does the bare key itself.
  for (const Case& c : {Case{key + "#subagent:12", true}, Case{key + "#subagent:0", true},
                        Case{key + "#subagent:", false}, Case{key + "#subagent:1a", false},
                        Case{key + "x#subagent:1", false}, Case{key + "#subagent:1 ", false},
                        Case{"quon:conversatio", false}, Case{"mira:conversation#subagent:3", false},
                        Case{key, false}, Case{"", false}}) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(is_subagent_thread(key, c.candidate), c.belongs);
  }
}

TEST(JsonValueText, PlainKeysBareStringsEscapedAndNestingRecursive) {
  using tools::cards::render_json_value_text;
  struct Case {
    std::string json;
    std::string text;
  };
  // A member whose key is not plain goes with its whole value: "bad-key" and "c d" vanish, and an
  // object left with none becomes {}.
  for (const Case& c : {
           Case{R"({"temp":21.5,"place":"Lisboa","bad-key":[1],"ok":true})", R"({temp: 21.5, place: "Lisboa", ok: true})"},
           Case{R"({"q":"say \"hi\"\nnow"})", R"({q: "say \"hi\"\nnow"})"},
           Case{R"([[1,[]],{"a":{"b":null,"c d":2}},false])", R"([[1, []], {a: {b: null}}, false])"},
           Case{R"({"é":1,"-":2})", "{}"},
           Case{R"({"":1})", "{: 1}"},
           Case{"[]", "[]"},
       }) {
    SCOPED_TRACE(c.json);
    // The expected texts keep the members in written order, so the input is parsed as OrderedJson;
    // sorted keys would put ok before place and temp.
    EXPECT_EQ(render_json_value_text(OrderedJson::parse(c.json)), c.text);
  }
  // The empty key counts as plain, which is why {"":1} above gives {: 1}.
  EXPECT_TRUE(tools::cards::is_plain_json_key(""));
  EXPECT_TRUE(tools::cards::is_plain_json_key("Ab_9"));
  EXPECT_FALSE(tools::cards::is_plain_json_key("a.b"));
}

}  // namespace
}  // namespace qv::background
