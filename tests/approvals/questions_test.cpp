// A coding agent's questions in the island: which question sets may be shown, and which
// answers reach the waiting agent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/approvals/commands.h"
#include "app/approvals/pending.h"
#include "app/coding/hook_questions.h"
#include "tests/support/recording_sink.h"

namespace qv::approvals {
namespace {

// Checks both ends of a question in the island: whether a set of questions may be shown, and
// whether an answer fits the set that is waiting. The helpers build well-formed questions, which
// the cases then spoil in one respect. Asked holds a Pending, a sink and the answer that arrived,
// so a test can see whether the waiting agent, the island or neither heard of an answer. A refused
// answer has to leave all three as they were.
Json question(std::string text, std::vector<std::string> labels, bool multiple = false) {
  Json options = Json::array();
  for (auto& label : labels) options.push_back({{"label", std::move(label)}, {"description", "d"}});
  Json q = {{"question", std::move(text)}, {"options", std::move(options)}, {"header", "kept"}};
  if (multiple) q["multiSelect"] = true;
  return q;
}

// An empty list gives a "questions" member with an empty array, which is a different case from a
// missing or mistyped member.
Json set_of(std::vector<Json> questions) { return {{"questions", std::move(questions)}}; }

// A set has one to four questions with two to four options each, and neither a question nor a
// label may be blank or repeated. Lengths are counted in bytes: a label of 200 passes and one of
// 201 doesn't.
TEST(HookQuestions, OnlyWellFormedQuestionSetsReachTheIsland) {
  const std::string long_label(201, 'x');
  const std::string long_text(1001, 'q');
  Json long_description = question("Q?", {"A", "B"});
  long_description["options"][0]["description"] = std::string(1001, 'd');
  Json odd_description = question("Q?", {"A", "B"});
  // A description that isn't a text doesn't spoil the set, whereas a text of 1001 bytes does.
  odd_description["options"][0]["description"] = 7;
  Json not_true = question("Q?", {"A,1", "B"});
  // The text "true" doesn't make a question multiple-choice, so the comma in "A,1" is accepted
  // here. In a real multiple-choice question it is refused, because the chosen labels come back as
  // one text with commas between them.
  not_true["multiSelect"] = "true";
  struct Case {
    std::string name;
    Json input;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one question", set_of({question("Which?", {"A", "B"})}), true},
      {"four questions", set_of({question("1", {"A", "B"}), question("2", {"A", "B"}), question("3", {"A", "B"}),
                                 question("4", {"A", "B", "C", "D"})}),
       true},
      {"five questions", set_of({question("1", {"A", "B"}), question("2", {"A", "B"}), question("3", {"A", "B"}),
                                 question("4", {"A", "B"}), question("5", {"A", "B"})}),
       false},
      {"no question", set_of({}), false},
      {"one option", set_of({question("Q?", {"A"})}), false},
      {"five options", set_of({question("Q?", {"A", "B", "C", "D", "E"})}), false},
      {"201-byte label", set_of({question("Q?", {long_label, "B"})}), false},
      {"200-byte label", set_of({question("Q?", {std::string(200, 'x'), "B"})}), true},
      {"blank label", set_of({question("Q?", {"  ", "B"})}), false},
      {"repeated label", set_of({question("Q?", {"A", "A"})}), false},
      {"comma in a multiple-choice label", set_of({question("Q?", {"A,1", "B"}, true)}), false},
      {"comma in a single-choice label", set_of({question("Q?", {"A,1", "B"})}), true},
      {"multiSelect that is not the literal true", set_of({not_true}), true},
      {"repeated question", set_of({question("Q?", {"A", "B"}), question("Q?", {"C", "D"})}), false},
      {"blank question", set_of({question(" \t", {"A", "B"})}), false},
      {"1001-byte question", set_of({question(long_text, {"A", "B"})}), false},
      {"1001-byte description", set_of({long_description}), false},
      {"description that is not a text", set_of({odd_description}), true},
      {"questions not a list", Json{{"questions", "Q?"}}, false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(coding::validate_question_input(c.input), c.valid) << c.name;
  // Labels keep the order in which they were offered.
  EXPECT_EQ(coding::collect_option_labels(question("Q?", {"A", "B", "C"})["options"]),
            (std::vector<std::string>{"A", "B", "C"}));
}

// The stored callback captures `this`, so an Asked has to stay in place while a request is
// waiting.
struct Asked {
  Pending pending;
  test::RecordingSink sink;
  std::optional<PendingAnswer> got;

  void wait(const std::string& id, std::optional<Json> questions, bool companion_action = false) {
    // The question set is stored with the request itself, which is what lets a later answer be
    // checked against what was asked.
    PendingMarks marks;
    marks.question = std::move(questions);
    marks.companion_action = companion_action;
    pending.insert(id, [this](PendingAnswer a) { got = std::move(a); }, marks);
  }
};

TEST(HookQuestions, AnAnswerMustBeBuiltFromTheOfferedLabels) {
  // One question of each kind, so every row has to satisfy both rules at once: a single label for
  // the first and a list for the second.
  const Json questions = set_of({question("Pick one", {"Red", "Blue"}), question("Pick many", {"A", "B", "C"}, true)});
  struct Case {
    Json answers;
    bool accepted;
    // Has a default so that refused rows can leave it out.
    std::string reply = {};  // what the asker reads, its answers in the order of the questions
  };
  // Labels are compared exactly, with no trimming or change of case. Several choices are joined by
  // a comma and a space, so "A, B" is two labels while "A,B" is one that wasn't offered. Repeating
  // a label, skipping a question or adding one refuses the whole answer.
  const std::vector<Case> cases = {
      {{{"Pick one", "Red"}, {"Pick many", "A, B"}}, true, R"({"answers":{"Pick one":"Red","Pick many":"A, B"}})"},
      {{{"Pick one", "Blue"}, {"Pick many", "C"}}, true, R"({"answers":{"Pick one":"Blue","Pick many":"C"}})"},
      {{{"Pick one", "Red"}, {"Pick many", "A,B"}}, false},
      {{{"Pick one", "Red"}, {"Pick many", "A, A"}}, false},
      {{{"Pick one", "Red"}, {"Pick many", "A, D"}}, false},
      {{{"Pick one", "red"}, {"Pick many", "A"}}, false},
      {{{"Pick one", " Red"}, {"Pick many", "A"}}, false},
      {{{"Pick one", "Red, Blue"}, {"Pick many", "A"}}, false},
      {{{"Pick one", "Red"}}, false},
      {{{"Pick one", "Red"}, {"Pick many", "A"}, {"Extra", "A"}}, false},
      {{{"Pick one", "Red"}, {"Pick other", "A"}}, false},
      {{{"Pick one", "Red"}, {"Pick many", 1}}, false},
      {Json::array({"Red", "A"}), false},
  };
  for (const auto& c : cases) {
    Asked asked;
    asked.wait("q-1", questions);
    auto r = answer_hook_questions(asked.pending, asked.sink, "q-1", c.answers);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.answers.dump() << " " << r.error().message;
      ASSERT_TRUE(asked.got);
      // Compared as text, so the order counts: "Pick one" comes first as in the question set,
      // though sorting by key would put "Pick many" first.
      EXPECT_EQ(asked.got->decision, c.reply);
      EXPECT_FALSE(asked.pending.contains("q-1"));
      ASSERT_EQ(asked.sink.events.size(), 1u);
      EXPECT_EQ(asked.sink.events[0].first, "remote-approval-resolved");
      // The event says that the question was answered and leaves out which labels were chosen.
      EXPECT_EQ(asked.sink.events[0].second, Json({{"id", "q-1"}, {"decision", "answered"}}));
    } else {
      ASSERT_FALSE(r) << c.answers.dump();
      EXPECT_EQ(r.error().message, "Choose an offered answer for every question.");
      EXPECT_FALSE(asked.got);
      EXPECT_TRUE(asked.pending.contains("q-1")) << "a refused answer leaves the question waiting";
      EXPECT_TRUE(asked.sink.events.empty());
    }
  }
}

// An answer that reaches a request as its wait ends: the asker no longer takes it, so the
// island hears that the terminal asks now, and the request stays for its asker to remove.
TEST(HookQuestions, AnAnswerTheAskerNoLongerTakesExpiresAndLeavesTheRequest) {
  Pending pending;
  test::RecordingSink sink;
  PendingMarks marks;
  marks.question = set_of({question("Pick one", {"Red", "Blue"})});
  int offered = 0;
  // This waiter returns a bool, and false means that it no longer takes the answer; the comma
  // expression counts the offer before returning it.
  ASSERT_TRUE(pending.insert_below(8, "q-1", [&offered](PendingAnswer) { return ++offered, false; }, marks));
  auto r = answer_hook_questions(pending, sink, "q-1", Json{{"Pick one", "Red"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This question expired. Answer in your terminal.");
  // The answer is offered once and not tried again after the refusal.
  EXPECT_EQ(offered, 1);
  EXPECT_TRUE(pending.contains("q-1"));
  EXPECT_TRUE(sink.events.empty()) << "nothing was answered";
}

TEST(HookQuestions, OnlyAWaitingQuestionTakesAnAnswerAndADecisionLeavesItAlone) {
  Asked asked;
  const Json questions = set_of({question("Pick one", {"Red", "Blue"})});
  asked.wait("q-1", questions);
  asked.wait("review-1-1", std::nullopt, true);
  // An empty question list can't be answered: the answer is well formed, but the stored set isn't,
  // so the refusal is the one for a wrong choice.
  asked.wait("q-bad", Json{{"questions", Json::array()}});
  const Json answer = {{"Pick one", "Red"}};
  struct Case {
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"gone", "This question expired. Answer in your terminal."},
      {"review-1-1", "This request is not a question."},
      {"q-bad", "Choose an offered answer for every question."},
  };
  for (const auto& c : cases) {
    auto r = answer_hook_questions(asked.pending, asked.sink, c.id, answer);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
  }
  // None of the three refusals took a request out, not even the one for the malformed set.
  EXPECT_EQ(asked.pending.size(), 3u);

  // A decision for a question request changes nothing.
  resolve_remote_approval(asked.pending, asked.sink, "q-1", "allow", std::nullopt);
  // "allow" isn't an answer to a question, so the request waits on and neither the asker nor the
  // island is told anything.
  EXPECT_TRUE(asked.pending.contains("q-1"));
  EXPECT_FALSE(asked.got);
  EXPECT_TRUE(asked.sink.events.empty());
  // The ignored decision did no harm: the same request still takes a proper answer.
  ASSERT_TRUE(answer_hook_questions(asked.pending, asked.sink, "q-1", answer));
  EXPECT_EQ(asked.got->decision, R"({"answers":{"Pick one":"Red"}})");
  auto again = answer_hook_questions(asked.pending, asked.sink, "q-1", answer);
  ASSERT_FALSE(again);
  // An answered question gives the same message as an unknown id, because its request is gone.
  EXPECT_EQ(again.error().message, "This question expired. Answer in your terminal.");
}

}  // namespace
}  // namespace qv::approvals
