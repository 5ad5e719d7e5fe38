#pragma once
// The `wiki` tool as a family of the chat: offered at the notes place where the companion's
// lasting work is (never a private turn, a channel's or a room's), after `remember` and the
// task control; it replaces an entry of that name. A call knows whether its run read outside
// content, which holds a new page back for review.
//
// Thread safety: the chat outlives every turn (managed state); its thread marks have their
// own lock.

#include <memory>

#include "app/extension/tools.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::chat {

struct Chat;

// A call reads and writes the wiki store on `runtime`'s blocking pool (null: in place).
std::unique_ptr<extension::ToolFamily> wiki_tool_family(std::shared_ptr<Chat> chat, AsyncRuntime* runtime = nullptr);

}  // namespace qv::chat
