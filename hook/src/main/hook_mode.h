#pragma once
// Hook mode: relay one agent hook event, wait for the desktop program's answer where one is
// expected, print the agent-facing answer and end with the event's exit status.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::hook {

// What the wait loop looks at, so that a test can drive it with a clock of its own.
struct HookWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  // The worker's message within `slice`, or nothing when the slice passed first.
  std::function<std::optional<std::string>(std::chrono::milliseconds slice)> receive;
  // True once the agent that started this process has ended; null: no parent watch.
  std::function<bool()> parent_gone;
};

// Waits until the worker's message, the deadline (`limit` from now) or the parent's end, in
// slices of at most 100 ms. The reply text, or nothing (no reply, too late, parent gone).
std::optional<std::string> wait_for_reply(const HookWait& wait, std::chrono::milliseconds limit);

// Watches the process that started this one: a pidfd of the parent, looked at without
// waiting. Off when the parent is already gone or the kernel has no pidfds.
class ParentWatch {
 public:
  ParentWatch();
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;
  bool on() const { return fd_ >= 0; }
  bool gone() const;

 private:
  int fd_ = -1;
};

// The whole of hook mode: the exit status, with the answer (if any) already printed.
int hook_main(const std::vector<std::string>& argv, std::string_view input);

}  // namespace qv::hook
