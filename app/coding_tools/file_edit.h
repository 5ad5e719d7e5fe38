#pragma once
// The tools that change one file: `file_write` (a whole text file) and `file_patch` (exact
// or tolerant replacement, with a preview that writes nothing). Both need the file read in
// this conversation and unchanged since, show the diff for approval, read the file again
// after the answer and write through a temporary file, never in place.
//
// Thread safety: each call is one asynchronous step; its disk work runs on the blocking pool
// and no lock is held while the approval waits.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/coding_tools/approver.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/tools/dispatch.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::coding_tools {

class FileReadMemory;
class WorkingFolders;

// What a changing call needs. `approve` takes the approval kind ("Write", "Edit") and the
// detail the card shows and answers none (allowed) or the refusal's reason, which the call
// then answers as its error as it stands.
struct EditServices {
  const WorkingFolders* folders = nullptr;
  FileReadMemory* memory = nullptr;
  AsyncRuntime* runtime = nullptr;  // null: the disk work runs in place
  Approver approve;
  const LogSink* log = &app_log();
};

Task<tools::ToolResult> run_file_write(const EditServices& services, std::string conversation, OrderedJson arguments);
Task<tools::ToolResult> run_file_patch(const EditServices& services, std::string conversation, OrderedJson arguments);

}  // namespace qv::coding_tools
