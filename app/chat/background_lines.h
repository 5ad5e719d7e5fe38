#pragma once
// The conversation's open background tasks as the companion is told of them before every
// call of its turn, so that it answers the person now, steers a task with task_control and
// does not start the same work again.
//
// Thread safety: each call takes the tasks store's lock for its one query.

#include <optional>
#include <string>
#include <string_view>

namespace qv::background {
class TasksStore;
}

namespace qv::chat {

// "Background tasks in this conversation. …" with a line "- {id} · {status} · {title}" per
// task, oldest first: the conversation's tasks started by no routine and queued, running,
// cancelling or paused. None when it has none or they cannot be read.
std::optional<std::string> background_task_lines(background::TasksStore& tasks, std::string_view conversation_id);

}  // namespace qv::chat
