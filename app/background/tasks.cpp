/*
 * Keeps background tasks as rows of one SQLite table and turns them into `BackgroundTask` values
 * and event JSON. Opening the database brings its schema up to date step by step. Full rows are
 * read through `query_task_rows`, which checks them in `read_row`; the small updates write single
 * columns straight away. `resumed` and `origin` live only in the table and have their own readers
 * and writers, so a loaded task does not carry them.
 */
#include "app/background/tasks.h"

#include <array>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/ipc/events.h"

namespace qv::background {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchemaV1 = R"(
CREATE TABLE IF NOT EXISTS background_tasks (
  id TEXT PRIMARY KEY,
  companion_id TEXT NOT NULL,
  parent_key TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  child_key TEXT NOT NULL,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  acknowledgment TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT 'general',
  status TEXT NOT NULL,
  ack_run_id TEXT,
  detail TEXT,
  result TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  ended_at INTEGER
);
CREATE INDEX IF NOT EXISTS background_tasks_conversation ON background_tasks(conversation_id, created_at DESC);
)";
constexpr std::string_view kSchemaV2 = "ALTER TABLE background_tasks ADD COLUMN routine_id TEXT;";
// SQLite accepts a new NOT NULL column only with a default that is not null. Rows from before this
// step read 0, meaning never resumed.
constexpr std::string_view kSchemaV3 = "ALTER TABLE background_tasks ADD COLUMN resumed INTEGER NOT NULL DEFAULT 0;";
// Where the task's report goes back to, kept with the row like `resumed` and never part of a
// row read.
constexpr std::string_view kSchemaV4 = "ALTER TABLE background_tasks ADD COLUMN origin TEXT;";
// The order is the order of application. ADD COLUMN fails when the column already exists, so a
// step must not run twice on one database, and a new column belongs in a new entry at the end.
constexpr std::array<std::string_view, 4> kSchema{kSchemaV1, kSchemaV2, kSchemaV3, kSchemaV4};

// Reads by position, so the numbers must follow the order of `kTaskColumns`; moving a column there
// without changing this would put values in the wrong fields.
Result<BackgroundTask> read_row(Statement& st) {
  // Columns 10 to 12 and 15 to 17 are left out because they may be null. The id is checked
  // although it is the key, since SQLite allows null in a TEXT primary key.
  for (int col : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14})
    if (st.is_null(col)) return fail("A background task row is missing a required value.");
  BackgroundTask t;
  t.id = st.text(0);
  t.companion_id = st.text(1);
  t.parent_key = st.text(2);
  t.conversation_id = st.text(3);
  t.child_key = st.text(4);
  t.title = st.text(5);
  t.prompt = st.text(6);
  t.acknowledgment = st.text(7);
  t.agent = st.text(8);
  t.status = st.text(9);
  t.ack_run_id = st.opt_text(10);
  t.detail = st.opt_text(11);
  t.result = st.opt_text(12);
  t.created_at = st.int64(13);
  t.updated_at = st.int64(14);
  t.started_at = st.opt_int64(15);
  t.ended_at = st.opt_int64(16);
  t.routine_id = st.opt_text(17);
  return t;
}

}  // namespace

fs::path tasks_db_path() { return app_data_dir() / "tasks.db"; }

namespace {

DbOptions tasks_options() {
  DbOptions options = kWalFullSync;
  options.uri = true;
  return options;
}

Result<void> tasks_schema(Db& db) { return db.migrate(kSchema); }

}  // namespace

Result<Db> open_tasks_db() {
  // SQLite can create the database file but not its folder, so the folder comes first.
  if (auto made = create_private_dirs(app_data_dir()); !made)
    return fail(fmt::format("The data folder could not be created: {}", made.error().message));
  auto db = Db::open(tasks_db_path(), tasks_options());
  if (!db) return db;
  if (auto migrated = tasks_schema(*db); !migrated) return std::move(migrated).error();
  return db;
}

