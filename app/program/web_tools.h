#pragma once
// The web tools as the program wires them: their definitions in every turn's list and the
// executors of web_search, web_fetch and its authenticated form.

#include "app/tools/tools.h"

namespace qv::program {

void add_web_tools(tools::ToolsState& state);

}  // namespace qv::program
