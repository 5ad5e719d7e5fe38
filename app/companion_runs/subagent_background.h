#pragma once
// Subagents in the background: a task the subagent tool hands over, or a foreground child
// the turn loop took out of the foreground, becomes a background task in status
// "scheduled" that carries its prepared run (engine, instructions, tools). It waits for the
// acknowledgment of the turn that wrote it, then runs the child on its own thread and its
// final message is posted into the conversation that asked.
//
// Thread safety: runs on the scheduling turn's task; the task store and the run table of
// the start queue each take their own lock for one step.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/background/start_queue.h"
#include "app/companion_runs/message_tool.h"
#include "app/core/result.h"
#include "app/providers/providers.h"
#include "app/tools/tool_list.h"

namespace qv::chat {
struct ChatApp;
struct TurnServices;
}

namespace qv::companion_runs {

// What a background task of a subagent is written with.
struct BackgroundTaskRequest {
  std::string companion_id;
  std::string parent_key;       // the thread that asked
  std::string conversation_id;  // its conversation
  std::string child_key;        // the child's own thread, reported as `session_id`
  std::string label;
  std::string prompt;
  std::string acknowledgment;
  std::string agent;
  std::string run_key;  // the run that schedules the task
  bool shared_memory_allowed = false;
  // The prepared run, handed unchanged to the background run table.
  providers::ResolvedEngine engine;
  tools::ToolList tools;
  std::string system_text;
  std::optional<std::string> api_session_id;
};

struct ScheduledTask {
  std::string task_id;
  std::string child_key;
  std::string acknowledgment;
};

// Writes the task as "scheduled" under the run key and stores its prepared run; the first
// refusal comes back as its sentence and nothing is stored. The autonomy limit is claimed
// (kind "task") once every other check has passed.
Result<ScheduledTask> schedule_background_task(chat::ChatApp& app, BackgroundTaskRequest request,
                                               const ClaimRun& claim = {});

// A task's run prepared in advance: the prompt as the person's message of the child thread,
// then one turn with these instructions and tools.
struct PreparedChildRun {
  providers::ResolvedEngine engine;
  tools::ToolList tools;
  std::string system_text;
  std::optional<std::string> api_session_id;
  bool shared_memory_allowed = false;
};
background::RunRequest prepared_child_run_request(chat::ChatApp& app, const std::string& task_id,
                                                  PreparedChildRun run);

// "{subagent_system_prompt}\n\n{companion part}": the final message is shown as the
// companion's own reply.
std::string build_subagent_prompt(chat::ChatApp& app, std::string_view kind, const tools::ToolList& tools,
                                  std::string_view companion_id);

// A foreground child whose turn ended with "[moved to the background]".
struct MoveRequest {
  std::string parent_key;
  const tools::ToolList* parent_tools = nullptr;
  std::string kind;
  bool read_only = false;
  std::string description;
  std::string prompt;
  std::string session_key;
  std::string run_key;
  bool shared_memory_allowed = false;
  providers::ResolvedEngine engine;
  std::optional<std::string> api_session_id;
  std::chrono::seconds elapsed{0};
};

// The services of a child's turn: the program's turn services with its provider I/O, events,
// runtime and current provider settings.
chat::TurnServices subagent_turn_services(chat::ChatApp& app);

// The tool result: {"status": "moved_to_background", ...} or the stopped result.
std::string move_subagent_to_background(chat::ChatApp& app, const MoveRequest& request, const ClaimRun& claim = {});

}  // namespace qv::companion_runs
