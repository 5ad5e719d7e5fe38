#pragma once
// The desktop's windows for the areas that show one: the meetings' transcript windows and the
// secure sign-in's window.

namespace qv::extension {
class Modules;
}

namespace qv::shell {

// Manages the meetings' `TranscriptWindows` and gives the secure sign-in its window, both
// reaching the windows through the desktop once it has started (until then a window is not
// available). Requires the sign-in's `SecureLoginPending`.
void install(extension::Modules& modules);

}  // namespace qv::shell
