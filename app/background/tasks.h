#pragma once
// The background task store: `tasks.db` in the data folder, one row per delegated companion
// run. This area owns its schema and every query; the program keeps one `TasksStore` (one
// long-lived connection) as managed state, and write-ahead logging with the busy time-out
// lets other processes use the file at the same time.
//
// Thread safety: every function may be called from any thread; the store's lock serialises
// them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/background/run_origins.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::background {

struct BackgroundTask {
  std::string id;
  std::string companion_id;
  std::string parent_key;
  std::string conversation_id;
  std::string child_key;
  std::string title;
  std::string prompt;
  std::string acknowledgment;
  std::string agent = "general";
  std::string status;
  std::optional<std::string> ack_run_id;
  std::optional<std::string> detail;
  std::optional<std::string> result;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> routine_id;
  bool operator==(const BackgroundTask&) const = default;
};

// The run key a task's turn reads outside content under: its turn's run is a child of it.
inline std::string background_run_key(std::string_view task_id) { return "background-" + std::string(task_id); }

// The columns every read of whole rows selects, in the record's order.
inline constexpr std::string_view kTaskColumns =
    "id,companion_id,parent_key,conversation_id,child_key,title,prompt,acknowledgment,agent,status,ack_run_id,"
    "detail,result,created_at,updated_at,started_at,ended_at,routine_id";

std::filesystem::path tasks_db_path();  // data folder / tasks.db

// Opens a connection of its own (creating the data folder and the file) and brings the
// schema to version 4; for reading the store from outside the operations below.
Result<Db> open_tasks_db();

// The program's one connection to tasks.db, opened like `open_tasks_db` on first use.
class TasksStore {
 public:
  TasksStore();
  // `fn(Db&)` on the open connection under the store's lock (see `StoreFile::use`).
  template <class F>
  auto use(F&& fn) {
    return db_.use(std::forward<F>(fn));
  }

 private:
  StoreFile db_;
};

Result<void> insert_background_task(Db& db, const BackgroundTask& task);

// "SELECT {kTaskColumns} FROM background_tasks {where}" with the text parameters bound in
// order. `where` is the program's own SQL, never outside input.
Result<std::vector<BackgroundTask>> query_task_rows(Db& db, std::string_view where,
                                                   const std::vector<std::string>& params = {});

// "That background task no longer exists." when the row is gone.
Result<BackgroundTask> load_background_task(TasksStore& tasks, std::string_view id);

// Whether the task's row is there.
Result<bool> background_task_exists(TasksStore& tasks, std::string_view id);

// Scheduled, queued, running or cancelling tasks, oldest first; changes nothing.
Result<std::vector<BackgroundTask>> list_unfinished_background_tasks(TasksStore& tasks);

// Removes every task row of a deleted companion; a failure, the opening included, is logged
// and ends it. Its running tasks are stopped first (`remove_companion_tasks`).
void delete_companion_tasks(TasksStore& tasks, std::string_view companion_id);

// ---- Recovery at start ----

// Marks a scheduled, queued, running or cancelling task "interrupted" with the closing
// detail, at `now_ms`.
Result<void> close_interrupted_task(TasksStore& tasks, std::string_view id, std::int64_t now_ms);
// True while the row exists and has never been resumed.
Result<bool> task_never_resumed(TasksStore& tasks, std::string_view id);
Result<void> mark_task_resumed(TasksStore& tasks, std::string_view id);
// Puts a task back in the queue under a new child key, its run fields cleared.
Result<void> requeue_task(TasksStore& tasks, std::string_view id, std::string_view child_key, std::int64_t now_ms);

// ---- Where a task's report goes back to ----

// Keeps the origin with the task's row, so a run of it after a restart reports there too.
Result<void> keep_task_origin(TasksStore& tasks, std::string_view id, const RunOrigin& origin);
// The origin kept with the row; none without one (or with one that no longer reads).
Result<std::optional<RunOrigin>> stored_task_origin(TasksStore& tasks, std::string_view id);

// Keeps the run's result text on the task.
Result<void> set_background_task_result(TasksStore& tasks, std::string_view id, std::string_view result);

// The camelCase form of events and answers; prompt and result never appear in it.
OrderedJson write_background_task_json(const BackgroundTask& task);

// Sends "background-task-changed" with {companionId, conversationId, task: that form} to
// every window; reads no store.
void emit_background_task_changed(ipc::EventSink& events, const BackgroundTask& task);

}  // namespace qv::background
