#pragma once
// The turn loop: one companion turn from the prepared request to the final reply, as a loop
// of provider rounds with tool calls in between.
//
//   qv::chat::TurnRequest request;            // filled by turn preparation
//   request.chat = &chat; request.thread_key = key; request.engine = engine; ...
//   qv::chat::TurnServices services;          // the program's provider I/O, events, tools
//   auto outcome = co_await qv::chat::run_chat_turn(services, std::move(request));
//   // outcome.ok(): outcome->text and outcome->notes; else outcome.error().message
//
// The reply text kStoppedByUser marks a turn the person stopped; callers compare it exactly.
//
// Thread safety: turns run concurrently; the registries they share each have their own lock,
// and no lock is held across a suspension.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/chat/channel_lines.h"
#include "app/chat/first_line_registries.h"
#include "app/chat/turn/handoff.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/shared_json.h"
#include "app/extension/connectors.h"
#include "app/providers/dialect.h"
#include "app/providers/providers.h"
#include "app/tools/dispatch.h"
#include "app/tools/tool_list.h"

namespace qv::providers {
struct ProviderIo;
}  // namespace qv::providers

namespace qv::bots {
class DeviceUses;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::extension {
class TurnObservers;
class TurnDecisions;
}
namespace qv::approvals {
class Pending;
}
namespace qv::tools {
class PlanStore;
}
namespace qv::background {
class TasksStore;
}

namespace qv::chat {

struct Chat;
class ImageRefusals;
class TurnEngines;
class BackgroundAcknowledgment;
class BackgroundHandOff;
class ThreadSpeakers;
class ChannelFollowUps;
class ChannelLines;
class RoomFirstLines;
class SharedMemoryTurns;
struct CallInterrupts;

inline constexpr std::string_view kStoppedByUser = "Stopped by the user.";
// A turn that handed its work to the background without saying a new line.
inline constexpr std::string_view kQuietHandoff = std::string_view("\0quonvelli:quiet-handoff", 24);

// ---- Tools ------------------------------------------------------------------------------

// One tool call of a model answer, as the engine's dialect read it.
using ToolCall = providers::AnswerToolCall;

// What the turn knows about the round whose calls it dispatches; each call reaches its
// executor as a `tools::ToolCallInput` over the `tools::TurnToolContext` made of it.
struct ToolContext {
  std::string thread_key;
  std::string run_id;
  std::string conversation_id;
  std::optional<std::string> companion_id;
  std::uint64_t round = 0;
  std::shared_ptr<StopSignal> stop;  // the turn's stop signal
  std::shared_ptr<const tools::ToolList> tool_list;  // the turn's offered tools; null: none listed
  std::optional<std::string> background_task_id;
  const providers::ResolvedEngine* engine = nullptr;  // the turn's engine; lives as long as the turn
  // Whether the run had read outside content when the model wrote this answer: no call of the
  // answer can carry an address from content read by another call of it. None: read at the call.
  std::optional<bool> outside_read_before;
  bool channel_turn = false;  // the turn answers a messaging-channel message
  std::shared_ptr<const extension::ConnectorTurn> connectors;  // the turn's outside tools; null: none
  // What a new message of the person cuts a reading or waiting call short for; null: nothing.
  std::shared_ptr<const CallInterrupts> interrupts;
};

// The executors a turn can reach, by tool name. A call to a name without an executor gets
// a failed result saying that the tool is not available.
struct ToolExecutors {
  std::map<std::string, tools::ToolExecutor, std::less<>> by_name;
  // Every name without an executor of its own; empty: such a call is not available.
  tools::ToolExecutor chain;
};

// The empty set: what a turn without its own executors reaches.
const ToolExecutors& no_tool_executors();

// The message tool (`send_message`): stores the line in the turn's thread as its
// acknowledgment, with the run id, and announces the changed history. The line is stored on
// the runtime's blocking pool (null: in place).
tools::ToolExecutor message_tool_executor(Chat& chat, ipc::EventSink* events, AsyncRuntime* runtime = nullptr);

// ---- The turn ---------------------------------------------------------------------------

struct TurnRequest;

// A summary of the thread's older events made in place of the turn's own.
class ThreadCompactor {
 public:
  virtual ~ThreadCompactor() = default;
  // Gives whether it produced a summary.
  virtual Task<bool> compact(const TurnRequest& request) const = 0;
};

// Everything the turn reads of the program beyond its request. Clocks and waits are
// injectable so tests run the retry waits and the time limit without sleeping.
struct TurnServices {
  providers::ProviderIo* io = nullptr;    // provider requests (required)
  ipc::EventSink* events = nullptr;     // null: the turn emits nothing
  // Runs the turn's store work (the thread's reads and writes, the usage limits and receipt)
  // on its blocking pool, off the I/O threads, and the background summary in its task group.
  // Null: the store work runs in place and the summary detached.
  AsyncRuntime* runtime = nullptr;
  const ToolExecutors* tools = nullptr;   // null: no_tool_executors()
  ImageRefusals* image_refusals = nullptr;  // null: the turn remembers refusals for itself
  bots::DeviceUses* device_uses = nullptr;  // the companions' devices in use; null: no use is counted
  providers::ProviderSettings provider_settings;  // to resolve a quota fallback
  std::string interface_language = "en";          // "pt..." gives the Portuguese stop lines
  const TimeSource* time = &system_time();  // the clocks and the retry waits
  // Folds older events of the thread in place of the turn's own summary when the provider
  // reports a context overflow. Null: the turn summarizes them itself, and a turn without a
  // chat ends.
  const ThreadCompactor* compactor = nullptr;
  // The program's turn observers: they see each later round, each tool result, and the
  // person's turns as they start and end. Null: nobody observes the turn.
  const extension::TurnObservers* observers = nullptr;
  // What runs a turn, chosen per turn by its engine; null: the provider rounds alone.
  const TurnEngines* engines = nullptr;
  // The conversations' plans; the live one is shown before every call. Null: no plan is shown.
  const tools::PlanStore* plans = nullptr;
  // The shared memory, whose consent revision is read before every call: recalled memories
  // go out only while it is the one the recall was made under. Null: they go out while the
  // thread allows them.
  const SharedMemoryTurns* shared_memory = nullptr;
  // The background tasks: a conversation's open ones are named to its companion before every
  // call, and to a coding-agent program with its system text. Null: none are named.
  background::TasksStore* tasks = nullptr;
  // The tasks the turn handed to the background go ahead once it has answered, and are
  // abandoned when it was stopped. Null: none wait.
  const BackgroundAcknowledgment* background_acks = nullptr;
  // Starts the side turn that continues a long turn's work. Null: the turn never hands off.
  const BackgroundHandOff* hand_off = nullptr;
  // The registry of threads that speak for a room, a group or a paired messaging chat. Null:
  // no thread does.
  const ThreadSpeakers* speakers = nullptr;
  // For a messaging-channel thread: the messages that arrive while its turn runs. Null: none
  // come, none waits, and a running call is cut only for a message that was already waiting
  // when it began.
  const ChannelFollowUps* follow_ups = nullptr;
  // The requests waiting for the person; while one of the approval gate's cards waits, a new
  // message cuts no call short. Null: none waits.
  const approvals::Pending* approvals = nullptr;
  // For a room turn's thread: what says its first line in the room. Null: room turns say no
  // first line.
  const RoomFirstLines* room_first_lines = nullptr;
  // For a channel reply turn's thread: the chat its first line is sent into. Null: every
  // thread says its first line as a chat thread does.
  const ChannelLines* channel_lines = nullptr;
  // The runs going and the channel turns' first lines of this program; a copy of these
  // services shares them, a services object of its own starts empty ones. Never null.
  std::shared_ptr<FirstLineRegistries> first_lines = std::make_shared<FirstLineRegistries>();
};

// What a live-assist turn answers from besides the thread: recent meeting speech and a
// screen capture, both other people's words. It joins the person's message in every round's
// request and is never stored; the reply's text reaches the island under the request id.
struct LiveAssistEvidence {
  std::string evidence;
  struct Capture {
    std::string label;
    std::string png;  // raw bytes
  };
  std::optional<Capture> capture;
  std::optional<std::string> live_request_id;
};

// The texts that join the person's message for the model: the speech under its lead, and the
// line that names the capture, whose picture follows it where the engine takes images.
std::string live_evidence_text(const LiveAssistEvidence& live);
std::string live_capture_line(const LiveAssistEvidence::Capture& capture);
// Adds them to the content of one message (a text content becomes a text part first).
void add_live_evidence(OrderedJson& message, const providers::Dialect& dialect, const LiveAssistEvidence& live);

// The reply of a turn: its text and the notes gathered on the way.
struct TurnReply {
  std::string text;
  std::vector<std::string> notes;
  std::uint64_t steps = 0;  // the model rounds the turn took
  std::vector<std::string> intents;  // what the turn said it was about to do, as published
};

// The failure is a full sentence for the user.
using TurnOutcome = Result<TurnReply>;

// The inputs of one turn, as turn preparation (or another origin) fills them.
struct TurnRequest {
  Chat* chat = nullptr;
  std::string thread_key;
  providers::ResolvedEngine engine;
  std::string api_key;                    // empty: none is sent
  SharedJsonList tools;                   // tool definitions offered to the model, shared with the list
  std::shared_ptr<const tools::ToolList> tool_list;  // the same tools with their kinds
  std::vector<std::string> tool_names;    // the turn's tool names
  std::vector<OrderedJson> connectors;    // the turn's connector list, in order
  // What runs the calls of those connectors; it holds their sessions for the turn.
  std::shared_ptr<const extension::ConnectorTurn> connector_turn;
  std::string system_text;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::optional<std::string> recall_text;      // shared-memory retrieval, JSON with "memories"
  std::optional<std::uint64_t> recall_revision;  // the consent revision the retrieval was made under
  std::optional<std::string> session_id;       // the gateway's conversation session
  std::optional<std::string> companion_id;
  std::vector<std::string> notes;              // returned with the reply
  std::optional<std::string> goal_prompt;      // present for goal continuations
  std::optional<std::string> background_task_id;  // set when a background task runs the turn
  // The run of the turn this one runs inside (a subagent's parent); what either reads from
  // outside counts for both.
  std::optional<std::string> parent_run_id;
  bool channel_thread = false;  // the turn answers a messaging-channel message
  // A live-assist turn: the run carries outside content from its start.
  std::optional<LiveAssistEvidence> live_evidence;
  // The caller's store work once the turn has ended, given its outcome: it runs in the turn's
  // last trip to the blocking pool, after the receipt, so the caller needs no trip of its own.
  std::function<void(const TurnOutcome&)> after_end;
  // The record of the turn's decision-model consultations; null where the turn keeps none.
  std::shared_ptr<extension::TurnDecisions> decisions;
};

// What a tool call of the turn `r` runs with: the request's thread, companion, stop, tools,
// engine, channel and outside tools, with the run, the conversation and the round given.
ToolContext tool_context_of(const TurnRequest& r, std::string run_id, std::string conversation_id,
                            std::uint64_t round);

// Runs the request on the installed engine that runs its kind (`turn_engine.h`); without
// one, the turn fails with a sentence and nothing of it is stored.
Task<TurnOutcome> run_chat_turn(TurnServices& services, TurnRequest request);

}  // namespace qv::chat
