#pragma once
// The zca command a personal Zalo account works through: the program never talks to Zalo
// itself. A run is the configured program (or "zca" on the PATH) with the optional profile
// and an argument list, never a shell, standard input closed, its output captured, killed
// when it takes too long. The runner keeps one zca listener whose output lines are the
// account's messages, and answers each through the Zalo turn inside its loop.
//
// Thread safety: nothing is shared; a run waits on the runtime's blocking pool, and one runner
// task per connection reads its listener and writes its state.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/channels/zalo/zalo.h"
#include "app/core/result.h"
#include "app/platform/process.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::channels {
class ChannelsState;
}  // namespace qv::channels

namespace qv::channels::zalo_personal {

inline constexpr std::string_view kZcaCliHome = "https://www.npmjs.com/package/zca-cli";

// The program and the arguments every command line starts with ("--profile" and the profile).
struct ZcaInvocation {
  std::string program;
  std::vector<std::string> leading;
};
ZcaInvocation zca_invocation(const ChannelSettings& settings);
// "Quonvelli could not start {program}. Install zca-cli from {home} and enter its path."
std::string zca_start_error(const ChannelSettings& settings);

// How a run that happened ended: exit code 0 with its standard output, or another end with
// its standard error, each decoded and trimmed.
struct ZcaRun {
  bool succeeded = false;
  std::string text;
};
// A run of zca with `args`, or why it could not run or finish within `limit`.
Task<Result<ZcaRun>> run_zca(AsyncRuntime* runtime, ChannelSettings settings, std::vector<std::string> args,
                             std::chrono::milliseconds limit);

// The process of zca with `args`: standard input closed, output and errors piped.
platform::SpawnOptions zca_command(const ChannelSettings& settings, const std::vector<std::string>& args);

// The account's user id in the output of "me info -j": `data` (or the whole value), then
// `userId` or `uid`.
std::optional<std::string> zalo_personal_own_id(std::string_view output);
// One listener line as a one-to-one message not written by the account itself; dated in
// seconds.
std::optional<zalo::ZaloMessage> zalo_personal_parse_message(std::string_view line, const std::optional<std::string>& own_id);
// The trimmed text in pieces of 2000 characters, one "msg send" each.
Task<SendResult> zalo_personal_send(AsyncRuntime* runtime, ChannelSettings settings, std::string thread_id,
                                    std::string text);

// Enters the personal account's runner and its sender.
Result<void> add_zalo_personal_channel(ChannelsState& state);

}  // namespace qv::channels::zalo_personal
