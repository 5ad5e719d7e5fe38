// Skill learning after a turn: which messages leave a pending lesson, when a background
// review starts (the 120-second gap on an injected clock, the one-review-per-companion
// slot), and what the background task runs and announces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/async/runtime.h"
#include "app/companions/skill_review.h"
#include "app/core/files.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/skills/learning_task.h"
#include "app/skills/store.h"
#include "tests/support/fake_time.h"
#include "tests/support/temp_dir.h"

namespace qv::skills {
namespace {

struct Sink : ipc::EventSink {
  std::mutex mu;
  std::vector<std::string> seen;
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    seen.push_back(std::string(event) + (payload.is_null() ? "" : " " + payload.dump()));
  }
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  std::vector<std::string> events() {
    std::lock_guard lock(mu);
    return seen;
  }
};

constexpr std::string_view kCreate =
    R"({"experience":{"cue":"weekly work","lesson":"three bullets","evidence":"the user said so"},)"
    R"("operations":[{"action":"create","name":"Weekly Report","description":"Use when writing the weekly report.","body":"Write three bullets."}]})";
// A patch of a skill the companion does not have: skipped, so the lessons stay pending.
constexpr std::string_view kSkipped =
    R"({"experience":{"cue":"c","lesson":"l","evidence":"e"},"operations":[{"action":"patch","id":"nope","append":"x"}]})";

class Learning : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
  SkillLibrary library;
  AsyncRuntime rt{2, 2};
  Sink sink;
  test::FakeTime clock{1'000'000};
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // Companion ids are unique per test: the start-time map lives for the process.
  std::string companion = std::string("c-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();

  LearningServices services(std::string reply) {
    LearningServices s;
    s.library = &library;
    s.runtime = &rt;
    s.events = &sink;
    s.auto_save = true;
    s.time = &clock;
    s.generate = [reply, calls = calls](std::string, std::string) -> Task<Result<GeneratedText>> {
      ++*calls;
      co_return GeneratedText{reply, 5, 3};
    };
    return s;
  }
  LearningTurn turn(std::string text, bool fact_saved = false) {
    LearningTurn t;
    t.companion_id = companion;
    t.companion_name = "Quon";
    t.conversation_id = "conv";
    t.user_text = std::move(text);
    t.turns = {{"user", t.user_text}, {"assistant", "Noted."}};
    t.fact_saved_in_turn = fact_saved;
    return t;
  }
  // The review tasks ended (a bound that only proves they end).
  void settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rt.running_tasks() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(rt.running_tasks(), 0u);
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto db = open_skill_learning_store();
    std::vector<std::string> out;
    auto st = db->prepare(sql);
    st->bind_all(companion);
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  std::vector<std::string> signals() {
    return rows("SELECT kind || ':' || status || ':' || text FROM skill_signals WHERE companion_id=?1 ORDER BY id");
  }
  std::vector<std::string> run_rows() {
    return rows("SELECT trigger_kind || ':' || status FROM skill_runs WHERE companion_id=?1 ORDER BY id");
  }
};

TEST_F(Learning, WhichMessagesLeaveALesson) {
  struct Case {
    std::string text;
    bool fact_saved;
    std::vector<std::string> signals;
  };
  const std::vector<Case> cases = {
      {"From now on   answer\nin Portuguese.", false, {"preference:pending:From now on answer in Portuguese."}},
      {"Please don't use emoji in replies.", true, {}},
      {"Create a skill for the weekly report.", true, {"explicit:pending:Create a skill for the weekly report."}},
      {"What is the weather like today?", false, {}},
      {"Thanks, that was lovely.", false, {}},
  };
  for (const auto& c : cases) {
    auto db = open_skill_learning_store();
    ASSERT_TRUE(db->run("DELETE FROM skill_signals"));
    record_turn_lesson(library, turn(c.text, c.fact_saved), 10);
    EXPECT_EQ(signals(), c.signals) << c.text;
  }
}

// A lesson the store refuses is logged as this program's own line: "ui  ", then what failed.
TEST_F(Learning, ALessonTheStoreRefusesIsLogged) {
  record_turn_lesson(library, turn("Always reply in three bullets."), 1);
  ASSERT_EQ(signals().size(), 1u);
  auto db = open_skill_learning_store();
  ASSERT_TRUE(db->run("CREATE TRIGGER refuse_lessons BEFORE INSERT ON skill_signals BEGIN SELECT RAISE(ABORT, "
                      "'lessons refused'); END;"));
  record_turn_lesson(library, turn("From now on answer in Portuguese."), 2);
  auto log = read_file(app_log_path());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("ui  skill learning capture unavailable: "), std::string::npos) << *log;
}

