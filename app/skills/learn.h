#pragma once
// The skill review command, `skill_learn`. Only its guard and its digest are part of this
// version: the review that would read the digest and propose skills is not, so the command
// refuses after the guard let it in, and never reports skills it did not learn.
//
// Thread safety: the guard's set has its own lock; the chat store is read under Chat's.

#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
}
namespace qv::chat {
struct Chat;
}

namespace qv::skills {

inline constexpr std::string_view kReviewRunning =
    "A skill review is already running for this companion. Try again when it finishes.";
inline constexpr std::string_view kReviewUnavailable =
    "Skill reviews cannot run in this version of Quonvelli. Nothing was learnt.";

Result<OrderedJson> skill_learn(std::string_view window, chat::Chat& chat, const std::string& companion_id);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::skills
