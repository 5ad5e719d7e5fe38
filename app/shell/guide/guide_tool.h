#pragma once
// The `quonvelli_guide` tool as a family: offered to every turn at the reading place, after
// the earlier results; a read that may run ahead and that a run that only reads keeps.
//
// Thread safety: the family holds nothing.

#include <memory>

#include "app/extension/tools.h"

namespace qv::shell::guide {

std::unique_ptr<extension::ToolFamily> guide_tool_family();

}  // namespace qv::shell::guide
