/*
 * Relays one hook event to the desktop program and prints what the agent should read back.
 * hook_main parses the input, hands the request line to a worker and sits in wait_for_reply until
 * a message, the deadline or the parent's end. ParentWatch supplies that last signal, for
 * permission events only. A reply is then rewritten into the agent's format.
 */
#include "hook/src/main/hook_mode.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "hook/src/main/answers.h"
#include "hook/src/main/deadlines.h"
#include "hook/src/main/event_reader.h"
#include "hook/src/main/io.h"
#include "hook/src/main/relay_client.h"

namespace qv::hook {

std::optional<std::string> wait_for_reply(const HookWait& wait, std::chrono::milliseconds limit) {
  const auto deadline = wait.now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wait.now());
    // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired.
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (auto message = wait.receive(std::min(left, kWaitSlice))) {
      // An empty message is the worker's sign that no reply will come, so further waiting is
      // pointless.
      if (message->empty()) return std::nullopt;
      return message;
    }
    if (wait.parent_gone && wait.parent_gone()) return std::nullopt;
  }
}

ParentWatch::ParentWatch() {
  // The id is read before and after opening the pidfd; a changed id means the parent ended in
  // between.
  const pid_t parent = ::getppid();
  const long fd = ::syscall(SYS_pidfd_open, parent, 0);
  if (fd < 0) return;
  fd_ = static_cast<int>(fd);
  // Reparented already: the pidfd names whatever took us in, not the agent.
  if (::getppid() != parent || parent == 1) {
    ::close(fd_);
    fd_ = -1;
  }
}

ParentWatch::~ParentWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ParentWatch::gone() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int hook_main(const std::vector<std::string>& argv, std::string_view input) {
  int fallback = 0;
  for (const auto& arg : argv)
    if (exits_with_status_one(arg)) fallback = 1;
  auto event = read_hook_event(input, argv);
  if (!event) return fallback;

  const bool permission = event->permission_wait();
  const bool prompt = event->prompt_wait();
  auto channel = start_hook_exchange(event->request_line, permission || prompt);
  std::optional<ParentWatch> watch;
  if (permission) watch.emplace();

  HookWait wait;
  wait.now = [] { return std::chrono::steady_clock::now(); };
  wait.receive = [&channel](std::chrono::milliseconds slice) { return channel->receive_for(slice); };
  if (watch && watch->on()) wait.parent_gone = [&watch] { return watch->gone(); };
  // Events that expect no answer are waited for too: main ends the process with _Exit, which would
  // cut off a worker still sending.
  const auto reply = wait_for_reply(wait, permission ? kPermissionWait : kEventWait);

  if (reply && (permission || prompt)) {
    std::optional<std::string> answer;
    if (prompt) answer = write_prompt_context(*reply);
    else if (!event->questions) answer = write_permission_decision(*reply, event->permission_suggestions);
    else answer = write_question_answers(*reply, *event->questions, event->base_event_name);
    if (answer) write_stdout(*answer + "\n");
  }
  return static_cast<int>(event->exit_status);
}

}  // namespace qv::hook
