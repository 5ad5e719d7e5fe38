#pragma once
// Whether the program was started from a terminal.

namespace qv::platform {

// True when standard error is a terminal (not a pipe, a file or closed).
bool stderr_is_terminal();

}  // namespace qv::platform
