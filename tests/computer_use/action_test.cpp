// The `computer_use` definition offered to models and the reading of its input: wrong-typed
// fields count as absent, and the numbers are clamped to their limits.

#include <gtest/gtest.h>

#include "app/computer_use/action.h"

namespace qv::computer_use {
namespace {

OrderedJson parsed(std::string_view text) { return OrderedJson::parse(text); }

// Reads the names in schema order, which the tests compare by position. A schema without "enum"
// throws here and fails the test.
std::vector<std::string> enum_names(const OrderedJson& schema) { return schema.at("enum").get<std::vector<std::string>>(); }

TEST(ComputerToolDefinition, SchemaShape) {
  // The definition is copied into a local because schema, props and items below are references
  // into it and must not outlive it.
  const OrderedJson d = *computer_tool_definition();
  EXPECT_EQ(d.at("name"), "computer_use");
  const OrderedJson& schema = d.at("input_schema");
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("required"), parsed(R"(["action"])"));

  const OrderedJson& props = schema.at("properties");
  std::vector<std::string> keys;
  // Keys are gathered in iteration order and compared as a list, so moving a property in the
  // definition fails the test just as adding or removing one does.
  for (const auto& [key, _] : props.items()) keys.push_back(key);
  const std::vector<std::string> top_order = {"action", "app",    "steps", "observe", "find",    "region", "display",
                                              "ref",    "coordinate", "to_ref", "to", "text", "value", "keys",
                                              "repeat", "button", "direction", "amount", "duration"};
  EXPECT_EQ(keys, top_order);
  for (const auto& [key, value] : props.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(value.contains("type"));
  }

  // Order matters in this list: the check on steps below takes everything from the sixth name on,
  // so an action that cannot be a step has to stay among the first five.
  const auto top = enum_names(props.at("action"));
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top.front(), "capture");
  EXPECT_EQ(top.back(), "wait");
  EXPECT_EQ(std::count(top.begin(), top.end(), "screenshot"), 0);

  const OrderedJson& items = props.at("steps").at("items");
  EXPECT_EQ(props.at("steps").at("maxItems"), 15);
  EXPECT_EQ(items.at("type"), "object");
  EXPECT_EQ(items.at("required"), parsed(R"(["action"])"));
  // A step's properties must be the whole of computer_action_properties(), so a field added there
  // reaches the steps without a second edit.
  EXPECT_EQ(items.at("properties"), computer_action_properties());
  const auto step = enum_names(items.at("properties").at("action"));
  // Skipping the first five of 20 names leaves 15 that a step may use, in the same order as at the
  // top level.
  EXPECT_EQ(step, std::vector<std::string>(top.begin() + 5, top.end()));
  EXPECT_FALSE(items.at("properties").at("action").contains("description"));
  for (const char* not_a_step : {"capture", "zoom", "batch", "list_apps", "list_windows"}) {
    SCOPED_TRACE(not_a_step);
    EXPECT_EQ(std::count(step.begin(), step.end(), not_a_step), 0);
    // The schema and is_single_action must agree: a name missing from the step enum is also
    // refused by the predicate.
    EXPECT_FALSE(is_single_action(not_a_step));
  }
  for (const char* level_only : {"steps", "observe", "find", "region", "display"})
    EXPECT_FALSE(items.at("properties").contains(level_only)) << level_only;

  // The same field is described differently by level: within a step "app" serves focus_app, while
  // at the top level its text begins with capture.
  EXPECT_EQ(items.at("properties").at("app").at("description"), "focus_app: the app or window title to bring forward.");
  EXPECT_TRUE(props.at("app").at("description").get<std::string>().starts_with("capture: one app or window"));
  EXPECT_FALSE(props.at("button").contains("description"));
  EXPECT_EQ(props.at("button"), parsed(R"({"type":"string","enum":["left","right","middle"]})"));
  EXPECT_EQ(props.at("observe").at("enum"), parsed(R"(["auto","both","tree","image","none"])"));
  EXPECT_EQ(props.at("region").at("items"), parsed(R"({"type":"integer"})"));
}