TasksStore::TasksStore() : db_(tasks_db_path, tasks_options(), tasks_schema) {}

// The arguments must stay in the order of the column list. `resumed` starts at its default 0 and
// `origin` as null. An id that is already stored makes the insert fail instead of replacing the
// row.
Result<void> insert_background_task(Db& db, const BackgroundTask& t) {
  return db.run(
      "INSERT INTO background_tasks(id,companion_id,parent_key,conversation_id,child_key,title,prompt,acknowledgment,"
      "agent,status,ack_run_id,detail,result,created_at,updated_at,started_at,ended_at,routine_id) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)",
      t.id, t.companion_id, t.parent_key, t.conversation_id, t.child_key, t.title, t.prompt, t.acknowledgment, t.agent,
      t.status, t.ack_run_id, t.detail, t.result, t.created_at, t.updated_at, t.started_at, t.ended_at, t.routine_id);
}

// `where` becomes part of the SQL, so anything that varies belongs in `params`. Values written
// into the text would also make a new cached statement for each one.
Result<std::vector<BackgroundTask>> query_task_rows(Db& db, std::string_view where,
                                                   const std::vector<std::string>& params) {
  // Each `where` is a fixed text of one caller, so the statement is kept with the connection.
  auto st = db.cached(fmt::format("SELECT {} FROM background_tasks {}", kTaskColumns, where));
  if (!st) return std::move(st).error();
  // SQLite numbers parameters from 1, so `params[0]` fills ?1.
  for (std::size_t i = 0; i < params.size(); ++i) (*st)->bind(static_cast<int>(i + 1), params[i]);
  std::vector<BackgroundTask> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto task = read_row(**st);
    // One unreadable row fails the whole query; it is not skipped, so a caller never gets a list
    // that is silently short.
    if (!task) return std::move(task).error();
    out.push_back(std::move(*task));
  }
  return out;
}

Result<BackgroundTask> load_background_task(TasksStore& tasks, std::string_view id) {
  auto rows = tasks.use([&](Db& db) { return query_task_rows(db, "WHERE id=?1", {std::string(id)}); });
  if (!rows) return std::move(rows).error();
  // A missing row is an error here. `background_task_exists` is the call that tells "gone" (false)
  // from "could not be read" (an error).
  if (rows->empty()) return fail("That background task no longer exists.");
  return std::move(rows->front());
}

Result<bool> background_task_exists(TasksStore& tasks, std::string_view id) {
  return tasks.use([&](Db& db) -> Result<bool> {
    auto st = db.cached("SELECT 1 FROM background_tasks WHERE id=?1");
    if (!st) return std::move(st).error();
    (*st)->bind(1, id);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    return *row;
  });
}

Result<std::vector<BackgroundTask>> list_unfinished_background_tasks(TasksStore& tasks) {
  return tasks.use([](Db& db) {
    // "paused" is absent, so a paused task is not returned as unfinished. `close_interrupted_task`
    // names the same four statuses, and the two lists need to agree.
    return query_task_rows(db, "WHERE status IN (?1,?2,?3,?4) ORDER BY created_at",
                           {"scheduled", "queued", "running", "cancelling"});
  });
}

void delete_companion_tasks(TasksStore& tasks, std::string_view companion_id) {
  auto removed = tasks.use(
      [&](Db& db) { return db.run("DELETE FROM background_tasks WHERE companion_id=?1", companion_id); });
  if (!removed) log_line("ui  background tasks of {} kept: {}", companion_id, removed.error().message);
}

Result<void> close_interrupted_task(TasksStore& tasks, std::string_view id, std::int64_t now_ms) {
  return tasks.use([&](Db& db) {
    // The status test keeps a paused or finished row as it is. Matching no row still counts as
    // success, so the result does not tell whether anything was closed.
    return db.run(
        "UPDATE background_tasks SET status=?2, detail='Quonvelli closed before this task finished.', ended_at=?3, "
        "updated_at=?3 WHERE id=?1 AND status IN (?4,?5,?6,?7)",
        id, "interrupted", now_ms, "scheduled", "queued", "running", "cancelling");
  });
}

