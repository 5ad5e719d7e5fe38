// The goal of a conversation pauses when the person stops its background work: through the
// real quonvelli binary, a scripted loopback provider and the windows over the IPC.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

// This searches the raw JSON body, so a search text containing quote marks matches only where the
// body has those marks unescaped, at the edges of a JSON string.
bool has(const test::RecordedRequest& request, std::string_view text) {
  return request.body.find(text) != std::string::npos;
}

// Failure messages append this log, so a wait that runs out shows what the program did meanwhile.
std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives a null Json when the answer has no "ok". Callers read fields with value(), which throws on
// anything but an object, so a goal must have been started first.
Json goal_of(test::WsClient& window) {
  const Json got = window.call("goal_get", {{"companionId", "quon"}, {"provider", "custom"}});
  return got.value("ok", Json());
}

// The first exchange opens the conversation the goal then belongs to.
void open_with_goal(test::WsClient& island) {
  // An ASSERT in a helper leaves only the helper, so the tests wrap this call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  const Json hello = island.call("chat_send", {{"query", "Say hello"}, {"context", nullptr}, {"companionId", "quon"}}, 20s);
  ASSERT_TRUE(hello.contains("ok")) << hello.dump();
  const Json started = island.call("goal_action", {{"companionId", "quon"}, {"provider", "custom"},
                                                   {"action", "start"}, {"objective", "Get dinner ready"},
                                                   {"verification", nullptr}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_EQ(started["ok"]["status"], "active");
  ASSERT_NE(started["ok"]["conversationId"], "");
}

// Reads events until a task reaches `status`; the limit is generous and only proves it ends.
bool wait_for_status(test::WsClient& window, std::string_view status, bool& goal_changed) {
  // Reading an event consumes it. A goal-changed event that passes while this waits for a task
  // would be lost to the caller, so it is noted in `goal_changed`, which is only ever set here and
  // never cleared.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = window.next_event(1s);
    // A quiet second is no failure; the loop just checks the deadline again.
    if (!event) continue;
    if ((*event)["event"] == "goal-changed") goal_changed = true;
    if ((*event)["event"] == "background-task-changed" && (*event)["payload"]["task"].value("status", "") == status)
      return true;
  }
  return false;
}

// One message is split into two tasks: the first finishes at once, the second hangs. That gives a
// moment when the goal must stay active with work still running, and then a stop that has exactly
// that work to end.
TEST(GoalPauseEndToEnd, TheStopButtonEndsARunningTaskAndPausesTheConversationsGoal) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    // The first match wins. The splitter's scripted answer names two tasks, which turns the single
    // message submitted below into two pieces of background work.
    if (has(request, "You split a chat message into independent tasks."))
      return FakeProvider::chat_completion(
          "```json\n{\"tasks\":[\"Convert 30 euros to dollars\",\"Watch the oven timer\"],\"note\":\"On it.\"}\n```");
    // Woken by the first part's report, the companion only answers.
    if (has(request, "Its report is already shown in the conversation.")) return FakeProvider::chat_completion("Noted.");
    // The quote marks are part of the search: they match the task text as a whole JSON string, but
    // not the person's full message, where "dollars" is followed by " and watch the oven timer".
    if (has(request, "\"Convert 30 euros to dollars\"")) return FakeProvider::chat_completion("32 dollars.");
    if (has(request, "Say hello")) return FakeProvider::chat_completion("Hello.");
    auto slow = FakeProvider::chat_completion("too late");
    // Longer than any single wait in this test, so the task ends within them by being stopped and
    // not by its answer arriving.
    slow.stall_before_head = 120s;  // the oven timer, until it is stopped
    return slow;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& program = *keyed.program;
  auto& island = keyed.island;
  auto& workspace = keyed.workspace;

  ASSERT_NO_FATAL_FAILURE(open_with_goal(*island));

  const Json handed = workspace->call(
      "chat_submit", {{"query", "Convert 30 euros to dollars and watch the oven timer"}, {"context", nullptr},
                      {"companionId", "quon"}});
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  ASSERT_EQ(handed["ok"]["outcome"], "delegated");

  bool goal_changed = false;
  // Only the euro conversion can complete here, since the oven task is still waiting for its
  // reply.
  ASSERT_TRUE(wait_for_status(*workspace, "completed", goal_changed)) << read_log(home);
  // The finished part wakes the companion, whose reply is checked against the goal: while the
  // other part still runs, the goal stays active and says it waits.
  ASSERT_TRUE(test::eventually([&] { return goal_of(*island).value("note", "") == "Waiting for background work to finish."; }, 30s))
      << goal_of(*island).dump() << read_log(home);
  EXPECT_EQ(goal_of(*island)["status"], "active");

  // Forget what the first wait may have noted, so the flag counts only events read from here on.
  goal_changed = false;
  const Json stopped = island->call("chat_stop", {{"reason", nullptr}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  ASSERT_TRUE(wait_for_status(*workspace, "cancelled", goal_changed)) << read_log(home);
  // Polled, because the goal's pause need not be visible yet when the task's cancelled event
  // arrives.
  ASSERT_TRUE(test::eventually([&] { return goal_of(*island).value("status", "") == "paused"; }))
      << goal_of(*island).dump() << read_log(home);
  EXPECT_EQ(goal_of(*island)["note"], "The background work was stopped. Resume the goal to continue.");
  // The wait for "cancelled" may already have read the goal-changed event; then the flag is set
  // and this loop does not run.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!goal_changed && std::chrono::steady_clock::now() < until)
    if (auto event = workspace->next_event(1s); event && (*event)["event"] == "goal-changed") goal_changed = true;
  EXPECT_TRUE(goal_changed);
  EXPECT_EQ(program.stop(), 0);
}

// While a reply runs, the run state names it, a goal change waits and a goal's pause stops
// it; once it has ended, none of them finds it any more.
TEST(GoalPauseEndToEnd, AGoalsPauseStopsTheReplyThatRunsAndNothingRunsAfterIt) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    // Only the dinner request hangs; the opening exchange needs its answer at once.
    if (has(request, "Plan the dinner")) {
      auto slow = FakeProvider::chat_completion("too late");
      slow.stall_before_head = 120s;  // until the pause stops it
      return slow;
    }
    return FakeProvider::chat_completion("Hello.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;
  auto& workspace = keyed.workspace;
  ASSERT_NO_FATAL_FAILURE(open_with_goal(*island));
  // Returns the whole answer, so a caller can check either "ok" or "error".
  auto goal_action = [&](std::string_view action) {
    return workspace->call("goal_action", {{"companionId", "quon"}, {"provider", "custom"}, {"action", action},
                                           {"objective", nullptr}, {"verification", nullptr}});
  };

  const auto started = std::chrono::steady_clock::now();
  // send() returns an id without waiting for the reply, which leaves the test free to act while it
  // runs; answer() collects the result later.
  const long long send =
      island->send("chat_send", {{"query", "Plan the dinner"}, {"context", nullptr}, {"companionId", "quon"}});
  // Declared outside the lambda so the last polled state serves both the failure message and the
  // checks below.
  Json state;
  ASSERT_TRUE(test::eventually(
      [&] {
        state = workspace->call("chat_run_state");
        // "ok" is null when no reply runs, so only an object proves that one does.
        return state.value("ok", Json()).is_object();
      },
      15s))
      << "no run state while the reply ran: " << state.dump() << read_log(home);
  EXPECT_EQ(state["ok"]["companionId"], "quon");
  EXPECT_EQ(state["ok"]["conversationId"], goal_of(*island)["conversationId"]);
  // The same running reply that refuses "complete" must let "pause" through below.
  EXPECT_EQ(goal_action("complete")["error"], "Wait for the current reply before changing this goal.");

  const Json paused = goal_action("pause");
  ASSERT_TRUE(paused.contains("ok")) << paused.dump();
  EXPECT_EQ(paused["ok"]["status"], "paused");
  const Json answered = island->answer(send, 60s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump() << read_log(home);
  // The provider holds its reply for 120s, so an end within 60s of the start can only come from
  // the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the reply ran on after the pause";

  // Wait for the run to be gone before resuming, since a goal change during a reply can be
  // refused, as "complete" was above.
  ASSERT_TRUE(test::eventually([&] { return workspace->call("chat_run_state")["ok"].is_null(); }, 15s))
      << workspace->call("chat_run_state").dump();
  const Json resumed = goal_action("resume");
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  EXPECT_EQ(resumed["ok"]["status"], "active");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// The blocks of the companion's part come in their order: a voice call's note, then the goal.
TEST(GoalPauseEndToEnd, AVoiceCallInAConversationWithAGoalReadsTheGoalThenTheVoiceNote) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("Hallo."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island);
  auto& island = keyed.island;
  ASSERT_NO_FATAL_FAILURE(open_with_goal(*island));
  const Json called = island->call("chat_send", {{"query", "Wie weit bist du?"}, {"context", nullptr},
                                                 {"companionId", "quon"}, {"voiceLanguage", "Deutsch"}}, 20s);
  ASSERT_TRUE(called.contains("ok")) << called.dump();
  EXPECT_EQ(called["ok"]["text"], "Hallo.");
  std::optional<std::string> body;
  // If several requests carry the question, the last one is kept.
  for (const auto& request : peer.requests())
    if (has(request, "Wie weit bist du?")) body = request.body;
  ASSERT_TRUE(body) << read_log(home);
  const auto persona = body->find("a Quonvelli companion. Speak as yourself.");
  const auto voice = body->find("the person is speaking Deutsch");
  const auto goal = body->find("The user started a goal for this conversation: Get dinner ready");
  // These checks must come before the comparisons: npos is the largest value, so a missing voice
  // note would still pass as coming after the goal.
  ASSERT_NE(persona, std::string::npos);
  ASSERT_NE(voice, std::string::npos);
  ASSERT_NE(goal, std::string::npos);
  // Offsets in the body give the order of the blocks: persona, goal, then voice note.
  EXPECT_LT(persona, goal);
  EXPECT_LT(goal, voice);
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
