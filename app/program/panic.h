#pragma once
// The process-wide panic hook: an uncaught exception or a call of std::terminate on any
// thread writes one line to the application log, the usual one-line report to standard
// error, and ends the process with status 101.
//
// Thread safety: the hook may run on any thread; installing it is for the main thread at
// the very start.

#include <string>
#include <string_view>

namespace qv::program {

inline constexpr int kPanicExitStatus = 101;

// Installs the hook, keeping the handler that was in place before (it is not called: the
// hook ends the process itself so the status is always the same).
void install_panic_log_hook();

// "panic on thread {} at {}: {}" with the message cut to its first 600 characters.
std::string panic_log_line(std::string_view thread, std::string_view location, std::string_view message);

// The calling thread's name as the hook reports it: "main" for the main thread, its own
// name when it was given one, else "unnamed".
std::string current_thread_name();

// Stops the process through the hook with `message`, reporting the caller's file and line
// (the builtins rather than std::source_location, which clang 14 lacks with this library).
[[noreturn]] void panic(std::string message, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

}  // namespace qv::program
