#pragma once
// The skills in the running program: the skill library on its one connection, the "@skill:"
// references and lessons of the chat, the skill tools of a companion's turns, and the skill
// half of a turn's decision advice.

#include "app/channels/chat_commands.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::extension {
class Modules;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::skills {

class SkillLibrary;

// Manages the skill library (connectors.db's, for every turn's skill reads and lessons), fills
// the chat's skill references and lessons (whether a lesson saves itself is read from the live
// settings at each lesson), installs the skill tools and the decision advice observer with the
// companion's skills. Requires the chat commands' state, the chat, the live settings, the
// companions' store and the decision engine.
void install(extension::Modules& modules);

// The channels' /skills chat command, reading `library` on `runtime`'s blocking pool (null: in
// place); its replies' events reach `events`.
decltype(channels::ChatCommandServices::skills) channel_skills_command(SkillLibrary& library, ipc::EventSink* events,
                                                                     AsyncRuntime* runtime);

}  // namespace qv::skills
