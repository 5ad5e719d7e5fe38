#pragma once
// Secrets given as 1Password references ("op://vault/item/field"), read at the moment of
// use through the 1Password command-line program `op` found on PATH. The value is handed to
// the caller only; nothing about it is logged or kept.
//
// Thread safety: any number of reads may run at once, each with its own child process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::settings {

// After trimming: 5 to 512 bytes, "op://" and at least three non-empty "/"-separated
// parts, with no control character, double quote or apostrophe.
bool is_op_reference(std::string_view text);

inline constexpr std::chrono::milliseconds kOpReadTimeout{5000};

// Runs `op read --no-newline -- {reference}` (an argument list, never a shell) with no
// input, and returns its standard output byte for byte. At the time limit the whole
// process group of `op` is killed. Blocks; `op_read` runs it off the async workers.
Result<std::string> op_read_blocking(std::string_view reference, std::chrono::milliseconds timeout = kOpReadTimeout);

Task<Result<std::string>> op_read(AsyncRuntime& runtime, std::string reference);

}  // namespace qv::settings
