// A conversation's goal through the real quonvelli binary: the person starts it over the
// IPC, writes to the companion, and the independent check after each reply (the loopback
// provider answering as the checker) continues, completes or pauses it.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

constexpr std::string_view kGatewayKey = "sk-loopback-goal-5e4d3c2b1a";
// Looked for in request bodies to tell a check from a turn, so it has to match the program's own
// prompt word for word, as does kStep.
constexpr std::string_view kChecker = "You are an independent goal checker.";
constexpr std::string_view kStep = "The goal is not met yet: ";

// Every call names the same companion and provider, so the goal and the chat land on one thread.
// An extra with the same name as a default replaces it.
Json args(std::initializer_list<std::pair<const std::string, Json>> extra) {
  Json a = {{"companionId", "quon"}, {"provider", "custom"}};
  for (const auto& [k, v] : extra) a[k] = v;
  return a;
}

// The provider's side: the companion's replies and the checker's answers, each in order.
struct Script {
  std::deque<std::string> replies;
  std::deque<std::string> verdicts;
  // Guards the queues and kinds, which the provider's handler changes while the test waits; the
  // tests take it too before they read kinds.
  std::mutex mu;
  std::vector<std::string> kinds;  // "turn", "check" or "step", as asked

  // Sorts each request by its text, notes its kind and takes the next answer from the matching
  // queue. With two queues a check can't eat a reply, and kinds keeps the order in which both were
  // asked.
  test::FakeReply answer(const test::RecordedRequest& request) {
    // Quick line requests are answered before anything is noted or taken, since they are no part
    // of the goal's sequence and would shift the scripted answers.
    if (test::is_quick_line_request(request)) return FakeProvider::chat_completion("-");
    std::lock_guard lock(mu);
    std::deque<std::string>* from = &replies;
    if (request.body.find(kChecker) != std::string::npos) {
      kinds.push_back("check");
      from = &verdicts;
    } else {
      // Only a continuation after a "continue" verdict carries the kStep text. The one that
      // follows a failed verification command does not, so it is noted as "turn".
      kinds.push_back(request.body.find(kStep) != std::string::npos ? "step" : "turn");
    }
    // A request beyond the script still gets an answer, so one turn or check too many shows up as
    // a wrong reply or kind rather than as a stuck call.
    std::string text = from->empty() ? std::string("(nothing scripted)") : from->front();
    if (!from->empty()) from->pop_front();
    return FakeProvider::chat_completion(text);
  }
};

// One conversation from start to end: the setup, the provider's script, and what must hold
// afterwards. The scenarios name the fields they set, and C++ requires those names in the order
// declared here, so moving a field means reordering the scenarios.
struct Scenario {
  std::string name;
  std::string verification;
  bool coding_tools = false;
  std::uint32_t steps_before = 0;  // the goal's count when the message is sent
  std::vector<std::string> replies;
  std::vector<std::string> verdicts;
  // After the message's answer:
  std::string reply;  // the text the window receives
  std::string status;
  std::string note;
  std::uint32_t steps = 0;
  std::vector<std::string> kinds;
  bool open_conversation_first = true;
  std::string checker_sees;  // a text the last check is shown
};

