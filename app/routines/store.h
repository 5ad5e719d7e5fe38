#pragma once
// `routines.db`: the companions' routines, their triggers, the trigger events waiting to
// start a run, the run history and the check-backs. Every caller opens its own connection
// through the program's `RoutinesStore`; nothing is pooled.
//
// Thread safety: any thread may open the store; connections are never shared. The schema is
// applied once per file and `RoutinesStore`, under the store's lock; WAL and the 5-second
// busy timeout let writers meet.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::routines {

// The read-only view of a routine's trigger row.
struct RoutineTrigger {
  std::string kind;
  std::optional<std::string> url;  // webhook only
  std::optional<std::string> connector;
  std::optional<std::string> operation;
  std::optional<std::int64_t> every_minutes;
};

struct Routine {
  std::string id;
  std::string companion_id;
  std::string name;
  std::string prompt;
  std::string schedule;
  bool enabled = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_detail;
  std::optional<RoutineTrigger> trigger;
};

// A trigger to store: none (schedule only), a webhook, or a poll of a connector's read
// operation.
struct TriggerRequest {
  enum class Kind { none, webhook, poll } kind = Kind::none;
  std::string connector;
  std::string operation;
  OrderedJson input = OrderedJson::object();
  std::int64_t every_minutes = 15;
};

inline constexpr std::uint16_t kWebhookDefaultPort = 47821;
inline constexpr std::string_view kRoutineColumns =
    "id,companion_id,name,prompt,schedule,enabled,created_at,updated_at,last_run_at,next_run_at,last_status,last_detail";


// The owner of `routines.db` and the files it has set up. The program makes one at start
// and hands it to the routine and check-back commands, tools, runs and the scheduler; a
// test or a second program makes its own, which sets its files up again.
class RoutinesStore {
 public:
  RoutinesStore();

  // A connection to `routines.db` in the data folder (created first), WAL with full sync,
  // lent from the store's pool for as long as the caller holds it; the schema is applied
  // once per file for this store, and a failed schema is tried again by the next open.
  Result<LentDb> open() const { return file_.lend(); }
  // Whether `routines.db` is in the data folder now; without it nothing was ever stored.
  bool exists() const;
  // How many connections the store has opened in all (for tests).
  std::uint64_t opened_connections() const { return file_.opened_connections(); }

  // The port of the webhook listener that serves this store's triggers, 0 until it is bound;
  // trigger addresses carry `kWebhookDefaultPort` while it is 0. The listener sets it.
  std::uint16_t webhook_port() const { return webhook_port_.load(); }
  void set_webhook_port(std::uint16_t port) const { webhook_port_.store(port); }

 private:
  StoreFile file_;
  mutable std::atomic<std::uint16_t> webhook_port_{0};
};
// Creates every table and index and adds the check-back columns older files lack.
Result<void> apply_routines_schema(Db& db);

// The routine with its trigger; "That routine no longer exists." when there is none.
Result<Routine> load_routine(const RoutinesStore& store, std::string_view id);
// The companion's routines with their triggers, oldest first.
Result<std::vector<Routine>> list_routines(const RoutinesStore& store, std::string_view companion_id);
// Maps one row read with `kRoutineColumns`, without its trigger.
Routine routine_from_row(const Statement& row);
Result<void> set_next_run_at(const RoutinesStore& store, std::string_view id, std::int64_t next_run_at);

// The trigger row of a routine in `db` (opened from `store`), or none (also when it cannot be
// read); a webhook's address carries the port of the store's listener.
std::optional<RoutineTrigger> load_routine_trigger(const RoutinesStore& store, Db& db, std::string_view routine_id);
Result<void> store_routine_trigger(Db& db, std::string_view routine_id, const TriggerRequest& trigger);
// Removes the routine's trigger, events and history; failures are ignored.
void delete_routine_rows(Db& db, std::string_view routine_id);

OrderedJson write_routine_trigger_json(const std::optional<RoutineTrigger>& trigger);
OrderedJson write_routine_json(const Routine& routine);
// The same form for a model: the webhook address, which carries the routine's secret token,
// is written as null.
OrderedJson write_routine_json_for_model(const Routine& routine);
// `routine-changed` with {"companionId"} to every window.
void emit_routine_changed(ipc::EventSink& events, std::string_view companion_id);

}  // namespace qv::routines
