#pragma once
// The `remember` tool: a companion keeps, rewords or drops a lasting entry about the person,
// guarded by a quote of the person's own recent words; a turn that read outside content may
// only add, and what it adds waits for the person's review.
//
// Thread safety: runs in any turn's task; the store operations take the chat store's lock
// for one operation each.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::settings {
class Shared;
}

namespace qv::chat {

struct Chat;

struct RememberCall {
  std::string thread_key;
  std::string companion_id;
  bool outside = false;                // the turn read outside content
  std::string learning_mode = "auto";  // the settings' `memoryLearning`
  std::int64_t now_ms = 0;
};

// The result as compact JSON text ({"error": text} on a refusal).
std::string run_remember_tool(Chat& chat, const RememberCall& call, const OrderedJson& arguments);

// The label ("remember", "remember_fact", "remember_replace", "remember_forget") and the
// entry's text of a finished call's result; none for an error or another shape.
std::optional<std::pair<std::string, std::string>> memory_tool_result_text(std::string_view result);

// The executor of the "remember" route, reading the learning mode from the program's live
// settings (`shared`; null: settings.json read at each call). A call reads and writes the
// chat store on `runtime`'s blocking pool (null: in place).
tools::ToolExecutor remember_executor(std::shared_ptr<Chat> chat, const settings::Shared* shared = nullptr,
                                      AsyncRuntime* runtime = nullptr);

// `remember` as a family, offered at the notes place where the companion's lasting work is
// (never a private turn, a channel's or a room's); it replaces an entry of that name. Its
// executor reads the learning mode from `shared` (null: settings.json at each call).
std::unique_ptr<extension::ToolFamily> remember_tool_family(std::shared_ptr<Chat> chat,
                                                            const settings::Shared* shared = nullptr,
                                                            AsyncRuntime* runtime = nullptr);

}  // namespace qv::chat
