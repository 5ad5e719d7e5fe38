/*
 * Checks what the observer built by turn_advice_observer does on a turn's two paths. On the round
 * path, before_round sends a request through the harness's fake provider, and the queued answer
 * decides which reminder is appended. On the advice path, context_block or companion_block calls
 * the skills callback, whose recorded companion ids show whether that turn was allowed to ask.
 * Each case builds its own Harness, so queued replies and recorded requests cannot leak into the
 * next one.
 */
#include "app/decision/turn_advice.h"

#include <gtest/gtest.h>

#include "app/async/stop_signal.h"
#include "app/companions/store.h"
#include "tests/decision/decision_harness.h"

namespace qv::decision {
namespace {

// The option loop compares a C string with a string_view, so contents are matched, not pointers.
// For "ask" the probabilities become 0.1, 0.1 and 0.8; for "none" no option matches and all three
// stay at 0.1, giving a choice that is outside the offered options.
test::FakeReply next_step(std::string_view choice) {
  OrderedJson probabilities = OrderedJson::object();
  for (const char* option : {"continue", "review", "ask"}) probabilities[option] = option == choice ? 0.8 : 0.1;
  OrderedJson next{{"type", "choice"}, {"choice", choice}, {"probabilities", probabilities}, {"confidence", 0.9}};
  return answer(OrderedJson{{"model", "morph/reflex"}, {"answers", {{"next", next}}}}.dump());
}

TEST(TurnAdvice, TheThirdAndSixthRoundsAskAndTheAnswerDecidesTheReminder) {
  struct Case {
    const char* choice;
    std::optional<std::string_view> reminder;
  };
  // Both "continue" and the unknown "none" must leave the reminders untouched, so an unexpected
  // choice is treated like no advice.
  const Case cases[] = {
      {"review", kReviewAdvice},
      {"ask", kAskAdvice},
      {"continue", std::nullopt},
      {"none", std::nullopt},
  };
  // Ten tools, oldest first, are more than a request carries: t0 and t1 must be dropped.
  std::vector<std::string> tools;
  for (int i = 0; i < 10; ++i) tools.push_back("t" + std::to_string(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    Harness h;
    h.route("continuation", "openrouter::morph/reflex");
    // One reply for each round that asks. The loop goes on to round 10, so asking again at round 9
    // would show up as a third request.
    h.openrouter.enqueue(next_step(c.choice));
    h.openrouter.enqueue(next_step(c.choice));
    auto observer = turn_advice_observer(h.engine, nullptr, {});
    std::vector<std::string> reminders;
    for (std::uint64_t index = 1; index <= 10; ++index)
      run_on(h, observer->before_round(extension::RoundStart{index, tools}, reminders));
    const auto sent = h.openrouter.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The state names the round, then the newest eight tools, newest first, in that order on the wire.
    EXPECT_NE(sent[0].body.find(R"("state":{"round":3,"recentToolNames":["t9","t8","t7","t6","t5","t4","t3","t2"]})"),
              std::string::npos)
        << sent[0].body;
    EXPECT_EQ(j(sent[1].body)["state"]["round"], 6);
    std::vector<std::string> expected;
    // Rounds 3 and 6 each append the same sentence, hence two copies.
    if (c.reminder) expected.assign(2, std::string(*c.reminder));
    EXPECT_EQ(reminders, expected);
  }
}

enum class Hook { context, companion_part };

// The companions whose skills the observer looked up for advice on `turn` through `hook`.
std::vector<std::string> advised(Hook hook, const extension::TurnStart& turn) {
  Harness h;
  companions::CompanionsStore store;
  std::vector<std::string> asked_for;
  // Returning no skills keeps the block text empty in both hooks, so the recorded id is the only
  // sign that the observer asked.
  AdviceSkills skills = [&](std::string_view companion_id) {
    asked_for.emplace_back(companion_id);
    return std::vector<AdviceSkill>{};
  };
  auto observer = turn_advice_observer(h.engine, &store, skills);
  if (hook == Hook::context) {
    EXPECT_EQ(run_on(h, observer->context_block(turn)), "");
  } else {
    auto part = run_on(h, observer->companion_block(turn));
    EXPECT_TRUE(part && part->text.empty());
  }
  return asked_for;
}

TEST(TurnAdvice, TheAdviceBlockIsAskedOnlyForTurnsThePersonStartedInTheOpen) {
  struct Case {
    const char* name;
    extension::TurnStart turn;
    bool asked;
  };
  // The trailing flags are positional: the fourth value marks a private turn, the fifth a goal's
  // step and the sixth a background task. Reordering the members of TurnStart would silently
  // change what these cases test.
  const Case cases[] = {
      {"the person's message", {"ada", "ada:conversation", "plan my trip"}, true},
      {"a private turn", {"ada", "ada:conversation", "plan my trip", true}, false},
      {"a goal's step", {"ada", "ada:conversation", "plan my trip", false, true}, false},
      {"a background task's turn", {"ada", "ada:conversation", "plan my trip", false, false, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advised(Hook::context, c.turn), c.asked ? std::vector<std::string>{"ada"} : std::vector<std::string>{});
  }
}

// The chat path's turns take the advice in the companion's part, so their system text does not
// ask for it again; a turn the person stopped while its part was gathered asks nothing.
TEST(TurnAdvice, TheCompanionPartAsksForTheAdviceOfAPlainMessageTheTurnStillRuns) {
  // Both signals are declared before the cases because the turns keep only pointers to them.
  StopSignal stopped;
  stopped.request();
  StopSignal running;
  auto turn = [](auto change) {
    extension::TurnStart t{"ada", "ada:conversation", "plan my trip"};
    change(t);
    return t;
  };
  struct Case {
    const char* name;
    extension::TurnStart turn;
    bool asked;
  };
  const Case cases[] = {
      {"the person's message", turn([&](auto& t) { t.stop = &running; }), true},
      {"stopped", turn([&](auto& t) { t.stop = &stopped; }), false},
      {"about the meetings", turn([](auto& t) { t.meetings_request = "what did we agree?"; }), false},
      {"with an attachment", turn([](auto& t) { t.attachment = true; }), false},
      {"a goal's step", turn([](auto& t) { t.goal_internal = true; }), false},
      {"private", turn([](auto& t) { t.private_turn = true; }), false},
      {"a channel chat with memory", turn([](auto& t) { t.channel = t.channel_memory = true; }), true},
      {"a channel chat without memory", turn([](auto& t) { t.channel = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advised(Hook::companion_part, c.turn), c.asked ? std::vector<std::string>{"ada"} : std::vector<std::string>{});
    // The same turn with companion_part set must ask nothing through context_block, even in the
    // cases where companion_block did ask; otherwise the advice would be fetched twice.
    extension::TurnStart later = c.turn;
    later.companion_part = true;
    EXPECT_TRUE(advised(Hook::context, later).empty());
  }
}

}  // namespace
}  // namespace qv::decision
