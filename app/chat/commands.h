#pragma once
// The chat commands of turn preparation: `chat_send` runs one message of the person as a
// companion turn and answers with the finished reply; `chat_queue_cancel` and
// `chat_queue_retry` act on the turn queue.
//
// The handlers read the managed `Shared`, `Chat`, `ChatAbort`, `TranscriptState` and the
// providers' transport and credential store, and make the program's `ChatApp` from them once,
// in the managed `ChatCommandsState`.
//
// Thread safety: `ChatCommandsState::app` may be called from any thread; the first call
// fills the services under a once flag and later calls only read them.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/chat/answer.h"
#include "app/chat/delegate.h"
#include "app/chat/loop_parts.h"
#include "app/chat/progress_surfaces.h"
#include "app/chat/turn_engine.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/extension/turn_observer.h"
#include "app/providers/chat.h"

namespace qv::ipc {
class Caller;
class CommandRegistry;
class EventSink;
class StateRegistry;
}  // namespace qv::ipc

namespace qv::settings {
class Shared;
}  // namespace qv::settings

namespace qv::providers::commands {
struct ProvidersCommandsState;
}  // namespace qv::providers::commands

namespace qv::chat {

inline constexpr std::string_view kOnlyIslandAndWorkspace = "Only the island and the workspace can run a conversation.";

struct ChatAbort;
struct Chat;

// The program's chat services, made once from the managed states (which live until exit),
// so the queued-turn worker can keep using them after the command has answered.
class ChatCommandsState {
 public:
  ChatApp& app(const ipc::Caller& caller, settings::Shared& shared, Chat& chat, ChatAbort& abort,
               providers::commands::ProvidersCommandsState& providers);
  // The same for callers outside a command (the channel turns), from the program's parts.
  ChatApp& app(ipc::StateRegistry& state, ipc::EventSink& events, AsyncRuntime& runtime, settings::Shared& shared,
               Chat& chat, ChatAbort& abort, providers::commands::ProvidersCommandsState& providers);

  // The ports of the modules that own them (`ports.h`), pointed at by the chat module once
  // every module is installed; copied into the services on the first call.
  const SharedMemoryTurns* shared_memory = nullptr;
  const BusyRouter* busy_router = nullptr;
  const AppConnections* app_connections = nullptr;
  const SkillTurns* skills = nullptr;
  const TaskEnds* task_ends = nullptr;
  const PersonActs* person_acts = nullptr;
  const BackgroundAcknowledgment* background_acks = nullptr;
  const BackgroundHandOff* hand_off = nullptr;
  const ThreadSpeakers* speakers = nullptr;
  const ChannelFollowUps* follow_ups = nullptr;
  const ChannelLines* channel_lines = nullptr;
  const RoomFirstLines* room_first_lines = nullptr;
  // Set by the chat module; copied into the services on the first call.
  decltype(ChatApp::connectors) connectors = nullptr;
  // The turn observers and engines, in the program's order; the services point at them.
  extension::TurnObservers observers;
  TurnEngines engines;

 private:
  std::once_flag once_;
  // Written once under once_, read-only afterwards.
  ChatApp app_;
  // The area's events, progress entries with their surface.
  std::optional<ProgressSurfaceSink> events_;
  providers::ProviderIo io_;
  ToolExecutors tools_;
  ImageRefusals image_refusals_;
  BackgroundRuns background_runs_;
};

// The body of `chat_send` for the calling window's label.
Task<Result<OrderedJson>> chat_send_from(std::string_view window, ChatApp& app, ChatMessage message);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
