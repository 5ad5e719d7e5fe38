#pragma once
// The skills in the running program: the skill library on its one connection, the "@skill:"
// references and lessons of the chat, the skill tools of a companion's turns, and the skill
// half of a turn's decision advice.

namespace qv::extension {
class Modules;
}

namespace qv::skills {

// Manages the skill library (connectors.db's, for every turn's skill reads and lessons), fills
// the chat's skill references and lessons (whether a lesson saves itself is read from the live
// settings at each lesson), installs the skill tools and the decision advice observer with the
// companion's skills, and serves the channels' /skills command. Requires the chat commands'
// state, the chat, the live settings, the companions' store and the decision engine.
void install(extension::Modules& modules);

}  // namespace qv::skills
