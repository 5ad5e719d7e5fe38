#pragma once
// The one runner of the container engine's command-line program (`docker` or `podman`, found
// on the search path): it feeds the command's standard input while it reads its output and
// error, so a large input never deadlocks against a chatty child; it bounds what it keeps and
// how long it waits, and turns every way of failing into one sentence. The child leads its
// own process group and dies with the program; a time-out kills the whole group.
//
// Thread safety: each call owns its child; calls may run in parallel.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::computers {

inline constexpr std::size_t kEngineOutputLimit = 31'457'280;
inline constexpr std::size_t kEngineErrorTail = 8'192;
inline constexpr std::string_view kEngineTimedOut =
    "The computer operation timed out. Check the container runtime and try again.";

// The command's standard output, or the sentence of its failure. Blocks the calling thread.
Result<std::string> run_engine_blocking(std::string_view runtime, std::vector<std::string> args, std::string input,
                                        std::chrono::seconds limit);

// The same on the runtime's blocking pool (in place without a runtime).
Task<Result<std::string>> run_engine_command(AsyncRuntime* runtime, std::string engine, std::vector<std::string> args,
                                             std::string input, std::chrono::seconds limit);

}  // namespace qv::computers
