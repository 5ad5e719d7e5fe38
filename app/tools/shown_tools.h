#pragma once
// The tools whose answer the person sees in the conversation at once (a reaction, a GIF),
// as tool families: each is offered to the desktop chat's and the rooms' turns, at the
// shown place of the list, and runs its calls by its executor.
//
// Thread safety: the family only reads what it was built with.

#include <functional>
#include <memory>
#include <string_view>

#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::tools {

// `define` adds the definitions owned by the family it is given, or declines. `name` must
// outlive the family (a literal).
std::unique_ptr<extension::ToolFamily> shown_tool_family(
    std::string_view name, std::function<void(ToolList&, const extension::ToolFamily*)> define,
    ToolExecutor run);

}  // namespace qv::tools
