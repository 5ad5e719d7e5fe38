#pragma once
// The Raft CLI that a Raft connection works through: the program never talks to Raft's
// servers itself. A run is the configured program (or "raft" on the PATH) with an argument
// list, never a shell, its output captured, killed when it takes too long. Running the
// program the person named is the point of the setting; the profile cannot pass for an option.
//
// Thread safety: nothing is shared; a run waits on the runtime's blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"
#include "app/platform/process.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::channels::raft {

inline constexpr std::chrono::milliseconds kRaftRunLimit{90'000};

// The `profile` setting: 1 to 128 of letters, digits, '.', '_', '-' and '@', not starting with '-'.
Result<std::string> raft_profile(const ChannelSettings& settings);
// The `command` setting, or "raft".
std::string raft_program(const ChannelSettings& settings);
// "--profile", the profile, then the words of `custom` when set, else those of `fallback`.
std::vector<std::string> raft_base_args(std::string_view profile, const std::optional<std::string>& custom,
                                        std::string_view fallback);
// The program and the arguments, output and error captured, no standard input; the child
// (and what it started) is killed when its owner lets go of it before it ends.
platform::SpawnOptions raft_command(const ChannelSettings& settings, std::vector<std::string> args);
// Why `program` could not start: not installed, or any other start failure.
std::string raft_start_error(const std::string& program, bool found);
// Whether the program can be found the way a spawn looks for it.
bool raft_installed(const std::string& program);
// The program's standard output, or why the run failed; `label` names the operation in
// texts, never the arguments (a bridge's arguments carry the wake address and its secret).
// `input` goes on standard input, which is the null device without it.
Task<Result<std::string>> run_raft(AsyncRuntime* runtime, ChannelSettings settings, std::vector<std::string> args,
                                   std::string label,
                                   std::chrono::milliseconds limit = kRaftRunLimit,
                                   std::optional<std::string> input = std::nullopt);

// A reply through "message send" (or the `send_args` setting), the text on standard input.
Task<Result<void>> raft_send(AsyncRuntime* runtime, ChannelSettings settings, std::string profile, std::string text,
                             std::chrono::milliseconds limit = kRaftRunLimit);

// The reply dispatcher's delivery: the chat must be "raft:{profile}" of this connection.
Task<Result<void>> raft_deliver(AsyncRuntime* runtime, ChannelSettings settings, std::string chat, std::string text);

// The settings check: the profile, then "profile show" must succeed.
Task<Result<void>> check_raft_settings(AsyncRuntime* runtime, ChannelSettings settings,
                                       std::chrono::milliseconds limit = kRaftRunLimit);

}  // namespace qv::channels::raft
