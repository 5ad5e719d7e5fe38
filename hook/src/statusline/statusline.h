#pragma once
// The status line command: forwards the agent's rate-limit figures to the desktop program
// (fire and forget) and prints one line, the wrapped command's output or a built-in line of
// the model name and the working folder's name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/src/main/json_io.h"

namespace qv::hook {

inline constexpr std::size_t kStatusInputLimit = 262144;

// `args` starts with "statusline".
void statusline_main(const std::vector<std::string>& args);

// The command text of a `--wrap` value: even length, hex pairs, valid UTF-8, not blank.
std::optional<std::string> decode_wrapped_command(std::string_view hex);
// "Model · folder", the model alone, or "" when `status` is nothing.
std::string builtin_status_line(const std::optional<Json>& status);
// The first "bash" on PATH the trusted program search finds, else "/bin/sh".
std::string status_shell();
// The wrapped command's whole standard output once it has exited, or nothing when it could
// not start, was not done 1.5 s after its start (the input write included), or wrote text
// that is not UTF-8.
std::optional<std::string> run_wrapped_command(const std::string& command, std::string_view input);

}  // namespace qv::hook