Result<bool> task_never_resumed(TasksStore& tasks, std::string_view id) {
  return tasks.use([&](Db& db) -> Result<bool> {
    auto st = db.cached("SELECT resumed FROM background_tasks WHERE id=?1");
    if (!st) return std::move(st).error();
    (*st)->bind(1, id);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    // A missing row also answers false, so true means the task exists and has not been marked.
    return *row && (*st)->int64(0) == 0;
  });
}

Result<void> mark_task_resumed(TasksStore& tasks, std::string_view id) {
  return tasks.use([&](Db& db) { return db.run("UPDATE background_tasks SET resumed=1 WHERE id=?1", id); });
}

// Leaves the prompt and `resumed` alone, so a mark from `mark_task_resumed` survives the requeue.
// The status is not checked: the row becomes "queued" whatever it held, and that choice is the
// caller's.
Result<void> requeue_task(TasksStore& tasks, std::string_view id, std::string_view child_key, std::int64_t now_ms) {
  return tasks.use([&](Db& db) {
    return db.run(
        "UPDATE background_tasks SET child_key=?2, status=?3, detail=NULL, result=NULL, started_at=NULL, "
        "ended_at=NULL, updated_at=?4 WHERE id=?1",
        id, child_key, "queued", now_ms);
  });
}

Result<void> keep_task_origin(TasksStore& tasks, std::string_view id, const RunOrigin& origin) {
  return tasks.use([&](Db& db) {
    return db.run("UPDATE background_tasks SET origin=?2 WHERE id=?1", id, write_run_origin_text(origin));
  });
}

Result<std::optional<RunOrigin>> stored_task_origin(TasksStore& tasks, std::string_view id) {
  return tasks.use([&](Db& db) -> Result<std::optional<RunOrigin>> {
    auto st = db.cached("SELECT origin FROM background_tasks WHERE id=?1");
    if (!st) return std::move(st).error();
    (*st)->bind(1, id);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    // A missing row and a row without an origin give the same empty answer, not an error.
    if (!*row || (*st)->is_null(0)) return std::optional<RunOrigin>();
    return read_run_origin_text((*st)->text(0));
  });
}

Result<void> set_background_task_result(TasksStore& tasks, std::string_view id, std::string_view result) {
  // Touches neither the status nor `updated_at`.
  return tasks.use([&](Db& db) { return db.run("UPDATE background_tasks SET result=?2 WHERE id=?1", id, result); });
}

// `prompt` and `result` are left out, so the change event below does not carry them either. Absent
// optional values are meant to appear as null, keeping the set of keys the same for each task.
OrderedJson write_background_task_json(const BackgroundTask& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.id;
  j["companionId"] = t.companion_id;
  j["parentKey"] = t.parent_key;
  j["conversationId"] = t.conversation_id;
  j["childKey"] = t.child_key;
  j["title"] = t.title;
  j["acknowledgment"] = t.acknowledgment;
  j["agent"] = t.agent;
  j["status"] = t.status;
  j["ackRunId"] = json_or_null(t.ack_run_id);
  j["detail"] = json_or_null(t.detail);
  j["createdAt"] = t.created_at;
  j["updatedAt"] = t.updated_at;
  j["startedAt"] = json_or_null(t.started_at);
  j["endedAt"] = json_or_null(t.ended_at);
  j["routineId"] = json_or_null(t.routine_id);
  return j;
}

void emit_background_task_changed(ipc::EventSink& events, const BackgroundTask& task) {
  OrderedJson payload = OrderedJson::object();
  // The two ids are repeated beside `task`, so a listener can sort events by companion or
  // conversation without opening the task.
  payload["companionId"] = task.companion_id;
  payload["conversationId"] = task.conversation_id;
  payload["task"] = write_background_task_json(task);
  events.emit_all("background-task-changed", payload);
}

}  // namespace qv::background
