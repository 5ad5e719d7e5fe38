#pragma once
// The skill tools of companion turns as the program wires them: the turn list's skill
// catalogue with `skill_workshop` and `skill_read`, and their executors.

#include <memory>

#include "app/channels/chat_commands.h"
#include "app/decision/advice.h"

namespace qv::chat {
struct Chat;
class ChatCommandsState;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
class Shared;
}
namespace qv::skills {
class SkillLibrary;
}
namespace qv::tools {
struct ToolsState;
}

namespace qv::program {

// Each reads and records through `library`, the program's skill library.
// `chat` outlives every turn; the workshop reads whether the turn saw outside content.
void add_skill_tools(tools::ToolsState& state, std::shared_ptr<chat::Chat> chat,
                     skills::SkillLibrary& library);
// "@skill:" references in a person's message.
void wire_skill_references(chat::ChatCommandsState& chat_commands, skills::SkillLibrary& library);
// Lessons in the person's messages and the background skill review after companion turns;
// whether a lesson saves itself is read from `shared`, which outlives every turn.
void wire_skill_learning(chat::ChatCommandsState& chat_commands, skills::SkillLibrary& library,
                         const settings::Shared& shared);
// The channels' /skills chat command.
decltype(channels::ChatCommandServices::skills) channel_skills_command(skills::SkillLibrary& library,
                                                                       ipc::EventSink* events);
// The companion's turn list of skills, for the skill half of a turn's decision advice.
decision::AdviceSkills advice_skills(skills::SkillLibrary& library);

}  // namespace qv::program
