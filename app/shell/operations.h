#pragma once
// The shell's own operations that pages call over the IPC ("plugin:<group>|<name>"). Every
// call passes the window access table first, with the window that the connection's token
// decided; an allowed operation that this shell has no use for here answers that it is not
// available, never a pretended success.
//
// Thread safety: `answer_shell_operation` may be called from any thread at once.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/ipc/commands.h"
#include "app/shell/config/config.h"
#include "app/ipc/events.h"
#include "app/ipc/server.h"
#include "app/shell/windows.h"

namespace qv::shell {

struct ShellOperationContext {
  const shell::config::GeneratedContext* context = nullptr;  // required
  ipc::EventSink* events = nullptr;                       // required
  shell::Windows* windows = nullptr;                        // required
  // The id the next "plugin:event|listen" of this shell hands out.
  mutable std::atomic<std::uint64_t> next_listener{1};
};

// "The shell operation \"{}\" is not available in this version."
std::string shell_operation_unavailable(std::string_view operation);

ipc::Answer answer_shell_operation(const ShellOperationContext& ctx, std::string_view window,
                                     std::string_view operation, const ipc::Body& body);

// The IPC server's side of the shell operations, over a context that outlives it.
class ShellOperationAnswers final : public ipc::ShellOperations {
 public:
  explicit ShellOperationAnswers(const ShellOperationContext& ctx) : ctx_(ctx) {}
  ipc::Answer answer(std::string_view window, std::string_view operation, const ipc::Body& body) const override {
    return answer_shell_operation(ctx_, window, operation, body);
  }

 private:
  const ShellOperationContext& ctx_;
};

}  // namespace qv::shell
