#pragma once
// The iMessage bridge: a program the person names (imsg's rpc mode, often over SSH on the Mac
// that holds the messages), run as typed without a shell, spoken to in JSON-RPC 2.0, one
// message per line on its standard input and output.
//
// Thread safety: a check owns its bridge; nothing is shared between checks.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/platform/process.h"

namespace qv::channels::imessage {

// The command line split into words: single quotes take everything as it is, double quotes
// honour \\ and \", whitespace is any Unicode white space.
Result<std::vector<std::string>> split_imsg_command(std::string_view text);

// The last non-blank line the bridge wrote to its standard error, cut to 160 characters. The
// reader takes the error output to its end, so the bridge can write as much as it likes.
struct ImsgLastError {
  qv::Mutex mu;
  std::string line GUARDED_BY(mu);
  std::atomic<bool> ended{false};
};
Task<void> keep_imsg_last_error(asio::posix::stream_descriptor err, std::shared_ptr<ImsgLastError> last);

// Whether the program can be started the way a spawn looks for it.
bool imsg_program_found(const std::string& program);

// The bridge the connection's Command names, started without a shell, its standard input a
// pipe; `program` is the Command's first word, named in sentences without the arguments.
struct ImsgBridgeStart {
  std::string command;  // the setting as written
  std::string program;
  std::unique_ptr<platform::ChildProcess> child;
};
Result<ImsgBridgeStart> start_imsg_bridge(const ChannelSettings& settings);

// How the bridge's end looked once it was waited for: its exit code, no code (a signal, a
// failed wait), or still running when the wait ran out (no code either, and no wait for the
// last words of its error output).
struct ImsgEnd {
  std::optional<int> exit_code;
  bool still_running = false;
};

// "The iMessage command ({program}) stopped{ (exit code N)}[: {last error line}]"; `name` is
// the Command's first word only, as its arguments may hold a password.
std::string imessage_stopped_text(std::string_view name, ImsgEnd end, std::string_view last_stderr);

// The stopped text once the error pipe's last words arrived (at most a second's wait).
Task<std::string> imessage_stopped_after(std::string name, ImsgEnd end, std::shared_ptr<ImsgLastError> last);

struct ImsgCheckLimits {
  std::chrono::milliseconds answer{20'000};  // for the chats.list answer
  std::chrono::milliseconds exit{5'000};     // for the exit, once the output ended
};
// The settings check: the bridge starts and answers "chats.list" with limit 1.
Task<Result<void>> check_imessage_settings(ChannelSettings settings, ImsgCheckLimits limits = {});

}  // namespace qv::channels::imessage
