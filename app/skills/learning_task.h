#pragma once
// Skill learning after a companion's turn: a lesson in the person's message is kept as a
// pending signal, and while the companion has pending lessons a review starts in the
// background, at most once per 120 seconds per companion and never beside another review
// of that companion.
//
// Thread safety: the start-time map and the busy set belong to the given `SkillLibrary`
// (`recent_review_starts` behind its own lock, `reviews`). Lessons go through the given `SkillLibrary`.

#include <memory>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/async/time_source.h"
#include "app/skills/review.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::skills {

inline constexpr std::uint64_t kBackgroundReviewGapMs = 120'000;

// One finished companion turn, as the learning capture hands it over.
struct LearningTurn {
  std::string companion_id, companion_name;
  std::string conversation_id;  // the thread's active conversation, else the thread key
  std::string user_text;
  std::vector<ReviewTurn> turns;  // the thread's messages as role and text, private ones left out
  // When set, `turns` comes from it, read only once a review starts: most turns start none,
  // and the copy grows with the thread.
  std::function<std::vector<ReviewTurn>()> read_turns;
  bool fact_saved_in_turn = false;
};

struct LearningServices {
  SkillLibrary* library = nullptr;  // the program's; nothing is learned without one
  AsyncRuntime* runtime = nullptr;
  ipc::EventSink* events = nullptr;
  ReviewGenerate generate;  // the turn's engine
  bool auto_save = false;   // skillLearningMode is "auto"
  const TimeSource* time = &system_time();
};

// `skills-changed`, then `skills-learned` {companionId, created, updated}, when the outcome
// created or updated a skill; nothing otherwise.
void announce_learned(ipc::EventSink& events, const std::string& companion_id, const Outcome& outcome);

// Records the lesson of the message, if any. Failures go to the application log.
void record_turn_lesson(SkillLibrary& library, const LearningTurn& turn, std::uint64_t now_ms);

// The review start after a turn: true when a background review was started.
bool start_background_review(const LearningServices& services, LearningTurn turn);

// Both, in this order.
void learn_after_turn(const LearningServices& services, LearningTurn turn);

// The background task: one review, and a second at once when lessons are still pending.
// Ends the companion's review slot whatever happened.
Task<void> run_skill_learning_task(LearningServices services, ReviewInput input);

}  // namespace qv::skills
