/*
 * Turns a finished companion turn into a stored lesson and, when allowed, a background review. The
 * lesson is recorded first because the start step then asks the library whether anything is
 * pending. Starting takes the companion's review slot and notes the time; the spawned task runs up
 * to two reviews, announces their outcomes and gives the slot back as its last step.
 */
#include "app/skills/learning_task.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/companions/skill_review.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/memory/memory.h"
#include "app/memory/text.h"
#include "app/skills/store.h"
#include "app/core/mutex.h"

namespace qv::skills {

void announce_learned(ipc::EventSink& events, const std::string& companion_id, const Outcome& outcome) {
  if (outcome.created.empty() && outcome.updated.empty()) return;
  events.emit_all("skills-changed", OrderedJson());
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = companion_id;
  payload["created"] = outcome.created;
  payload["updated"] = outcome.updated;
  events.emit_all("skills-learned", payload);
}

void record_turn_lesson(SkillLibrary& library, const LearningTurn& turn, std::uint64_t now_ms) {
  const auto kind = memory::detect_skill_signal(turn.user_text);
  // A fact the turn already saved takes the message, unless it asks for a skill outright.
  if (turn.fact_saved_in_turn && kind != std::optional<std::string_view>("explicit")) return;
  auto recorded = library.use_learning([&](Db& db) -> Result<void> {
    // A message without a signal still passes through use_learning, so an error from there is
    // logged for it too.
    if (!kind) return ok();
    const std::string text = memory::text::collapse_whitespace(turn.user_text);
    return record_skill_signal(db, turn.companion_id, turn.conversation_id, *kind, text, now_ms);
  });
  if (!recorded) append_app_log(fmt::format("ui  skill learning capture unavailable: {}", recorded.error().message));
}

bool start_background_review(const LearningServices& services, LearningTurn turn) {
  // Without a model to review with, the lessons wait for a later turn.
  if (services.library == nullptr || services.runtime == nullptr || !services.generate) return false;
  // A failed read counts as nothing pending, so no review starts on a store that cannot be read.
  if (!has_pending_skill_signals(*services.library, turn.companion_id)) return false;
  const std::uint64_t now = services.time->unix_ms();
  auto& library = *services.library;
  {
    qv::MutexLock lock(library.recent_mu);
    auto& recent = library.recent_review_starts;
    // A clock that has moved back also holds the review off, which keeps the unsigned subtraction
    // from wrapping. With a start at 1,000,000 ms, a turn at 1,119,999 is refused and one at
    // 1,120,000 passes.
    if (auto it = recent.find(turn.companion_id);
        it != recent.end() && (now < it->second || now - it->second < kBackgroundReviewGapMs))
      return false;
    // Tried before the start time is written: when the slot is busy the old time stays, so a
    // review that did not begin does not delay a later one. Both steps stay under the one lock, so
    // two turns cannot pass the gap check together.
    if (!library.reviews.try_begin(turn.companion_id)) return false;
    recent[turn.companion_id] = now;
  }
  ReviewInput input;
  input.companion_id = std::move(turn.companion_id);
  input.companion_name = std::move(turn.companion_name);
  input.conversation_id = std::move(turn.conversation_id);
  input.turns = turn.read_turns ? turn.read_turns() : std::move(turn.turns);
  input.trigger_kind = "conversation";
  // From here the task owns the slot taken above and must end it.
  services.runtime->spawn(run_skill_learning_task(services, std::move(input)), "skill learning");
  return true;
}

void learn_after_turn(const LearningServices& services, LearningTurn turn) {
  if (services.library == nullptr) return;
  record_turn_lesson(*services.library, turn, services.time->unix_ms());
  (void)start_background_review(services, std::move(turn));
}

Task<void> run_skill_learning_task(LearningServices services, ReviewInput input) {
  const std::string companion_id = input.companion_id;
  for (int review = 0; review < 2; ++review) {
    // The review consumes its input, so each pass gets a copy and the original stays whole for the
    // second.
    ReviewInput this_review = input;
    auto outcome =
        co_await skill_review(*services.library, services.generate, std::move(this_review), services.auto_save,
                              services.runtime);
    if (!outcome) break;  // the review logged it
    if (services.events != nullptr) announce_learned(*services.events, companion_id, *outcome);
    // Borrowing companion_id is sound because it lives in this coroutine's frame, which waits
    // below until the blocking call has finished.
    auto pending = [library = services.library, &companion_id] { return has_pending_skill_signals(*library, companion_id); };
    if (!co_await run_blocking_on(services.runtime, std::move(pending))) break;
  }
  // Every break above leads here; without this call try_begin would keep finding the companion
  // busy.
  services.library->reviews.end(companion_id);
}

}  // namespace qv::skills
