#pragma once
// The shell in the running program: the desktop's windows for the areas that show one (the
// meetings' transcript windows, the secure sign-in's window), the engines the person's
// resource release reads and stops, and the `quonvelli_guide` tool.

namespace qv::extension {
class Modules;
}

namespace qv::shell {

// Manages the meetings' `TranscriptWindows` and gives the secure sign-in its window, both
// reaching the windows through the desktop once it has started (until then a window is not
// available); manages the resource commands' engine ports (the speech engine, the bot
// browsers, computers and phones) and adds the guide's tool family. Requires the sign-in's
// `SecureLoginPending`.
void install(extension::Modules& modules);

}  // namespace qv::shell
