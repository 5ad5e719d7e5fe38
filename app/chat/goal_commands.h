#pragma once
// The goal, plan and coding-process commands of a companion's live conversation: each
// resolves the thread "{companionId}:conversation" (refusing a stale provider) and then its
// active conversation, and never touches another conversation's goal, plan or processes.
//
// Thread safety: goals are read and written under the chat store's lock; the run flags of
// `ChatAbort` are only read, except that "pause" stops the running turns.

#include <optional>
#include <string>
#include <string_view>

#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc
namespace qv::settings {
class Shared;
}

namespace qv::chat {

struct Chat;
struct ChatAbort;

inline constexpr std::string_view kGoalChangedEvent = "goal-changed";

// The goal of the live conversation, or null.
Result<OrderedJson> goal_get(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                             std::string_view provider);
// "start", "verify", "resume", "pause", "complete" or "clear"; the goal afterwards (null
// after "clear"), and "goal-changed" {"conversationId"} to every window.
Result<OrderedJson> goal_action(ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ChatAbort& abort,
                                std::string_view companion_id, std::string_view provider, std::string_view action,
                                const std::optional<std::string>& objective,
                                const std::optional<std::string>& verification);
// [[companionId, goal or null], ...] in the order asked; `queries` holds [id, provider]
// pairs or {"companionId", "provider"} objects. A malformed query fails the whole call.
Result<OrderedJson> goal_overview(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, const Json& queries);

void register_goal_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
