/*
 * Tests how a model's tool call is made usable and then judged. parse_argument_text unpacks
 * arguments that came as text, repair_tool_arguments changes loose values in place to fit the
 * schema, and check_tool_call returns the sentence for the first problem, or nothing. The last
 * test runs the three in that order. The tests share kSchema, which has one field for each kind of
 * rule.
 */
#include "app/tools/call_check.h"

#include <gtest/gtest.h>

namespace qv::tools {
namespace {

// The order of "required" matters: mode comes before count, so an empty call is told about mode
// first.
const OrderedJson kSchema = OrderedJson::parse(R"({
  "type": "object",
  "properties": {
    "count": {"type": "integer"},
    "ratio": {"type": "number"},
    "flag": {"type": "boolean"},
    "label": {"type": "string"},
    "items": {"type": "array"},
    "options": {"type": "object"},
    "nothing": {"type": "null"},
    "mode": {"type": "string", "enum": ["driving", "walking"]},
    "level": {"type": "integer", "enum": [1, 2]},
    "loose": {"type": ["string", "number"]},
    "free": {"description": "no type"}
  },
  "required": ["mode", "count"]
})");

// "trip" carries the schema, while "bare" has none and so stands for a tool whose arguments cannot
// be checked against fields.
ToolList list_with_schema() {
  ToolList list;
  OrderedJson definition = OrderedJson::object();
  definition["name"] = "trip";
  definition["description"] = "d";
  definition["input_schema"] = kSchema;
  list.add(std::move(definition));
  list.add(OrderedJson{{"name", "bare"}});
  return list;
}

TEST(ToolCallCheck, RepairsLooseTypes) {
  struct Case {
    std::string field;
    OrderedJson given;
    OrderedJson repaired;
  };
  // A value that cannot be converted without doubt must come back as given. "+3" becomes 3 but
  // "+-3" stays; "inf" and "0x10" stay text although C number parsers read them; twenty nines
  // exceed 64 bits. Text holding JSON is unpacked only into the declared kind, so "[1]" is no
  // object. Enum words match after trimming and ignoring case, but "drive" is not completed to
  // "driving".
  const std::vector<Case> cases = {
      {"count", "25", 25},
      {"count", " -7 ", -7},
      {"count", "+3", 3},
      {"count", "+-3", "+-3"},
      {"count", 4.0, 4},
      {"count", 3.5, 3.5},
      {"count", 1e16, 1e16},
      {"count", "2.5", "2.5"},
      {"count", "99999999999999999999", "99999999999999999999"},
      {"ratio", " 2.5 ", 2.5},
      {"ratio", "inf", "inf"},
      {"ratio", "+1.5e2", 150.0},
      {"ratio", ".5", 0.5},
      {"ratio", "0x10", "0x10"},
      {"ratio", "0x1p3", "0x1p3"},
      {"ratio", "+-2", "+-2"},
      {"ratio", "nope", "nope"},
      {"flag", "TRUE ", true},
      {"flag", " False", false},
      {"flag", "yes", "yes"},
      {"label", true, "true"},
      {"label", 12, "12"},
      {"items", "[1,2]", OrderedJson::parse("[1,2]")},
      {"items", "{\"a\":1}", "{\"a\":1}"},
      {"options", "{\"a\":1}", OrderedJson::parse(R"({"a":1})")},
      {"options", "[1]", "[1]"},
      {"mode", "Driving", "driving"},
      {"mode", " WALKING ", "walking"},
      {"mode", "drive", "drive"},
      {"level", "2", 2},
      {"free", "25", "25"},
      {"loose", 1, 1},
      {"unknown", "25", "25"},
  };
  for (const auto& c : cases) {
    OrderedJson args = OrderedJson::object();
    args[c.field] = c.given;
    repair_tool_arguments(kSchema, args);
    EXPECT_EQ(args[c.field], c.repaired) << c.field << " " << c.given.dump();
  }
}

// Only text that parses to an object is replaced; an array, plain words and a number pass through
// for the later check to refuse.
TEST(ToolCallCheck, ArgumentTextHoldingAnObjectIsTheObject) {
  EXPECT_EQ(parse_argument_text(OrderedJson("{\"a\":1}")), OrderedJson::parse(R"({"a":1})"));
  EXPECT_EQ(parse_argument_text(OrderedJson("[1]")), OrderedJson("[1]"));
  EXPECT_EQ(parse_argument_text(OrderedJson("not json")), OrderedJson("not json"));
  EXPECT_EQ(parse_argument_text(OrderedJson(5)), OrderedJson(5));
}

TEST(ToolCallCheck, FirstFailureNamesTheProblem) {
  struct Case {
    std::string tool;
    OrderedJson arguments;
    std::optional<std::string> message;
  };
  const auto list = list_with_schema();
  // The rows fix the order of checks: the tool name, matched with its case, then the object shape,
  // then required fields, then types and enums. {"count":"x"} breaks two rules and reports the
  // missing mode. The text "{}" is refused because this step unpacks nothing. A list of types, as
  // on loose, is not enforced, and unknown fields pass.
  const std::vector<Case> cases = {
      {"trip", OrderedJson::parse(R"({"mode":"walking","count":1})"), std::nullopt},
      {"Trip", OrderedJson::object(), "Tool Trip is unavailable in this turn."},
      {"other", OrderedJson::array(), "Tool other is unavailable in this turn."},
      {"trip", OrderedJson::parse("[1]"), "Tool arguments must be a JSON object. No action was taken."},
      {"trip", OrderedJson("{}"), "Tool arguments must be a JSON object. No action was taken."},
      {"trip", OrderedJson::parse(R"({"count":"x"})"), "Tool trip requires mode. No action was taken."},
      {"trip", OrderedJson::parse(R"({"mode":"walking"})"), "Tool trip requires count. No action was taken."},
      {"trip", OrderedJson::parse(R"({"mode":"walking","count":3.5})"),
       "Tool trip field count must be \"integer\". No action was taken."},
      {"trip", OrderedJson::parse(R"({"mode":"walking","count":1,"flag":"yes"})"),
       "Tool trip field flag must be \"boolean\". No action was taken."},
      {"trip", OrderedJson::parse(R"({"mode":"walking","count":1,"nothing":0})"),
       "Tool trip field nothing must be \"null\". No action was taken."},
      {"trip", OrderedJson::parse(R"({"mode":"fly","count":1})"),
       "Tool trip field mode must be one of [\"driving\",\"walking\"]. No action was taken."},
      {"trip", OrderedJson::parse(R"({"level":3,"mode":"walking","count":1})"),
       "Tool trip field level must be one of [1,2]. No action was taken."},
      {"trip", OrderedJson::parse(R"({"mode":"walking","count":1,"loose":[],"free":{},"extra":1})"), std::nullopt},
      {"bare", OrderedJson::parse(R"({"anything":1})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_tool_call(list, c.tool, c.arguments), c.message) << c.arguments.dump();
}

// Without the repair, "Driving", "25" and "TRUE " would each fail the check.
TEST(ToolCallCheck, RepairThenCheckAcceptsLooseButMeaningfulCalls) {
  const auto list = list_with_schema();
  OrderedJson args = parse_argument_text(OrderedJson(R"({"mode":"Driving","count":"25","flag":"TRUE "})"));
  repair_tool_arguments(kSchema, args);
  EXPECT_EQ(check_tool_call(list, "trip", args), std::nullopt);
  // Comparing the text also fixes the number's form and the key order: 25.0 equals 25 as a value
  // but is written differently.
  EXPECT_EQ(args.dump(), R"({"mode":"driving","count":25,"flag":true})");
}

}  // namespace
}  // namespace qv::tools
