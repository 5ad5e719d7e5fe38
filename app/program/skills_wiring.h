#pragma once
// The skills as the program wires them: the "@skill:" references and the lessons of the
// chat, the channels' /skills command and the decision advice's skills.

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
namespace qv::skills {
class SkillLibrary;
}
namespace qv::program {

// Each reads and records through `library`, the program's skill library.
// "@skill:" references in a person's message.
void wire_skill_references(chat::ChatCommandsState& chat_commands, skills::SkillLibrary& library);
// Lessons in the person's messages and the background skill review after companion turns.
void wire_skill_learning(chat::ChatCommandsState& chat_commands, skills::SkillLibrary& library);
// The channels' /skills chat command.
decltype(channels::ChatCommandServices::skills) channel_skills_command(skills::SkillLibrary& library,
                                                                       ipc::EventSink* events);
// The companion's turn list of skills, for the skill half of a turn's decision advice.
decision::AdviceSkills advice_skills(skills::SkillLibrary& library);

}  // namespace qv::program
