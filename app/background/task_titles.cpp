/*
 * Loads a task's row through `run_blocking_on` and gives back only its title, turning a failed
 * load into no title.
 */
#include "app/background/task_titles.h"

#include "app/async/blocking.h"
#include "app/background/tasks.h"

namespace qv::background {

Task<std::optional<std::string>> TaskTitles::title(std::string task_id) const {
  auto read = [this, &task_id] { return load_background_task(tasks_, task_id); };
  Result<BackgroundTask> task = co_await run_blocking_on(runtime_, std::move(read));
  if (!task) co_return std::nullopt;
  co_return std::move(task->title);
}

}  // namespace qv::background
