#pragma once
// Tool-call dispatch of a turn: the message tool runs straight, every other call under a
// raced against the turn's stop signal; a stop cancels the call at once with a short result.
//
// Thread safety: runs inside the turn's task; the executors table is read only.

#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "app/async/task.h"
#include "app/chat/turn_loop.h"

namespace qv::chat {

// `tool_output_read` over the calling thread's messages in provider form.
tools::ToolExecutor tool_output_read_executor(Chat& chat);

// {"stopped":true,"note":"The user stopped this work. Nothing more ran."}
std::string stopped_tool_result();

// {"interrupted":true,"note":"The user sent a new message, so this call stopped waiting. ..."}
std::string interrupted_tool_result();

// What a new message of the person cuts a running call short for, when the call only reads
// or waits: text written for the running turn under `waiting_key` (a stop or pause word at
// once, other text once its newest entry is 700 ms old), or a channel message about the work
// or a new request under `busy_key`. Never while an approval card waits for the person.
struct CallInterrupts {
  Chat* chat = nullptr;
  std::optional<std::string> waiting_key;
  const ChannelFollowUps* follow_ups = nullptr;
  std::optional<std::string> busy_key;
  const approvals::Pending* approvals = nullptr;  // null: no card waits
  ipc::EventSink* events = nullptr;               // where the cut call is reported cancelled
  const TimeSource* time = &system_time();        // the arrival times' clock
};

// Whether a call of this tool with these arguments may be cut short by a new message: the
// reads and searches always, `web_fetch` for GET, `process` waiting or polling, `terminal`
// unless it runs in the background.
bool call_is_interruptible(std::string_view name, const OrderedJson& arguments);
// Whether the texts waiting under the key cut a call short now.
bool waiting_text_interrupts(const Chat& chat, std::string_view waiting_key, std::uint64_t now_ms);

// The lower stages' view of the round: the companion is the context's, else the one the
// thread key names; a turn without a background task is a normal turn.
tools::TurnToolContext turn_tool_context_of(const ToolContext& context);

// Runs one call through its executor. A name without an executor gives a failed result
// saying that the tool is not available; an executor that throws gives its failure as the
// result. A stop drops the call with the stopped result; a new message of the person drops an
// interruptible one (looked at every 200 ms) with the interrupted result. Never fails on its
// own account.
Task<tools::ToolResult> dispatch_tool_call(const ToolExecutors& executors, const ToolCall& call, const ToolContext& context);
// Runs one call through its executor to its end, as `dispatch_tool_call` does but without
// its watches: neither a stop nor a new message cuts it short (the tool itself still sees the
// turn's stop signal through its context).
Task<tools::ToolResult> run_tool_call(const ToolExecutors& executors, const ToolCall& call, const ToolContext& context);

// Runs the light calls of one answer (reads, searches, page fetches) all at once when there
// are two or more and no text waits for the turn; gives their outcomes by call id (a repeated
// id keeps the later outcome).
Task<std::map<std::string, tools::ToolResult>> prefetch_light_tool_calls(const ToolExecutors& executors,
                                                                         const std::vector<ToolCall>& calls,
                                                                         const ToolContext& context);

}  // namespace qv::chat