// Each scenario gets its own provider, home and program, so no goal or history carries over. The
// order matters: settings are written before the program starts, the goal exists before the
// message is sent, and the goal is read only once the message has been answered.
void run_scenario(const Scenario& s) {
  SCOPED_TRACE(s.name);
  FakeProvider peer;
  Script script;
  script.replies.assign(s.replies.begin(), s.replies.end());
  script.verdicts.assign(s.verdicts.begin(), s.verdicts.end());
  peer.set_handler([&script](const test::RecordedRequest& request) { return script.answer(request); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  if (s.coding_tools) {
    // The stores used here find their files through these variables, so the test process points
    // them at the program's home. They are set for this block only, which ends before the program
    // starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    companions::CompanionSettings cs;
    cs.chat_provider = "custom";
    // Loaded and saved whole, so that turning on coding tools keeps the gateway settings written
    // just before.
    auto companion = companions::load_companion(companions::CompanionsStore(), "quon", cs);
    ASSERT_TRUE(companion.ok());
    companion->coding_tools = true;
    ASSERT_TRUE(companions::save_companion(companions::CompanionsStore(), *companion, cs).ok());
    // The verification command runs without waiting for a person.
    settings::Settings settings = settings::load_settings();
    settings.approval_policy = settings::ApprovalPolicy::always;
    ASSERT_TRUE(settings::write_settings(settings).ok());
  }
  auto started = test::start_with_gateway_key(home, std::string(kGatewayKey));
  ASSERT_TRUE(started.island);
  auto& island = *started.island;

  // Skipped by one scenario, where starting the goal must itself give the thread a conversation,
  // as the id checked below shows.
  if (s.open_conversation_first) {
    auto created = island.call("chat_conversation_new", args({}));
    ASSERT_TRUE(created.contains("ok")) << created.dump();
  }
  auto goal = island.call("goal_action", args({{"action", "start"},
                                               {"objective", "Write the release notes"},
                                               {"verification", s.verification}}));
  ASSERT_TRUE(goal.contains("ok")) << goal.dump();
  const std::string conversation = goal["ok"]["conversationId"];
  ASSERT_FALSE(conversation.empty());
  if (s.steps_before > 0) {
    // Another writer of memory.db, as the checker of an earlier turn would be.
    auto db = Db::open(home.data() / "Quonvelli" / "memory.db");
    ASSERT_TRUE(db) << db.error().message;
    // Lets a scenario begin near the budget without playing 19 steps first. The program is already
    // running, so it has to read the count from the database rather than rely on one it remembers.
    ASSERT_TRUE(db->run("UPDATE goals SET steps=?2 WHERE conversation_id=?1", conversation,
                        static_cast<std::int64_t>(s.steps_before)));
  }

  // The call returns after the check and any steps that follow it, so its text is the last reply,
  // not the first. The long limit leaves room for several model calls and a verification command.
  const Json answer = island.call("chat_send", test::quon_chat_send_args("Please get on with the notes."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], s.reply) << answer.dump();

  const Json after = island.call_ordered("goal_get", args({}));
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_EQ(after["ok"]["status"], s.status) << after.dump();
  EXPECT_EQ(after["ok"]["note"], s.note) << after.dump();
  EXPECT_EQ(after["ok"]["steps"], s.steps) << after.dump();
  {
    // A braced scope, so the lock is free again before the program is stopped, when a late request
    // could still want it.
    std::lock_guard lock(script.mu);
    EXPECT_EQ(script.kinds, s.kinds);
  }
  if (!s.checker_sees.empty()) {
    std::string last_check;
    // Each match overwrites the one before, leaving the last check. Only that one can hold the
    // output of a command that ran after the first check.
    for (const auto& request : peer.requests())
      if (request.body.find(kChecker) != std::string::npos) last_check = request.body;
    EXPECT_NE(last_check.find(s.checker_sees), std::string::npos) << last_check;
  }
  EXPECT_EQ(started.program->stop(), 0);
}

// Steps count what was carried forward or completed; a pause adds none. In the first scenario
// "continue" makes it 1 and "met" makes it 2. Asking the person, or giving no verdict, pauses at
// 0. When the same reply comes twice, the first "continue" counts and the second pauses, leaving
// 1.
TEST(GoalEndToEnd, TheCheckContinuesCompletesOrPausesTheGoal) {
  // The budget is 20: from 19 the first "continue" makes 20 and the next one pauses. With a
  // verification command, "met" alone is not enough. Without coding tools the command can't run
  // and the goal pauses at 0 steps; if it passes, the goal completes; if it exits with 1, the
  // companion gets another turn and the next check is shown the output. There "needs_user" then
  // pauses the goal with the 1 step already counted.
  const std::vector<Scenario> scenarios = {
      {.name = "not met, then met on the step's reply",
       .replies = {"I drafted the first half.", "Both halves are written and proofread."},
       .verdicts = {R"({"status":"continue","reason":"The second half is missing."})",
                    R"(Verdict: {"status":"met","reason":""} end)"},
       .reply = "Both halves are written and proofread.",
       .status = "complete",
       .note = "The goal is met.",
       .steps = 2,
       .kinds = {"turn", "check", "step", "check"}},
      {.name = "needs the person",
       .replies = {"Which product line should the notes cover?"},
       .verdicts = {R"({"status":"needs_user","reason":"The companion asked which product line."})"},
       .reply = "Which product line should the notes cover?",
       .status = "paused",
       .note = "The companion asked which product line.",
       .kinds = {"turn", "check"}},
      {.name = "no verdict",
       .replies = {"Working on it."},
       .verdicts = {"I think it is fine."},
       .reply = "Working on it.",
       .status = "paused",
       .note = "The goal check could not run: the check did not return a verdict. Resume to try again.",
       .kinds = {"turn", "check"}},
      {.name = "no visible progress",
       .replies = {"Still drafting.", "Still drafting."},
       .verdicts = {R"({"status":"continue"})", R"({"status":"continue"})"},
       .reply = "Still drafting.",
       .status = "paused",
       .note = "The last two steps made no visible progress. Resume when ready.",
       .steps = 1,
       .kinds = {"turn", "check", "step", "check"}},
      {.name = "one step left in the budget",
       .steps_before = 19,
       .replies = {"Part one.", "Part two."},
       .verdicts = {R"({"status":"continue"})", R"({"status":"continue"})"},
       .reply = "Part two.",
       .status = "paused",
       .note = "Automatic continuation reached its step budget. Review progress and resume if needed.",
       .steps = 20,
       .kinds = {"turn", "check", "step", "check"}},
      {.name = "met with a verification command but no coding tools",
       .verification = "make test",
       .replies = {"Done, I believe."},
       .verdicts = {R"({"status":"met"})"},
       .reply = "Done, I believe.",
       .status = "paused",
       .note = "Enable coding tools to run the configured verification command.",
       .kinds = {"turn", "check"}},
      {.name = "met, and the verification command passes",
       .verification = "printf 'all 12 tests passed'",
       .coding_tools = true,
       .replies = {"Done, I believe."},
       .verdicts = {R"({"status":"met"})"},
       .reply = "Done, I believe.",
       .status = "complete",
       .note = "Completed after the verification command passed.",
       .steps = 1,
       .kinds = {"turn", "check"}},
      {.name = "met, but the verification command fails and its output reaches the next check",
       .verification = "echo 'broken-build: 3 failures'; exit 1",
       .coding_tools = true,
       .replies = {"Done, I believe.", "I looked at the failures."},
       .verdicts = {R"({"status":"met"})", R"({"status":"needs_user","reason":"The build needs a decision."})"},
       .reply = "I looked at the failures.",
       .status = "paused",
       .note = "The build needs a decision.",
       .steps = 1,
       .kinds = {"turn", "check", "turn", "check"},
       .checker_sees = "broken-build: 3 failures"},
      {.name = "a goal started before the thread had a conversation",
       .replies = {"The notes are written."},
       .verdicts = {R"({"status":"met","reason":"The notes exist."})"},
       .reply = "The notes are written.",
       .status = "complete",
       .note = "The notes exist.",
       .steps = 1,
       .kinds = {"turn", "check"},
       .open_conversation_first = false},
  };
  for (const auto& s : scenarios) run_scenario(s);
}

TEST(GoalEndToEnd, AGoalThatIsNotActiveIsNeverChecked) {
  FakeProvider peer;
  Script script;
  // No verdict is scripted: a check would still be answered, but it would add "check" to kinds and
  // fail the comparison below.
  script.replies = {"Noted."};
  peer.set_handler([&script](const test::RecordedRequest& request) { return script.answer(request); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, std::string(kGatewayKey));
  ASSERT_TRUE(started.island);
  auto& island = *started.island;
  ASSERT_TRUE(island.call("chat_conversation_new", args({})).contains("ok"));
  ASSERT_TRUE(island.call("goal_action", args({{"action", "start"}, {"objective", "Tidy the notes"}})).contains("ok"));
  // Paused before the message is sent, so the whole turn runs with a goal that exists but is not
  // active.
  ASSERT_TRUE(island.call("goal_action", args({{"action", "pause"}})).contains("ok"));
  const Json answer = island.call("chat_send", test::quon_chat_send_args("Just a question."), 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  {
    std::lock_guard lock(script.mu);
    // Exactly one turn: no check after the reply and no step of its own.
    EXPECT_EQ(script.kinds, std::vector<std::string>{"turn"});
  }
  // The paused goal's text does not reach the turn either.
  for (const auto& request : peer.requests())
    EXPECT_EQ(request.body.find("The user started a goal"), std::string::npos);
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
