/*
 * Runs one child process to its end on the calling thread, serving its three pipes from a single
 * poll loop. run_engine_blocking spawns the child, lets pump move the bytes, then waits for the
 * exit and picks the one error to report. A single steady-clock deadline covers both pumping and
 * waiting. run_engine_command hands the same work to the blocking pool for coroutine callers.
 */
#include "app/computers/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/computers/runtimes.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"

namespace qv::computers {

namespace {

using Clock = std::chrono::steady_clock;

// poll promises some room in a pipe, not room for a whole 64 KiB piece; a blocking write could
// stall here while the child waits for its output to be read.
void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads errno, so call it right after the failing call, before anything else can change it.
std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// What the four activities ended with.
struct Pumped {
  // Holds at most one byte more than kEngineOutputLimit.
  std::string out;
  bool out_over = false;
  std::string err;  // the last kEngineErrorTail bytes
  // Kept apart because the caller ranks them: read failures come before the exit status, a write
  // failure after it.
  std::optional<std::string> out_failed, err_failed, in_failed;
  bool timed_out = false;
};

// Writes the input, drains both outputs and returns when both have ended or the deadline
// passed.
Pumped pump(platform::ChildProcess& child, std::string_view input, Clock::time_point deadline) {
  Pumped p;
  int in = child.stdin_pipe().get(), out = child.stdout_pipe().get(), err = child.stderr_pipe().get();
  for (int fd : {in, out, err}) set_nonblocking(fd);
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child its end of file.
  if (input.empty()) {
    child.stdin_pipe().reset();
    in = -1;
  }
  char buf[65536];
  while (out >= 0 || err >= 0) {
    // Truncates to whole milliseconds, so less than one millisecond left already counts as timed
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      p.timed_out = true;
      return p;
    }
    pollfd fds[3];
    int n = 0;
    // Where each pipe sits in fds this round, or -1 if it is closed. With the input closed, output
    // takes 0 and error 1.
    int in_at = -1, out_at = -1, err_at = -1;
    if (in >= 0) fds[in_at = n++] = {in, POLLOUT, 0};
    if (out >= 0) fds[out_at = n++] = {out, POLLIN, 0};
    if (err >= 0) fds[err_at = n++] = {err, POLLIN, 0};
    // Waiting at most a second keeps the cast to int in range even for a very long limit.
    const int ready = poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      p.out_failed = os_error("Could not wait for the container runtime");
      return p;
    }
    if (ready <= 0) continue;
    // Tests for any event, because poll also reports errors and hang-ups nobody asked for; the
    // write or read then shows what happened.
    if (in_at >= 0 && fds[in_at].revents != 0) {
      const ssize_t w = write(in, input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
      if (w > 0) written += static_cast<std::size_t>(w);
      // A failed write ends the feeding but not the loop, so the child's own error text can still
      // be collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) p.in_failed = os_error("Could not write to the computer");
      if (p.in_failed || written == input.size()) {
        // Closing marks the end of the input; a command that reads to the end would wait forever
        // without it.
        child.stdin_pipe().reset();
        in = -1;
      }
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      const ssize_t r = read(out, buf, sizeof buf);
      if (r > 0) {
        // Keeps one byte past the limit to tell an overflow; the rest is drained and dropped.
        const std::size_t room = kEngineOutputLimit + 1 - std::min(p.out.size(), kEngineOutputLimit + 1);
        // With 10 bytes left under the limit, room is 11: a 100-byte read adds 11 and sets
        // out_over. After that room is 0.
        p.out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(r)));
        if (p.out.size() > kEngineOutputLimit) p.out_over = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (r < 0) p.out_failed = os_error("Could not read the computer's output");
        // Only stops the polling; the descriptor still belongs to the child object.
        out = -1;
      }
    }
    if (err_at >= 0 && fds[err_at].revents != 0) {
      const ssize_t r = read(err, buf, 4096);
      if (r > 0) {
        p.err.append(buf, static_cast<std::size_t>(r));
        // Drops the oldest bytes: 8,000 held plus 4,096 read is 12,096, so 3,904 go and 8,192
        // stay.
        if (p.err.size() > kEngineErrorTail) p.err.erase(0, p.err.size() - kEngineErrorTail);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (r < 0) p.err_failed = os_error("Could not read the computer's error output");
        err = -1;
      }
    }
  }
  return p;
}

}  // namespace

Result<std::string> run_engine_blocking(std::string_view runtime, std::vector<std::string> args, std::string input,
                                        std::chrono::seconds limit) {
  // Comes before the spawn because this string becomes the program name.
  RETURN_IF_ERROR(check_runtime(runtime));
  platform::SpawnOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.emplace_back(runtime);
  // Each argument stays a separate entry, so no shell quoting is applied here.
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  auto spawned = platform::spawn_process(options);
  if (!spawned) return fail(fmt::format("Install and start {} to use a bot's computer.", runtime));
  platform::ChildProcess& child = **spawned;
  if (!child.stdin_pipe().valid()) return fail("Computer input pipe is unavailable.");
  if (!child.stdout_pipe().valid()) return fail("Computer output pipe is unavailable.");
  if (!child.stderr_pipe().valid()) return fail("Computer error pipe is unavailable.");

  const Clock::time_point deadline = Clock::now() + limit;
  Pumped p = pump(child, input, deadline);
  std::optional<platform::ExitStatus> status;
  if (!p.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Closed outputs do not mean the child has exited. It gets the remaining time, raised to zero
    // if the deadline has just passed.
    status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) p.timed_out = true;
  }
  if (p.timed_out) {
    child.kill();
    // Collects the killed child before its object goes away.
    child.wait();
    return fail(std::string(kEngineTimedOut));
  }
  if (p.out_failed) return fail(*p.out_failed);
  if (p.err_failed) return fail(*p.err_failed);
  // Checked before in_failed, since a child that quits early can break the input pipe and its own
  // message explains why. The tail may start in the middle of a character, hence lossy_utf8.
  if (!status->success()) return fail(fmt::format("{}: {}", runtime, trim(lossy_utf8(p.err))));
  if (p.in_failed) return fail(*p.in_failed);
  if (p.out_over) return fail("Computer response exceeds the transport limit.");
  return std::move(p.out);
}

Task<Result<std::string>> run_engine_command(AsyncRuntime* runtime, std::string engine, std::vector<std::string> args,
                                             std::string input, std::chrono::seconds limit) {
  // The closure owns its strings, so it does not depend on the caller's. It moves them out when it
  // runs, so it can run only once.
  auto work = [engine = std::move(engine), args = std::move(args), input = std::move(input), limit]() mutable {
    return run_engine_blocking(engine, std::move(args), std::move(input), limit);
  };
  Result<std::string> result = co_await run_blocking_on(runtime, std::move(work));
  co_return result;
}

}  // namespace qv::computers
