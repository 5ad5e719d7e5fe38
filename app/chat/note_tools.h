#pragma once
// The companion's lasting notes in its turns: `remember`, the task control and the wiki.

namespace qv::extension {
class Modules;
}

namespace qv::chat {

// Adds the three families, in that order, and manages the task control's pause requests (the
// background registries' own, or a fresh set without them). Requires the chat; the settings,
// the start queue and the background controls are found when a call comes.
void install_note_tools(extension::Modules& modules);

}  // namespace qv::chat
