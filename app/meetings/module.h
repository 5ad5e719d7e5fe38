#pragma once
// Meetings in the running program: the live transcript's state (seeded from the settings
// at the start), the one lock over the meeting drafts, the meeting's recorder with the
// system-audio capture's tap into its system track, and the area's front-end commands.

namespace qv::extension {
class Modules;
}

namespace qv::meetings {

void install(extension::Modules& modules);

}  // namespace qv::meetings
