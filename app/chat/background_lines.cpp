/*
 * Builds the prompt text that tells the model of a conversation's open tasks, one line per task
 * under fixed instructions.
 */
#include "app/chat/background_lines.h"

#include <fmt/format.h>

#include "app/background/conversation_work.h"

namespace qv::chat {

std::optional<std::string> background_task_lines(background::TasksStore& tasks, std::string_view conversation_id) {
  if (conversation_id.empty()) return std::nullopt;
  auto open = background::conversation_work_in_hand(tasks, conversation_id);
  // A failed query looks the same as having no open tasks: the caller gets no text and no error.
  if (!open || open->empty()) return std::nullopt;
  std::string lines;
  for (const auto& task : *open) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- {} · {} · {}", task.id, task.status, task.title);
  }
  return fmt::format(
      "Background tasks in this conversation. Answer the user now, and use task_control when their message is about "
      "one of these. Do not start the same work again, and report a task's result only after it arrives:\n{}",
      lines);
}

}  // namespace qv::chat
