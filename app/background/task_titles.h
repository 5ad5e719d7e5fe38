#pragma once
// The titles of background tasks, as a busy bot computer's refusal names the task holding
// it. Each read goes to the blocking pool: the tasks' store waits on the disk.

#include <optional>
#include <string>

#include "app/async/runtime.h"
#include "app/tools/ports.h"

namespace qv::background {

class TasksStore;

class TaskTitles final : public tools::BackgroundTaskTitles {
 public:
  // Both outlive the titles.
  TaskTitles(TasksStore& tasks, AsyncRuntime* runtime) : tasks_(tasks), runtime_(runtime) {}
  // None for a task that is gone or a store that cannot be read.
  Task<std::optional<std::string>> title(std::string task_id) const override;

 private:
  TasksStore& tasks_;
  AsyncRuntime* runtime_;
};

}  // namespace qv::background
