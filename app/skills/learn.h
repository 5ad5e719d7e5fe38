#pragma once
// The skill review command, `skill_learn`: one review of a companion's recent conversation
// and captured lessons, on request, with the companion's own engine. Only one review of a
// companion runs at a time.
//
// Thread safety: the guard's set has its own lock; the chat store is read under Chat's.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/skills/review.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}
namespace qv::chat {
struct Chat;
}

namespace qv::skills {

inline constexpr std::string_view kReviewRunning =
    "A skill review is already running for this companion. Try again when it finishes.";

// The review input of the companion's conversation: its messages as role and text, and
// whether the thread's last run read outside content. The thread gets an active
// conversation first when it has none; the store's failure is the answer.
Result<ReviewInput> conversation_review_input(chat::Chat& chat, const std::string& companion_id,
                                             std::string companion_name);

// The outcome as written for the store, after the two events when a skill was created or
// updated.
// `library` outlives the review; the store work runs on `runtime`'s blocking pool (null: in place).
Task<Result<OrderedJson>> skill_learn(SkillLibrary& library, std::string_view window, ipc::EventSink& events,
                                      ReviewGenerate generate, ReviewInput input, bool auto_save,
                                      AsyncRuntime* runtime = nullptr);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::skills