// The thread's turns grow with the conversation: they are read only for a review that starts,
// and that review gets them.
TEST_F(Learning, TheThreadsTurnsAreReadOnlyForAReviewThatStarts) {
  std::atomic<int> reads{0};
  auto lazy = [&](std::string text) {
    LearningTurn t = turn(std::move(text));
    t.turns.clear();
    t.read_turns = [&reads] {
      ++reads;
      return std::vector<ReviewTurn>{{"user", "The thread's own earlier words."}, {"assistant", "Noted."}};
    };
    return t;
  };
  LearningServices s = services(std::string(kSkipped));
  auto prompts = std::make_shared<std::vector<std::string>>();
  auto prompts_mu = std::make_shared<std::mutex>();
  s.generate = [prompts, prompts_mu](std::string, std::string user) -> Task<Result<GeneratedText>> {
    {
      std::lock_guard lock(*prompts_mu);
      prompts->push_back(user);
    }
    co_return GeneratedText{std::string(kSkipped), 5, 3};
  };
  learn_after_turn(s, lazy("hello there, friend"));  // no lesson, no review
  EXPECT_EQ(reads, 0);
  learn_after_turn(s, lazy("Always reply in three bullets."));
  EXPECT_EQ(reads, 1);
  settle();
  std::lock_guard lock(*prompts_mu);
  ASSERT_FALSE(prompts->empty());
  EXPECT_NE(prompts->front().find("The thread's own earlier words."), std::string::npos) << prompts->front();
}

TEST_F(Learning, ABackgroundReviewStartsAtMostOncePerGapAndNeverBesideAnother) {
  // No pending lesson: nothing starts.
  EXPECT_FALSE(start_background_review(services("{}"), turn("hello there, friend")));
  record_turn_lesson(library, turn("Always reply in three bullets."), 1);
  ASSERT_EQ(signals().size(), 1u);

  // Without a model, or while a review of the companion already runs, nothing starts and no
  // start is remembered.
  LearningServices no_model = services(std::string(kSkipped));
  no_model.generate = nullptr;
  EXPECT_FALSE(start_background_review(no_model, turn("x")));
  ASSERT_TRUE(library.reviews.try_begin(companion));
  EXPECT_FALSE(start_background_review(services(std::string(kSkipped)), turn("x")));
  library.reviews.end(companion);
  EXPECT_EQ(*calls, 0);

  EXPECT_TRUE(start_background_review(services(std::string(kSkipped)), turn("x")));
  settle();
  const int after_first = *calls;
  EXPECT_GE(after_first, 1);
  // Within 120 seconds of the start nothing starts, although no review runs and lessons wait.
  clock.advance(std::chrono::milliseconds(kBackgroundReviewGapMs - 1));
  EXPECT_FALSE(start_background_review(services(std::string(kSkipped)), turn("x")));
  settle();
  EXPECT_EQ(*calls, after_first);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(start_background_review(services(std::string(kSkipped)), turn("x")));
  settle();
  EXPECT_GT(*calls, after_first);
}

TEST_F(Learning, TheTaskRunsASecondReviewWhileLessonsWaitAndAnnouncesChanges) {
  struct Case {
    std::string reply;
    int reviews;
    std::vector<std::string> runs;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      // Skipped operations leave the lesson pending: one more review at once, no third.
      {std::string(kSkipped), 2, {"conversation:invalid", "conversation:invalid"}, 0},
      // A created skill applies the lesson: one review, and both events.
      {std::string(kCreate), 1, {"conversation:changed"}, 2},
  };
  for (const auto& c : cases) {
    auto db = open_skill_learning_store();
    ASSERT_TRUE(db->run("DELETE FROM skill_signals"));
    ASSERT_TRUE(db->run("DELETE FROM skill_runs"));
    sink.seen.clear();
    *calls = 0;
    clock.advance(std::chrono::milliseconds(kBackgroundReviewGapMs));
    learn_after_turn(services(c.reply), turn("Always write the weekly report in three bullets."));
    settle();
    EXPECT_EQ(*calls, c.reviews) << c.reply;
    EXPECT_EQ(run_rows(), c.runs) << c.reply;
    const auto seen = sink.events();
    ASSERT_EQ(seen.size(), c.events) << c.reply;
    if (c.events == 2) {
      EXPECT_EQ(seen[0], "skills-changed");
      EXPECT_EQ(seen[1], "skills-learned {\"companionId\":\"" + companion +
                             "\",\"created\":[\"weekly-report\"],\"updated\":[]}");
    }
    // The slot is free again once the task ended.
    ASSERT_TRUE(library.reviews.try_begin(companion)) << c.reply;
    library.reviews.end(companion);
  }
}

}  // namespace
}  // namespace qv::skills
