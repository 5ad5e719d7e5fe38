#pragma once
// The installation discovery: which coding agents this machine has, found by their
// programs on the PATH. No program is started.

#include "app/core/result.h"
#include "app/shared_memory/status.h"

namespace qv::shared_memory {

class Runtime;

// One record per catalogue harness: detected when its program is on the PATH (the program's
// own harness always), with where it was found and its standard transcript folders. The
// list is stored as the store's `discovery`, held by the store, audited, and the new
// snapshot answered.
Result<SharedMemorySnapshot> discover_harness_installations(Runtime& runtime);

}  // namespace qv::shared_memory
