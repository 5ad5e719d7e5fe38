#pragma once
// The web tools as the program wires them: their definitions in every turn's list and the
// executors of web_search, web_fetch and its authenticated form.

#include "app/settings/credentials.h"
#include "app/tools/tools.h"

namespace qv::program {

// `credentials` gives the engines' keys to the hosted searches and readers.
void add_web_tools(tools::ToolsState& state, settings::Credentials credentials);

}  // namespace qv::program
