// The goal checker's pieces that stand alone: reading the checker's verdict, the goal
// store's step and note writes on a real memory.db, and what a conversation's background
// work means for its goal.
#include <gtest/gtest.h>

#include <string>

#include "app/background/conversation_work.h"
#include "app/chat/goal_check.h"
#include "app/core/sqlite.h"
#include "app/memory/goals.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using chat::GoalStatus;

TEST(GoalVerdict, IsReadFromTheFirstBraceToTheLastOrNotAtAll) {
  struct Case {
    std::string answer;
    std::optional<GoalStatus> status;  // none: no verdict
    std::string reason;
  };
  // Longer than the 400 characters a reason may have, so the case that uses it shows the cut.
  const std::string long_reason(1'000, 'r');
  // Text around the braces is ignored. A missing, empty or non-string reason (the 7) falls back to
  // a sentence for the status, and a given one is trimmed. No verdict comes from an unknown
  // status, a status that is not a string, a missing closing brace, braces in the wrong order, or
  // valid JSON that is not an object.
  const std::vector<Case> cases = {
      {R"(Here it is: {"status":"met","reason":""} as asked.)", GoalStatus::met, "The goal is met."},
      {R"({"status":"continue"})", GoalStatus::keep_going, "More work remains."},
      {R"({"status":"needs_user","reason":"  Which account?  "})", GoalStatus::needs_user, "Which account?"},
      {R"({"status":"met","reason":7})", GoalStatus::met, "The goal is met."},
      {R"({"status":"continue","reason":")" + long_reason + R"("})", GoalStatus::keep_going, long_reason.substr(0, 400)},
      {R"({"status":"done","reason":"x"})", std::nullopt, ""},
      {R"({"status":["met"]})", std::nullopt, ""},
      {"no braces at all", std::nullopt, ""},
      {"} backwards {", std::nullopt, ""},
      {R"({"status":"met")", std::nullopt, ""},
      {R"(["status","met"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto verdict = chat::parse_goal_verdict(c.answer);
    // Presence is compared first and ends the test on a mismatch, so the status is only read from
    // a case that has one.
    ASSERT_EQ(verdict.has_value(), c.status.has_value()) << c.answer;
    if (!verdict) continue;
    EXPECT_EQ(verdict->status, *c.status) << c.answer;
    EXPECT_EQ(verdict->reason, c.reason) << c.answer;
  }
}

TEST(GoalSystemText, NamesTheGoalAndItsProof) {
  memory::Goal goal;
  goal.objective = "Ship the release";
  // The verification is still empty here, so the text falls back to telling the companion to
  // choose its own checks. The newline in the searched text pins the whole line, not just its
  // start.
  EXPECT_NE(chat::goal_system_text(goal).find("How it is proven done: choose and run relevant checks\n"),
            std::string::npos);
  goal.verification = "make test";
  const std::string text = chat::goal_system_text(goal);
  EXPECT_TRUE(text.starts_with("\n\nThe user started a goal for this conversation: Ship the release\n")) << text;
  EXPECT_NE(text.find("How it is proven done: make test\n"), std::string::npos) << text;
}

class GoalStore : public ::testing::Test {
 protected:
  // Every test starts from an active goal on conversation c1 with no verification, no steps and no
  // note, in a database file of its own.
  void SetUp() override {
    auto opened = Db::open(dir_.path() / "memory.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(memory::start_goal(*db_, "c1", "Write the report", "").ok());
  }
  memory::Goal goal() {
    auto read = memory::read_goal(*db_, "c1");
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : memory::Goal{};
  }
  // Must stay above db_: members are destroyed in reverse order, so the database is closed before
  // its directory is removed.
  test::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(GoalStore, AStepCountsWithItsNoteCutAndCompletesOnlyWhenAsked) {
  // The last argument says whether the step completes the goal. The count goes up either way, and
  // the note is cut from 1000 to 800 characters.
  auto stepped = memory::record_goal_step(*db_, "c1", std::string(1'000, 'n'), false);
  // The result has two layers: the outer one says whether the database call worked, the inner one
  // whether there is a goal. Both must hold before it is read.
  ASSERT_TRUE(stepped && *stepped);
  EXPECT_EQ((*stepped)->steps, 1u);
  EXPECT_EQ((*stepped)->note, std::string(800, 'n'));
  EXPECT_EQ((*stepped)->status, "active");
  auto done = memory::record_goal_step(*db_, "c1", "The report is written.", true);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->steps, 2u);
  EXPECT_EQ((*done)->status, "complete");
  EXPECT_EQ((*done)->note, "The report is written.");
}

// A check can finish after the person has paused the goal, so late writes must not bring it back
// to life or complete it.
TEST_F(GoalStore, NotesAndStepsLeaveAGoalThatIsNotActiveAlone) {
  ASSERT_TRUE(memory::set_goal_status(*db_, "c1", "paused").ok());
  // Success here means only that nothing went wrong, not that a row was changed: the note is still
  // empty below.
  ASSERT_TRUE(memory::set_goal_note(*db_, "c1", "Checking the result.").ok());
  // Even with completion asked for, the goal comes back as it was: paused, at 0 steps.
  auto stepped = memory::record_goal_step(*db_, "c1", "Step 1 of 20.", true);
  ASSERT_TRUE(stepped && *stepped);
  EXPECT_EQ((*stepped)->status, "paused");
  EXPECT_EQ((*stepped)->steps, 0u);
  EXPECT_EQ((*stepped)->note, "");
  // A conversation without a goal is a successful read of nothing, not an error.
  auto none = memory::read_goal(*db_, "c2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(GoalStore, ACountThatDoesNotFitIsAnErrorNotAWrappedNumber) {
  // 1 << 33 is 8589934592, above the 32-bit limit of 4294967295; simply cut to 32 bits it would
  // read as 0 steps and hand the goal a fresh budget. Plain SQL puts it there, past the store's
  // own functions.
  ASSERT_TRUE(db_->run("UPDATE goals SET steps=?1 WHERE conversation_id='c1'", std::int64_t{1} << 33).ok());
  auto read = memory::read_goal(*db_, "c1");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("out of range"), std::string::npos) << read.error().message;
}

TEST(GoalWork, RunningWorkHoldsTheGoalAndPausedWorkPausesIt) {
  auto task = [](std::string status) {
    background::BackgroundTask t;
    t.status = std::move(status);
    return t;
  };
  using W = background::GoalWork;
  struct Case {
    std::vector<std::string> statuses;
    W state;
  };
  // One task that is not paused outweighs any paused ones, whatever their order; a queued or
  // cancelling task counts as going too. only_paused needs at least one task, so an empty list
  // gives none.
  const std::vector<Case> cases = {
      {{}, W::none},
      {{"paused"}, W::only_paused},
      {{"paused", "running"}, W::going},
      {{"queued"}, W::going},
      {{"cancelling", "paused"}, W::going},
  };
  for (const auto& c : cases) {
    std::vector<background::BackgroundTask> tasks;
    for (const auto& s : c.statuses) tasks.push_back(task(s));
    EXPECT_EQ(background::goal_work_state(Result<std::vector<background::BackgroundTask>>(tasks)), c.state);
  }
  // A failed read counts as no work, so a disk error neither holds nor pauses the goal.
  EXPECT_EQ(background::goal_work_state(fail("disk I/O error")), W::none);
}

TEST(GoalWork, OnlyTheConversationsOwnTasksInHandCount) {
  test::TempDir dir;
  // Set before the store is made, so that it opens its database in the temporary directory.
  test::ScopedEnv appdata("APPDATA", dir.path().string());
  background::TasksStore store;
  // The id's length serves as both timestamps, which is why the ids grow: "a" gets 1 and "dddd"
  // gets 4. The CASE has no ELSE, so a task outside a routine gets a NULL routine_id.
  auto insert = [&](std::string id, std::string conversation, std::string status, bool routine) {
    auto r = store.use([&](Db& db) -> Result<void> {
      return db.run(
          "INSERT INTO background_tasks(id,companion_id,parent_key,conversation_id,child_key,title,prompt,"
          "acknowledgment,agent,status,created_at,updated_at,routine_id) VALUES "
          "(?1,'quon','quon:conversation',?2,'k','t','p','a','general',?3,?4,?4,CASE WHEN ?5 THEN 'r1' END)",
          id, conversation, status, static_cast<std::int64_t>(id.size()), routine);
    });
    // A failed ASSERT in a lambda leaves only the lambda, so the test would go on and fail again
    // below.
    ASSERT_TRUE(r) << r.error().message;
  };
  insert("a", "c1", "paused", false);
  insert("bb", "c1", "running", true);   // a routine's run
  insert("ccc", "c2", "running", false);  // another conversation
  insert("dddd", "c1", "completed", false);
  // Each row but the first is left out for one reason: bb belongs to a routine, ccc to another
  // conversation, and dddd is finished. If bb were counted, the state below would be going instead
  // of only_paused.
  auto in_hand = background::conversation_work_in_hand(store, "c1");
  ASSERT_TRUE(in_hand) << in_hand.error().message;
  ASSERT_EQ(in_hand->size(), 1u);
  EXPECT_EQ((*in_hand)[0].id, "a");
  EXPECT_EQ(background::goal_work_state(in_hand), background::GoalWork::only_paused);
}

}  // namespace
}  // namespace qv
