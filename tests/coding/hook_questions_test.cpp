// The question model both programs share: which AskUserQuestion inputs are questions, and
// which answers fit them, against inputs built to slip through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/coding/hook_questions.h"

namespace qv::coding {
namespace {

using nlohmann::json;

// Feeds hand-built JSON to the checks on questions and answers and to the trimming of white space,
// and compares each result with a fixed expectation. The question cases mostly start from one
// small valid question and change a single thing, so a wrong result points at one rule. The answer
// cases hold one valid question set still and vary the answers, then spoil the set itself to show
// that it is checked too.
json one(json question) { return {{"questions", json::array({std::move(question)})}}; }

// The valid base that the cases alter: change it so that it breaks a rule, and refusals elsewhere
// would pass for the wrong reason.
json two_options(std::string text) {
  return {{"question", std::move(text)}, {"options", json::parse(R"([{"label":"A"},{"label":"B"}])")}};
}

TEST(HookQuestionModel, HostileQuestionSetsAreRefused) {
  json null_options = two_options("Q");
  null_options["options"] = nullptr;
  json numeric_label = two_options("Q");
  numeric_label["options"][0]["label"] = 1;
  json missing_label = two_options("Q");
  missing_label["options"][0].erase("label");
  json option_text = two_options("Q");
  option_text["options"][0] = "A";
  json nbsp_label = two_options("Q");
  // Non-empty, but nothing except white space outside ASCII, so a test for emptiness or for plain
  // spaces would let it through.
  nbsp_label["options"][0]["label"] = "\xC2\xA0\xE2\x80\x83";
  json unicode_blank = two_options("\xE3\x80\x80\xE2\x80\xA8");
  json multi_comma = two_options("Q");
  multi_comma["multiSelect"] = true;
  multi_comma["options"][1]["label"] = "B,";
  // Copied after the label got its comma, so the two inputs differ in the flag alone.
  // Multiple-choice answers are joined with commas, as in "B, A", which is why the comma is
  // refused only there.
  json multi_false_comma = multi_comma;
  multi_false_comma["multiSelect"] = false;
  json long_description = two_options("Q");
  long_description["options"][1]["description"] = std::string(1001, 'd');
  json edge_description = two_options("Q");
  edge_description["options"][1]["description"] = std::string(1000, 'd');
  json object_description = two_options("Q");
  // The 1000-byte limit applies to descriptions that are text; this object holds 5000 bytes and is
  // still accepted.
  object_description["options"][1]["description"] = {{"nested", std::string(5000, 'd')}};
  json label_case = two_options("Q");
  label_case["options"][1]["label"] = "a";
  json padded_label = two_options("Q");
  // Labels are compared as they stand, without trimming: " A" and "A" count as two different
  // options.
  padded_label["options"][1]["label"] = " A";
  json text_1000 = two_options(std::string(1000, 'q'));
  json questions_object = {{"questions", {{"question", "Q"}}}};
  struct Case {
    std::string name;
    json input;
    bool valid;
  };
  // The JSON library turns a braced list into an object when every element is a pair that starts
  // with a text, and into an array otherwise. So {two_options("Q"), two_options("q")} becomes a
  // list of two questions.
  const std::vector<Case> cases = {
      {"null", nullptr, false},
      {"a text", "questions", false},
      {"questions null", {{"questions", nullptr}}, false},
      {"questions an object", questions_object, false},
      {"a question that is a text", {{"questions", json::array({"Q"})}}, false},
      {"a question text that is a number", one({{"question", 5}, {"options", two_options("Q")["options"]}}), false},
      {"options null", one(null_options), false},
      {"an option that is a text", one(option_text), false},
      {"a label that is a number", one(numeric_label), false},
      {"a missing label", one(missing_label), false},
      {"a label of no-break spaces", one(nbsp_label), false},
      {"a question of ideographic and line-separator spaces", one(unicode_blank), false},
      {"a comma in a multiple-choice label", one(multi_comma), false},
      {"the same comma without multiSelect", one(multi_false_comma), true},
      {"a 1001-byte description", one(long_description), false},
      {"a 1000-byte description", one(edge_description), true},
      {"a description that is an object", one(object_description), true},
      {"labels that differ only in case", one(label_case), true},
      {"labels that differ by a space", one(padded_label), true},
      {"a 1000-byte question", one(text_1000), true},
      {"questions differing only in case", {{"questions", {two_options("Q"), two_options("q")}}}, true},
      {"questions equal byte for byte", {{"questions", {two_options("Q"), two_options("Q")}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_question_input(c.input), c.valid) << c.name;
}

TEST(HookQuestionModel, AnswersMustComeFromTheQuestions) {
  const json questions = json::parse(R"({"questions":[
    {"question":"One","options":[{"label":"X"},{"label":"Y, Z"}]},
    {"question":"Many","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]}]})");
  struct Case {
    std::string name;
    json answers;
    bool fits;
  };
  // "Y, Z" is one whole label of a single-choice question and must not be split, so "Y" alone fits
  // nothing. For the multiple choice, "B, A" names two labels in an order of its own, while "A, "
  // leaves an empty piece after the separator. Keys must match the question text exactly, case
  // included.
  const std::vector<Case> cases = {
      {"single label with a comma", {{"One", "Y, Z"}, {"Many", "B, A"}}, true},
      {"a piece of that label", {{"One", "Y"}, {"Many", "A"}}, false},
      {"an empty multiple choice", {{"One", "X"}, {"Many", ""}}, false},
      {"a trailing separator", {{"One", "X"}, {"Many", "A, "}}, false},
      {"answers under another key", {{"One", "X"}, {"many", "A"}}, false},
      {"null answer", {{"One", nullptr}, {"Many", "A"}}, false},
      {"answers that are a list", json::array({"X", "A"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_fit_questions(questions, c.answers), c.fits) << c.name;
  // Answers never fit questions that are not a valid set, however well they match.
  json invalid = questions;
  // Both options of the second question are now "A". The answers below name existing labels, so
  // only the repeated label can make them fail.
  invalid["questions"][1]["options"][1]["label"] = "A";
  EXPECT_FALSE(answers_fit_questions(invalid, {{"One", "X"}, {"Many", "A"}}));
  EXPECT_FALSE(answers_fit_questions(json::array(), json::object()));
}

TEST(HookQuestionModel, WhiteSpaceIsUnicodes) {
  // White space of one, two and three bytes goes from both ends, while the space between a and b
  // stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t a b \xC2\x85\r\n"), "a b");
  // A byte that cannot occur in UTF-8 counts as text: trimming takes the space after it and stops
  // there.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // a zero-width space is no white space
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace qv::coding
