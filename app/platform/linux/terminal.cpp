#include "app/platform/terminal.h"

#include <unistd.h>

namespace qv::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qv::platform
