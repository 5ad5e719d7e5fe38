// The desktop program's replies become each agent's own answer JSON, or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/src/main/answers.h"

namespace qv::hook {
namespace {

// Passes replies to the functions that write an agent's answer and checks the JSON text they
// return, or that they return nothing for a reply they cannot use. Permission replies, question
// replies and prompt context each have a table of cases, and clean_reason is also tested alone.
// Most answers are compared as whole strings, so key order and spacing count as part of the
// result. This prefix stops right after "decision": and is completed by decision().
const std::string kTemplate = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":)";

// The prefix leaves two objects open, which "}}" closes. `object` has to be spelled exactly as the
// writer prints it, without spaces.
std::string decision(const std::string& object) { return kTemplate + object + "}}"; }

TEST(HookAnswers, PermissionDecisions) {
  // "type" stands before "rules" here but after it in the expected answers, because Json keeps
  // object keys sorted and the writer prints them in that order.
  const Json suggestions = Json::parse(R"([{"type":"addRules","rules":[{"toolName":"Bash"}]}])");
  struct Case {
    std::string name;
    std::string reply;
    bool with_suggestions;
    std::optional<std::string> answer;
  };
  // A reply is either a bare word, with white space around it ignored, or an object with a text
  // quonvelliDecision; the words must match in letter case. Suggestions reach the answer only for
  // "always": the plain deny case is given them and its answer has none. In a deny reason each run
  // of white space and control characters becomes one space, so "no\nway\t  now" gives "no way
  // now". If nothing is left, or the reason is no text, the message stands without the colon.
  const std::vector<Case> cases = {
      {"plain allow", "allow", false, decision(R"({"behavior":"allow"})")},
      {"plain always with suggestions", "  always \r\n", true,
       decision(R"({"behavior":"allow","updatedPermissions":[{"rules":[{"toolName":"Bash"}],"type":"addRules"}]})")},
      {"always without suggestions is allow", "always", false, decision(R"({"behavior":"allow"})")},
      {"plain deny", "deny", true, decision(R"({"behavior":"deny","message":"Denied from Quonvelli"})")},
      {"deny with a reason made one line", R"({"quonvelliDecision":"deny","reason":"no\nway\t  now"})", false,
       decision(R"({"behavior":"deny","message":"Denied from Quonvelli: no way now"})")},
      {"a reason of control characters only", R"({"quonvelliDecision":"deny","reason":"\u0001\u0007\u0085\u009f"})",
       false, decision(R"({"behavior":"deny","message":"Denied from Quonvelli"})")},
      {"a reason that is no text", R"({"quonvelliDecision":"deny","reason":7})", false,
       decision(R"({"behavior":"deny","message":"Denied from Quonvelli"})")},
      {"a reason is ignored for allow", R"({"quonvelliDecision":"allow","reason":"fine"})", false,
       decision(R"({"behavior":"allow"})")},
      {"object always", R"( {"quonvelliDecision":"always"} )", true,
       decision(R"({"behavior":"allow","updatedPermissions":[{"rules":[{"toolName":"Bash"}],"type":"addRules"}]})")},
      {"another letter case", "Allow", false, std::nullopt},
      {"an unknown word", "maybe", false, std::nullopt},
      {"blank", " \n\t", false, std::nullopt},
      {"broken object", "{\"quonvelliDecision\":", false, std::nullopt},
      {"decision that is no text", R"({"quonvelliDecision":true})", false, std::nullopt},
      {"an object without a decision", R"({"reason":"x"})", false, std::nullopt},
      {"a JSON text that is no object", "[\"allow\"]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt means that the event brought no suggestions, which turns "always" into a plain
    // allow.
    auto got = write_permission_decision(c.reply, c.with_suggestions ? std::optional<Json>(suggestions) : std::nullopt);
    EXPECT_EQ(got, c.answer);
  }
}

TEST(HookAnswers, ReasonsAreCleanedAndCut) {
  struct Case {
    std::string reason;
    std::string cleaned;
  };
  const std::string euro = "\xE2\x82\xAC";
  // The limit is 500 bytes and a character is not split: 499 letters plus the three-byte euro sign
  // make 502 bytes, a cut at 500 would keep one byte of the sign, so the whole sign goes and 499
  // remain. Unicode white space such as U+3000 counts as a space too.
  const std::vector<Case> cases = {
      {std::string(600, 'a'), std::string(500, 'a')},
      {std::string(499, 'a') + euro, std::string(499, 'a')},
      {"  two\x1F\x7Fwords  ", "two words"},
      {"ideographic\xE3\x80\x80space", "ideographic space"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reason(c.reason), c.cleaned) << c.reason.substr(0, 20);
}

// One single choice and one multiple choice. The "stale" entry shows whether answers already in
// the input are replaced or merged.
const Json kQuestions = Json::parse(R"({"questions":[
  {"question":"Pick one","options":[{"label":"Red"},{"label":"Blue"}]},
  {"question":"Pick many","multiSelect":true,"options":[{"label":"A"},{"label":"B"},{"label":"C"}]}],
  "answers":{"stale":"x"}})");

TEST(HookAnswers, QuestionAnswersAreChecked) {
  struct Case {
    std::string name;
    std::string reply;
    bool accepted;
  };
  // A reply must answer each question exactly once and name no other. Labels must come from that
  // question's own options, without repeats, and several are allowed only with multiSelect. They
  // are split at a comma plus a space, in any order, so "C, A" is two labels while "A,B" is one
  // label that does not exist.
  const std::vector<Case> cases = {
      {"both answered", R"({"answers":{"Pick one":"Red","Pick many":"C, A"}})", true},
      {"surrounded by white space", " \n{\"answers\":{\"Pick one\":\"Blue\",\"Pick many\":\"B\"}}\r\n", true},
      {"one entry too many", R"({"answers":{"Pick one":"Red","Pick many":"A","Other":"Red"}})", false},
      {"one missing", R"({"answers":{"Pick one":"Red"}})", false},
      {"a label twice", R"({"answers":{"Pick one":"Red","Pick many":"A, A"}})", false},
      {"a label of another question", R"({"answers":{"Pick one":"A","Pick many":"B"}})", false},
      {"two labels for a single choice", R"({"answers":{"Pick one":"Red, Blue","Pick many":"B"}})", false},
      {"an answer that is no text", R"({"answers":{"Pick one":1,"Pick many":"B"}})", false},
      {"labels joined without the space", R"({"answers":{"Pick one":"Red","Pick many":"A,B"}})", false},
      {"answers that are no object", R"({"answers":["Red","A"]})", false},
      {"not JSON", "Red", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = write_question_answers(c.reply, kQuestions, "PermissionRequest");
    ASSERT_EQ(got.has_value(), c.accepted);
    if (!got) continue;
    const Json answer = Json::parse(*got);
    const Json& decision = answer["hookSpecificOutput"]["decision"];
    EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "PermissionRequest");
    EXPECT_EQ(decision["behavior"], "allow");
    EXPECT_EQ(decision["updatedInput"]["questions"], kQuestions["questions"]);
    // The answers go on exactly as sent, so "C, A" is not put into option order, and the stale
    // entry is gone.
    EXPECT_EQ(decision["updatedInput"]["answers"], Json::parse(c.reply)["answers"]);
  }
  // With no questions there is nothing to answer, and a reply with an entry is refused.
  EXPECT_FALSE(write_question_answers(R"({"answers":{"Q":"x"}})", Json::parse(R"({"questions":[]})"), "PreToolUse"));
}

// For PreToolUse the permission and the updated input sit directly in hookSpecificOutput, not
// inside a "decision" object as for PermissionRequest.
TEST(HookAnswers, QuestionAsPreToolUseAllowsWithTheUpdatedInput) {
  auto got = write_question_answers(R"({"answers":{"Pick one":"Red","Pick many":"A, B"}})", kQuestions, "PreToolUse");
  ASSERT_TRUE(got);
  Json expected_input = kQuestions;
  // A braced list of pairs that start with a string becomes a JSON object. Assigning it replaces
  // the stale answers.
  expected_input["answers"] = {{"Pick one", "Red"}, {"Pick many", "A, B"}};
  EXPECT_EQ(*got, Json({{"hookSpecificOutput",
                         {{"hookEventName", "PreToolUse"},
                          {"permissionDecision", "allow"},
                          {"updatedInput", expected_input}}}})
                      .dump());
}

TEST(HookAnswers, PromptContext) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> context;
  };
  // The limit of 6000 bytes counts the context text, not the reply around it. Text over the limit
  // is dropped whole, not cut, and empty text counts as no context.
  const std::vector<Case> cases = {
      {"6000 bytes", Json({{"sharedMemoryContext", std::string(6000, 'm')}}).dump(), std::string(6000, 'm')},
      {"6001 bytes", Json({{"sharedMemoryContext", std::string(6001, 'm')}}).dump(), std::nullopt},
      {"empty", R"({"sharedMemoryContext":""})", std::nullopt},
      {"not text", R"({"sharedMemoryContext":["a"]})", std::nullopt},
      {"missing", R"({"other":"a"})", std::nullopt},
      {"not JSON", "remember this", std::nullopt},
      {"with a line feed", R"({"sharedMemoryContext":"a\nb"})", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = write_prompt_context(c.reply);
    // Stops the test on a mismatch, so c.context surely holds a value where it is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.context.has_value());
    if (got) {
      EXPECT_EQ(*got, Json({{"hookSpecificOutput", {{"additionalContext", *c.context},
                                                    {"hookEventName", "UserPromptSubmit"}}}})
                          .dump());
    }
  }
}

}  // namespace
}  // namespace qv::hook
