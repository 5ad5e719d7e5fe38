/*
 * Answers the front end's two background task commands, each of which checks the calling window's
 * label first. Cancelling goes through controls put together for that one call from the shared
 * pointers and the caller's event sink, then reads the companion's tasks, so the answer is the
 * list after the cancel. The report is built through `run_blocking`, because its sources are read
 * synchronously.
 */
#include "app/background/commands.h"

#include "app/async/runtime.h"
#include "app/background/oversight.h"
#include "app/core/clock.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"

namespace qv::background {
namespace {

Result<OrderedJson> background_task_cancel(const ipc::Caller& caller, BackgroundControls& controls,
                                           std::string task_id) {
  if (caller.label() != "island" && caller.label() != "workspace")
    return fail("Only the island and the workspace can cancel a background task.");
  if (!controls.ready()) return fail("Background tasks are unavailable right now.");
  const TaskControlServices s = controls.services(caller.events());
  // `ready()` looks at the queue alone, so `pauses` needs its own test.
  if (s.queue == nullptr || s.pauses == nullptr) return fail("Background tasks are unavailable right now.");
  auto task = cancel_background_task(s, task_id);
  if (!task) return std::move(task).error();
  auto listed = companion_background_tasks(s.queue->tasks(), task->companion_id);
  if (!listed) return std::move(listed).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& t : *listed) out.push_back(write_background_task_json(t));
  return out;
}

Task<Result<OrderedJson>> oversight_report(const ipc::Caller& caller) {
  if (caller.label() != "workspace" && caller.label() != "settings") co_return fail(std::string(kOversightWindows));
  const auto* controls = caller.state().find<BackgroundControls>();
  // Captures only the source pointer, which must stay valid until the build ends; when it is null
  // the report has empty lists.
  auto build = [source = controls != nullptr ? controls->oversight : nullptr] {
    return build_oversight_report(source, static_cast<std::int64_t>(now_unix_ms()));
  };
  // An exception from the build becomes the command's error instead of leaving the coroutine.
  try {
    co_return co_await caller.runtime().run_blocking(std::move(build));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

// Null pointers are copied as they are, for the caller to test. Only the address of `events` is
// kept, so the sink must outlive the returned controls.
TaskControlServices BackgroundControls::services(ipc::EventSink& events) const {
  TaskControlServices s;
  s.queue = queue;
  s.pauses = pauses;
  s.steering = steering;
  s.events = &events;
  s.start = {&events};
  return s;
}

Result<std::vector<BackgroundTask>> companion_background_tasks(TasksStore& tasks, std::string_view companion_id) {
  return tasks.use([&](Db& db) {
    return query_task_rows(db, "WHERE companion_id=?1 ORDER BY created_at DESC LIMIT 50", {std::string(companion_id)});
  });
}

void register_commands(ipc::CommandRegistry& registry) {
  registry.sync<&background_task_cancel>("background_task_cancel", {"taskId"});
  registry.async<&oversight_report>("oversight_report");
}

}  // namespace qv::background
