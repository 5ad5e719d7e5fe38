#pragma once
// The iMessage bridge: a program the person names (imsg's rpc mode, often over SSH on the Mac
// that holds the messages), run as typed without a shell, spoken to in JSON-RPC 2.0, one
// message per line on its standard input and output.
//
// Thread safety: a check owns its bridge; nothing is shared between checks.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

// The command line split into words: single quotes take everything as it is, double quotes
// honour \\ and \", whitespace is any Unicode white space.
Result<std::vector<std::string>> split_imsg_command(std::string_view text);

// "The iMessage command ({program}) stopped{ (exit code N)}[: {last error line}]."
std::string imessage_stopped_text(std::string_view program, std::optional<int> exit_code, std::string_view last_stderr);

struct ImsgCheckLimits {
  std::chrono::milliseconds answer{20'000};  // for the chats.list answer
  std::chrono::milliseconds exit{5'000};     // for the exit, once the output ended
};
// The settings check: the bridge starts and answers "chats.list" with limit 1.
Task<Result<void>> check_imessage_settings(ChannelSettings settings, ImsgCheckLimits limits = {});

}  // namespace qv::channels
