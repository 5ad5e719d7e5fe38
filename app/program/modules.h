#pragma once
// The one list of the areas' modules.

#include "app/core/result.h"

namespace qv::extension {
class Modules;
}

namespace qv::program {

// Installs every area's module, lowest floor first, except where the order of their turn
// observers or start steps asks otherwise (the skills' decision advice comes before the
// check-ins' reply-ready, the background tasks' start passes before the routines' scheduler):
// a module may require only what the program's own state or a module above it in the list
// manages. The first that misses a
// piece or is refused a registration stops the list with its sentence.
Result<void> install_modules(extension::Modules& modules);

}  // namespace qv::program
