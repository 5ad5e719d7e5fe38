#pragma once
// The skill tools as a family: offered to every turn at the skills place with the
// companion's skill catalogue. A `skill_workshop` call that names a created or changed skill
// announces "skills-changed" and "skills-learned"; a delete announces "skills-changed". A
// `skill_read` is recorded as a use of the skill.
//
// Thread safety: the library and the chat outlive every turn (managed state).

#include <memory>

#include "app/core/json.h"
#include "app/extension/tools.h"

namespace qv::chat {
struct Chat;
}
namespace qv::tools {
struct ToolCallInput;
}
namespace qv {
class AsyncRuntime;
}

namespace qv::skills {

class SkillLibrary;

// `runtime` runs the calls' store work on its blocking pool; null: in place.
std::unique_ptr<extension::ToolFamily> skill_tool_family(SkillLibrary& library, std::shared_ptr<chat::Chat> chat,
                                                        AsyncRuntime* runtime);

// The events of a workshop answer: a created (the answer's `created`.`name`) or changed
// (`updated`.`name`) skill gives "skills-changed" and "skills-learned" (as created when the
// call's action is "create"); a `deleted` one gives "skills-changed".
void announce_workshop_answer(const tools::ToolCallInput& call, const OrderedJson& value);

}  // namespace qv::skills
