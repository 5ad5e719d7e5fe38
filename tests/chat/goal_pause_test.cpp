// The pause of a conversation's goal when its background work is stopped.
#include <gtest/gtest.h>

#include "app/chat/goal_pause.h"
#include "app/memory/goals.h"
#include "tests/chat/chat_store_fixture.h"
#include "tests/support/fresh_statements.h"
#include "tests/support/recording_sink.h"

namespace qv::chat {
namespace {

class GoalPause : public ChatStoreTest {
 protected:
  void start(std::string_view conversation, std::string_view status = "active") {
    ASSERT_TRUE(memory::start_goal(db(), conversation, "Ship the release", "").ok());
    if (status != "active") {
      ASSERT_TRUE(memory::set_goal_status(db(), conversation, status).ok());
    }
  }
  std::optional<memory::Goal> goal(std::string_view conversation) {
    auto g = load_goal(chat(), conversation);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : std::nullopt;
  }
  std::size_t goal_events() {
    std::lock_guard lock(sink.mu);
    return std::count_if(sink.events.begin(), sink.events.end(),
                         [](const auto& e) { return e.first == "goal-changed"; });
  }
  test::RecordingSink sink;
};

TEST_F(GoalPause, AStopPausesOnlyAnActiveGoalWithNoOtherWorkAlive) {
  struct Case {
    const char* what;
    std::string status;
    bool other_work_alive;
    std::string after;
    std::string note;
    std::size_t events;
  };
  const Case cases[] = {
      {"active, nothing else running", "active", false, "paused", std::string(kGoalStoppedNote), 1},
      {"active, another task still running", "active", true, "active", "", 0},
      {"already complete", "complete", false, "complete", "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string conversation = "c" + std::to_string(++n);
    start(conversation, c.status);
    const auto before = goal_events();
    pause_goal_after_stop(chat(), &sink, conversation, [&](std::string_view asked) {
      EXPECT_EQ(asked, conversation);
      return c.other_work_alive;
    });
    auto g = goal(conversation);
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(g->status, c.after) << c.what;
    EXPECT_EQ(g->note, c.note) << c.what;
    EXPECT_EQ(goal_events() - before, c.events) << c.what;
  }
  pause_goal_after_stop(chat(), &sink, "no-goal", [](std::string_view) { return false; });
  EXPECT_FALSE(goal("no-goal"));
}

// The windows are told after every try, so one showing the goal reads it again either way.
TEST_F(GoalPause, AFailedUpdateIsReportedAndStillAnnounced) {
  start("c1");
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse BEFORE UPDATE ON goals BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
  auto r = pause_goal(chat(), &sink, "c1", "note");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(goal_events(), 1u);
  EXPECT_EQ(goal("c1")->status, "active");

  // A stop that cannot pause the goal leaves it running, and says so in the log.
  pause_goal_after_stop(chat(), &sink, "c1", [](std::string_view) { return false; });
  EXPECT_EQ(goal_events(), 2u);
  EXPECT_EQ(goal("c1")->status, "active");
  const std::string log = dirs_.log_text();
  const auto at = log.find("ui  the goal of conversation c1 could not be paused: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("refused", at), std::string::npos) << log;

  ASSERT_TRUE(db().exec("DROP TRIGGER refuse").ok());
  ASSERT_TRUE(pause_goal(chat(), &sink, "c1", "note").ok());
  EXPECT_EQ(goal_events(), 3u);
  EXPECT_EQ(goal("c1")->status, "paused");
  EXPECT_EQ(goal("c1")->note, "note");
}

// Goals whose conversation is gone that the store will not delete are logged.
TEST_F(GoalPause, OrphanGoalsTheStoreKeepsAreLogged) {
  start("gone");
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse BEFORE DELETE ON goals BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
  chat().store.prune_orphan_goals();
  EXPECT_TRUE(goal("gone"));
  const std::string log = dirs_.log_text();
  const auto at = log.find("ui  the removal of goals whose conversation is gone not written: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("refused", at), std::string::npos) << log;
}

// Every turn reads its conversation's goal: once the store has run the read, it is the kept
// SELECT again, with no schema statement.
TEST_F(GoalPause, ATurnsGoalReadIsTheKeptSelect) {
  EXPECT_FALSE(goal("c1").has_value());
  start("c1");
  test::FreshStatements fresh(db().handle());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto read = goal("c1");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->objective, "Ship the release");
  }
  EXPECT_FALSE(goal("c2").has_value());
  EXPECT_EQ(fresh.texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::chat
