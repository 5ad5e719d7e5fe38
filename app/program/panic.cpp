/*
 * Turns a std::terminate on any thread into one log line, a report on standard error and a fixed
 * exit status. `panic` throws an exception that carries its place and terminates while that
 * exception is current, so the handler can read both message and location from it. Other
 * exceptions reach the handler with an unknown place.
 */
#include "app/program/panic.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::program {

namespace {

// An exception that knows where it was raised; anything else reports an unknown place.
class PanicError : public std::runtime_error {
 public:
  PanicError(std::string message, const char* file, unsigned line)
      : std::runtime_error(std::move(message)), file_(file), line_(line) {}
  std::string location() const { return fmt::format("{}:{}", file_, line_); }

 private:
  // Not owned: the text must outlive the exception, as the literal from __builtin_FILE does.
  const char* file_;
  unsigned line_;
};

std::terminate_handler previous_handler = nullptr;

// The name every thread inherits from the process until it is given its own.
std::string process_name() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  // Linux keeps at most 15 bytes of a thread name, so the program's name is cut alike before the
  // two are compared.
  return name.substr(0, 15);
}

[[noreturn]] void panic_log_hook() {
  std::string message = "unknown panic";
  std::string location = "<unknown>";
  // A bare std::terminate with no exception in flight keeps both defaults.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicError& e) {
      message = e.what();
      location = e.location();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s ? s : "unknown panic";
    } catch (...) {
    }
  }
  const std::string thread = current_thread_name();
  append_app_log(panic_log_line(thread, location, message));
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", thread.c_str(), location.c_str(), message.c_str());
  std::fflush(stderr);
  // Runs no static destructors or atexit handlers, which other threads could still depend on.
  std::_Exit(kPanicExitStatus);
}

}  // namespace

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "unnamed";
  std::string own = name;
  if (own.empty() || own == process_name()) return "unnamed";
  return own;
}

std::string panic_log_line(std::string_view thread, std::string_view location, std::string_view message) {
  // The cut applies to the log line alone; standard error gets the whole message.
  return fmt::format("panic on thread {} at {}: {}", thread, location, cut_chars(lossy_utf8(message), 600));
}

void install_panic_log_hook() { previous_handler = std::set_terminate(panic_log_hook); }

void panic(std::string message, const char* file, unsigned line) {
  // Thrown and not caught, so the hook sees it as the current exception.
  try {
    throw PanicError(std::move(message), file, line);
  } catch (...) {
    std::terminate();
  }
}

}  // namespace qv::program
