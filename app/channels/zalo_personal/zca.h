#pragma once
// The zca command a personal Zalo account works through: the program never talks to Zalo
// itself. A run is the configured program (or "zca" on the PATH) with the optional profile
// and an argument list, never a shell, standard input closed, its output captured, killed
// when it takes too long.
//
// Thread safety: nothing is shared; a run waits on the runtime's blocking pool.

#include <chrono>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::channels {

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

}  // namespace qv::channels