TEST(ComputerActionReading, ObserveMode) {
  struct Case {
    const char* input;
    ObserveMode expected;
  };
  // Matching is exact, with no trimming or case folding, so "AUTO", "Tree" and " none" all end as
  // automatic. "both" has no mode of its own and also reads as automatic, as do a missing field, a
  // number and input that is not an object.
  const Case cases[] = {
      {R"({"observe":"none"})", ObserveMode::none},   {R"({"observe":"tree"})", ObserveMode::tree},
      {R"({"observe":"image"})", ObserveMode::image}, {R"({"observe":"both"})", ObserveMode::automatic},
      {R"({"observe":"auto"})", ObserveMode::automatic}, {R"({"observe":"AUTO"})", ObserveMode::automatic},
      {R"({"observe":"Tree"})", ObserveMode::automatic}, {R"({"observe":" none"})", ObserveMode::automatic},
      {R"({"observe":3})", ObserveMode::automatic},      {R"({})", ObserveMode::automatic},
      {R"(["none"])", ObserveMode::automatic},           {R"("none")", ObserveMode::automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(observe_mode_of(parsed(c.input)), c.expected);
    // The mode can be taken from the raw input or from the action already read from it, and the
    // two ways must give the same answer.
    EXPECT_EQ(observe_mode_of(read_computer_action(parsed(c.input))), c.expected);
  }
}

TEST(ComputerActionReading, NumbersAreClamped) {
  struct Case {
    const char* input;
    int repeat;
    int amount;
    double duration;
  };
  // The limits are 1 to 50 for repeat, 1 to 30 for amount and 0 to 30 for duration, with defaults
  // of 1, 3 and 1. Repeat and amount take JSON integers only: 2.0 for repeat gives the default 1,
  // and 2.5 for amount gives the default 3 rather than a rounded value. Clamping has to come
  // before narrowing, since 18446744073709551615 cut to 32 bits would be -1 and end at 1 instead
  // of 50.
  const Case cases[] = {
      {R"({})", 1, 3, 1},
      {R"({"repeat":0,"amount":0,"duration":-4})", 1, 1, 0},
      {R"({"repeat":-3,"amount":-5,"duration":45})", 1, 1, 30},
      {R"({"repeat":51,"amount":31,"duration":2.5})", 50, 30, 2.5},
      {R"({"repeat":7,"amount":2.5,"duration":"5"})", 7, 3, 1},
      {R"({"repeat":2.0,"amount":"4"})", 1, 3, 1},
      {R"({"repeat":18446744073709551615,"amount":-9223372036854775808})", 50, 1, 1},
      {R"({"repeat":50,"amount":30,"duration":30})", 50, 30, 30},
      // A wait for words waits up to 10 s unless told otherwise; blank text is no words.
      {R"({"text":"Saved"})", 1, 3, 10},
      {R"({"text":" \u00a0\n"})", 1, 3, 1},
      {R"({"text":"Saved","duration":3})", 1, 3, 3},
      {R"({"text":7})", 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const ComputerAction a = read_computer_action(parsed(c.input));
    EXPECT_EQ(a.repeat, c.repeat);
    EXPECT_EQ(a.amount, c.amount);
    EXPECT_DOUBLE_EQ(a.duration, c.duration);
  }
}

TEST(ComputerActionReading, WrongTypesCountAsAbsent) {
  // Each field here has a type or range its reader rejects, including a display of -1, which is
  // not an unsigned index. None of them stops the read, and the unknown "extra" field is passed
  // over.
  const ComputerAction a = read_computer_action(parsed(
      R"({"action":5,"app":["x"],"display":-1,"find":{},"text":1,"value":true,"keys":null,"button":1,
          "direction":2,"steps":{"action":"click"},"extra":"ignored"})"));
  EXPECT_FALSE(a.action);
  EXPECT_FALSE(a.app);
  EXPECT_FALSE(a.display);
  EXPECT_FALSE(a.find);
  EXPECT_FALSE(a.text);
  EXPECT_FALSE(a.value);
  EXPECT_FALSE(a.keys);
  EXPECT_EQ(a.button, MouseButton::left);
  EXPECT_EQ(a.direction, "down");
  // steps_given records that the key was present even though its value was no list, so a caller
  // can tell malformed steps from missing ones.
  EXPECT_TRUE(a.steps_given);
  EXPECT_FALSE(a.steps);

  // Well-typed values pass through, with blanks and tabs trimmed from both ends of the app name.
  const ComputerAction b = read_computer_action(parsed(
      R"({"action":"capture","app":"  Notepad \t","display":1,"button":"right","direction":"up","text":"hi"})"));
  EXPECT_EQ(b.action, "capture");
  EXPECT_EQ(b.app, "Notepad");
  EXPECT_EQ(b.display, 1u);
  EXPECT_EQ(b.button, MouseButton::right);
  EXPECT_EQ(b.direction, "up");
  EXPECT_EQ(b.text, "hi");

  struct ButtonCase {
    const char* input;
    MouseButton expected;
  };
  // Button names are matched by exact letter case: "Right" is not "right", so it falls back to the
  // left button.
  for (const ButtonCase& c : {ButtonCase{R"({"button":"middle"})", MouseButton::middle},
                              ButtonCase{R"({"button":"Right"})", MouseButton::left},
                              ButtonCase{R"({"button":"left"})", MouseButton::left}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_computer_action(parsed(c.input)).button, c.expected);
  }

  const ComputerAction not_object = read_computer_action(parsed(R"(["action","click"])"));
  EXPECT_FALSE(not_object.action);
  // Unlike the optional fields, ref is held as a JSON value, and null stands for absent.
  EXPECT_TRUE(not_object.ref.is_null());
}

TEST(ComputerActionReading, Region) {
  struct Case {
    const char* input;
    std::optional<std::array<std::int32_t, 4>> expected;
  };
  using R = std::array<std::int32_t, 4>;
  // Entries that are not integers are dropped first, and then exactly four must remain:
  // [10,20.5,30,40,50] loses 20.5 and is accepted, while five integers are refused. Each number is
  // held to the 32-bit range, so 99999999999 becomes 2147483647.
  const Case cases[] = {
      {R"({"region":[10,20,30,40]})", R{10, 20, 30, 40}},
      {R"({"region":[10,20.5,30,40,50]})", R{10, 30, 40, 50}},
      {R"({"region":[10,"20",30,40,null,50]})", R{10, 30, 40, 50}},
      {R"({"region":[10,20,30]})", std::nullopt},
      {R"({"region":[10,20,30,40,50]})", std::nullopt},
      {R"({"region":"10,20,30,40"})", std::nullopt},
      {R"({"region":[-5,0,99999999999,-99999999999]})", R{-5, 0, 2147483647, -2147483648}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_computer_action(parsed(c.input)).region, c.expected);
  }
}

TEST(ComputerActionReading, StepsAreReadLikeTheCall) {
  // Steps go through the same reading as the call, so a repeat of 99 is clamped to 50 in a step
  // too. An entry that is no object keeps its place as an empty action, which leaves the later
  // steps at their original indexes.
  const ComputerAction a = read_computer_action(parsed(
      R"({"action":"batch","steps":[{"action":"key","keys":"ctrl+s","repeat":99},"junk",{"action":"type","text":4,"value":"v"}]})"));
  ASSERT_TRUE(a.steps);
  ASSERT_EQ(a.steps->size(), 3u);
  EXPECT_EQ((*a.steps)[0].action, "key");
  EXPECT_EQ((*a.steps)[0].repeat, 50);
  EXPECT_FALSE((*a.steps)[1].action);
  EXPECT_FALSE((*a.steps)[2].text);
  EXPECT_EQ((*a.steps)[2].value, "v");
}

}  // namespace
}  // namespace qv::computer_use
