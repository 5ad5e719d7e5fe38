#pragma once
// The slash commands people type into a channel chat (/status, /new, /stop, /pause, ...),
// in English and Portuguese: how a text becomes a `ChatCommand`, who may use which, and
// the replies. The message gate offers every accepted message here first; a command is
// answered in the chat and starts no companion turn.
//
// What the commands reach outside the channel core (the chat store, the pause of
// everything, background tasks, the engine shown by /status) comes through the ports of
// `ChatCommandServices`, which the channel chats' module binds once at start.
//
// Thread safety: every function may be called from any thread; the busy-chat registry's
// lock is held only while a chat's entry is read or changed, never across a store call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/guard.h"
#include "app/channels/ports.h"
#include "app/channels/registries.h"
#include "app/core/result.h"

namespace qv::companions {
struct Companion;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::channels {

enum class ChatCommandKind { help, status, new_chat, stop, pause, tool_toggle, model, skills, tasks, routines,
                             unrecognised };
// Also the order of the companion flags they switch.
enum class ToolToggleKind { computer = 0, coding = 1, connectors = 2 };

struct ChatCommand {
  ChatCommandKind kind = ChatCommandKind::unrecognised;
  bool pause = false;                               // pause: true for /pause, false for /resume
  ToolToggleKind tool = ToolToggleKind::computer;   // tool_toggle
  std::string argument;                             // tool_toggle, model, skills, routines
  std::string word;                                 // unrecognised: the lower-cased word
  bool operator==(const ChatCommand&) const = default;
};

inline constexpr std::string_view kCommandRefused =
    "This command is not available in this chat. The companion's owner can allow it in Quonvelli under Settings → "
    "Channels.";
inline constexpr std::string_view kCompanionRemoved = "This chat's companion was removed in Quonvelli.";

// The command of a text, or none when the text is an ordinary message.
std::optional<ChatCommand> chat_command_words(std::string_view text);
// The thirteen commands with their descriptions, in the order /help lists them.
std::span<const std::pair<std::string_view, std::string_view>> chat_command_table();
// Appends the thirteen "/{command} — {description}" lines.
void command_help_line(std::vector<std::string>& lines);
// On, off, or neither (none); the word is lower-cased and compared whole.
std::optional<bool> parse_on_off(std::string_view word);
// Whether an approved owner has written in the chat; yes when the store cannot tell.
bool owner_in_chat(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key);

// One routine of the chat's companion as /routines reads it.
struct ChatRoutine {
  std::string id;
  std::string companion_id;
  std::string name;
  std::string schedule;
  bool enabled = true;
};

// A null port: /status shows "no model (not available)", and what needs it answers that it
// is not available; the chat has no tasks; /model answers that it cannot run in this
// version and /skills that the skills cannot be read.
struct ChatCommandServices {
  ChatCommandActions* actions = nullptr;
  ChatTasks* tasks = nullptr;
  ChatRoutines* routines = nullptr;
  ModelMenus* models = nullptr;
  SkillsCommand* skills = nullptr;
};

// Whether a sender may use the command: everything with the `commands` ability, else only
// /help, /new, /stop and unknown words (a guest loses /new and /stop in a chat the owner
// shares). Only the owner switches tools, pauses and changes skills.
bool chat_command_allowed(const ChannelsStore& store, const ChatCommand& command, bool owner,
                          const Abilities& abilities, std::string_view connection_id, std::string_view chat_key);

// The reply of a parsed command (permission already checked).
Task<std::string> run_chat_command(ChannelsState& state, const ChatCommandServices& services,
                                   ChannelConnection connection, InboundMessage message, ChatCommand command);

// The gate's command step: none when the text is no command, else the reply (a refusal
// when the sender may not use it).
std::optional<Task<std::string>> answer_chat_command(ChannelsState& state, const ChatCommandServices& services,
                                                     const ChannelConnection& connection,
                                                     const InboundMessage& message, bool owner,
                                                     const Abilities& abilities);

// The reply of a tool toggle for the companion.
std::string tool_toggle_command(const ChatCommandServices& services, const companions::Companion& companion,
                                ToolToggleKind kind, std::string_view argument);
// The reply of /routines; a switched routine emits `routine-changed` to `events` (when set).
std::string routines_command(const ChatCommandServices& services, ipc::EventSink* events,
                             const companions::Companion& companion, std::string_view argument);
std::string tasks_command(const ChatCommandServices& services, std::string_view connection_id,
                          std::string_view chat_key);

}  // namespace qv::channels
