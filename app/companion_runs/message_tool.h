#pragma once
// Messages between companions: the `message_companion` tool that a companion's own
// conversation is offered while other companions exist, and its executor, which starts the
// receiver's turn in the peer thread of the pair and leaves a marker in the sender's
// conversation. The answer comes back when the receiver's run ends (the parallel-turn runner
// takes the waiting entry out of the peer message table).
//
// Thread safety: runs on the sender's turn; the peer message table has its own lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/tools/tool_list.h"

namespace qv::settings {
class Shared;
}
namespace qv::chat {
struct ChatApp;
}

namespace qv::companion_runs {

inline constexpr std::size_t kMaxWaitingPeerMessages = 3;

// "{receiver}:conversation#peer:{sender}".
std::string peer_thread_key(std::string_view receiver_id, std::string_view sender_id);

// Replaces any "message_companion" entry with the definition naming every other companion;
// leaves none when there is no other companion.
void message_companion_definition(const companions::CompanionsStore& store, tools::ToolList& list, std::string_view companion_id,
                                  const extension::ToolFamily* family = nullptr,
                                  const settings::Shared* shared = nullptr);

// Counts a run a companion starts on its own (kind, label); its error text when the limit
// holds the run back. Empty: nothing counts.
using ClaimRun = std::function<std::optional<std::string>(std::string_view kind, std::string_view label)>;

// The tool result as compact JSON text: {"sent", "to", "next"} or {"error"}. `run_id` is
// the sender's running turn.
std::string message_companion_tool(chat::ChatApp& app, std::string_view sender_id, std::string_view run_id,
                                   const Json& input);

}  // namespace qv::companion_runs
