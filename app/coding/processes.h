#pragma once
// The tracked coding processes of conversations and the coding tools that start them, as the
// goal checker reads them. No coding tool runs in this build: nothing is ever tracked, and a
// tool call answers an error object without running anything.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::coding {

// The reports of the conversation's tracked processes ("process_id", "running", "exit_code",
// "stopped", "timed_out", "elapsed_ms", "output", "truncated").
std::vector<OrderedJson> list_coding_processes(std::string_view conversation_id);

// Runs the coding tool `tool` with `input` for the companion and conversation; the tool's
// JSON answer text, or a JSON object with "error".
std::string run_coding_tool(std::string_view tool, const Json& input, std::string_view companion_id,
                            std::string_view conversation_id);

// The process's report once it has ended or `wait` has passed; an unknown id fails.
Result<OrderedJson> coding_process_state(std::string_view process_id, std::chrono::seconds wait);

// Stops the process tree of a process of the conversation.
Result<void> stop_coding_process(std::string_view process_id, std::string_view conversation_id);

}  // namespace qv::coding
