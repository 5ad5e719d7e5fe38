#pragma once
// The coding tools a companion is offered when its coding switch is on, and the one entry
// that runs every call of them: it reads the arguments, asks the approvals a teammate's
// request needs, and hands each tool to its own step. Every outcome is a tool result; a
// refusal or failure is {"error": sentence}.
//
// Thread safety: several calls may run at once. The working folders and the read memory
// have their own locks; the executor holds none.

#include <memory>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/coding/processes.h"
#include "app/coding_tools/file_store.h"
#include "app/coding_tools/paths.h"
#include "app/core/log.h"
#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::approvals {
class TurnApprovalNotes;
}

namespace qv::coding_tools {

// What lasts between calls: the conversations' working folders and read records.
struct CodingState {
  explicit CodingState(std::filesystem::path scratch) : folders(std::move(scratch)) {}
  WorkingFolders folders;
  FileReadMemory memory;
};

struct CodingServices {
  CodingState* state = nullptr;
  AsyncRuntime* runtime = nullptr;                  // null: the disk work runs in place
  const tools::ApprovalAsker* approvals = nullptr;  // null: every approval is refused
  const LogSink* log = &app_log();
  coding::CodingProcesses* processes = nullptr;     // null: no command can start
  // The notes ("Asked from {} by {}.") that channel turns record for their conversation; a
  // call of a conversation with one runs on a teammate's request. Null: none is recorded.
  approvals::TurnApprovalNotes* notes = nullptr;
};

// The definitions of the tools built here, in the tools' fixed order, with their traits.
std::vector<tools::ToolOffer> coding_tool_offers();

Task<tools::ToolResult> run_coding_tool(const CodingServices& services, const tools::ToolCallInput& call);

}  // namespace qv::coding_tools
