#pragma once
// The conversation commands of the front end: `chat_conversations`, `chat_conversation_new`,
// `chat_conversation_select`, `chat_conversation_archive` and `chat_conversation_delete`, and
// the stop button `chat_stop`.
// Each works on the companion's thread "{companionId}:conversation", refreshes the thread's
// in-memory state, answers with the listing and tells every window
// "chat-conversations-changed" with {"companionId", "provider"}.
//
// Thread safety: as the conversation store's functions; callable from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/background/task_control.h"
#include "app/chat/chat.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/events.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::chat {

inline constexpr std::string_view kConversationsChangedEvent = "chat-conversations-changed";

enum class ConversationCommand { list, create, select, archive, remove };

// Runs one command's store work on "{companion_id}:conversation", without the provider check
// and run guard the front-end commands add; `conversation_id` is read by select, archive and
// delete. `before_announce` runs once the work succeeded, before `chat-conversations-changed`
// goes out (a delete's clean-up announces its own changes first).
Result<OrderedJson> run_conversation_command(Chat& chat, ipc::EventSink& events, ConversationCommand command,
                                             std::string_view companion_id, std::string_view provider,
                                             const std::optional<std::string>& conversation_id,
                                             const std::function<void()>& before_announce = {});

// {"companionId", "provider"} to every window; a failure to emit is ignored.
void emit_conversations_changed(ipc::EventSink& events, std::string_view companion_id, std::string_view provider);

struct ChatAbort;

// The person's open background tasks, oldest first, stop with the turns: one not yet
// running is cancelled (its conversation's goal pauses once nothing else of it is alive), a
// running one is told to stop and finishes as cancelled. A task that cannot be changed is
// skipped.
void stop_background_tasks(const background::TaskControlServices& tasks);

// The stop button and the pause: sets the stop flag of every running turn (the main slot,
// each parallel slot and the channel replies) and then, given `tasks`, stops the background
// tasks. {"hadActiveRun", "companionId" (of
// the first running turn, or null), "reason"}; the reason defaults to "stopped by the user".
// Never fails.
OrderedJson stop_companion_runs(ChatAbort& abort, std::optional<std::string> reason,
                                const background::TaskControlServices* tasks = nullptr);

// Registers `chat_stop`, the conversation commands (conversation_commands.h), the goal,
// plan and coding-process commands (goal_commands.h) and the surfaces' reads
// (surface_commands.h). Needs the
// `Chat` state in the shell's registry. In qv_chat_commands.
void register_message_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
