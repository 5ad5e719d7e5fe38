#pragma once
// The check-back record: a watch a companion set for itself, one row of `check_backs` in
// routines.db (the table is created with the routine schema). The list, create, load and
// cancel operations work on a connection the caller opened for itself.
//
// Thread safety: every function works on the connection it is given. Cancels and wakes are
// single UPDATE statements guarded by state='open', so writers on other connections meet
// harmlessly; creation counts and inserts inside one IMMEDIATE transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::checkbacks {

inline constexpr std::string_view kCheckBackColumns =
    "id,companion_id,conversation_id,about,done_when,wake,every_ms,next_at,until_at,max_checks,checks,last_report,"
    "last_at,state,created_at,ended_at,call_id";
inline constexpr std::int64_t kOpenPerCompanion = 5;
inline constexpr std::int64_t kOpenInStore = 20;

// "time" (first look at `next_at`) or "event" (`event` and its `detail`).
struct CheckBackWake {
  enum class Kind { time, event } kind = Kind::time;
  std::string event;
  OrderedJson detail;  // null for a time watch
  bool is_event() const { return kind == Kind::event; }
};

struct CheckBack {
  std::string id;
  std::string companion_id;
  std::string conversation_id;
  std::string about;
  std::string done_when;
  CheckBackWake wake;
  std::int64_t every_ms = 0;
  std::optional<std::int64_t> next_at;
  std::int64_t until_at = 0;
  std::int64_t max_checks = 0;
  std::int64_t checks = 0;
  std::string last_report;
  std::optional<std::int64_t> last_at;
  std::string state;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> ended_at;
  std::string call_id;
};

struct NewCheckBack {
  std::optional<std::int64_t> next_at;  // a time watch's first look; none for an event watch
  std::string about;
  std::string done_when;
  CheckBackWake wake;
  std::int64_t every_ms = 0;
  std::int64_t until_at = 0;
  std::int64_t max_checks = 0;
};

// "Could not read check-backs: {}" with the store's text.
Error check_backs_error(const Error& e);

OrderedJson wake_json(const CheckBackWake& wake);
// Anything but an object whose `kind` is "event" reads as a time watch.
CheckBackWake wake_from_text(std::string_view text);
// One row selected with `kCheckBackColumns`.
CheckBack check_back_from_row(const Statement& row);
// The 17 members in the record's order.
OrderedJson check_back_json(const CheckBack& c);

// "SELECT <columns> FROM check_backs <where>".
std::string select_check_backs(std::string_view where);
// Every row of a prepared select of whole records.
Result<std::vector<CheckBack>> read_check_backs(Statement& st);

Result<std::vector<CheckBack>> list_open_check_backs(Db& db, std::string_view companion_id);
Result<CheckBack> create_check_back(Db& db, std::string_view companion_id, std::string_view conversation_id,
                                    std::string_view call_id, const NewCheckBack& watch, std::int64_t now_ms);
Result<std::optional<CheckBack>> load_check_back(Db& db, std::string_view id);
Result<std::optional<CheckBack>> load_check_back_by_call(Db& db, std::string_view call_id, std::string_view companion_id);
// Whether an open watch of that companion was cancelled.
Result<bool> cancel_check_back(Db& db, std::string_view companion_id, std::string_view id, std::int64_t now_ms);

// The companion's open watches of that conversation (of all its conversations without one)
// cancelled; how many.
Result<std::int64_t> cancel_conversation_check_backs(Db& db, std::string_view companion_id,
                                                     std::optional<std::string_view> conversation_id,
                                                     std::int64_t now_ms);

// `check-backs-changed` {companionId} to every window; a failed emit is dropped.
void emit_check_backs_changed(ipc::EventSink& events, std::string_view companion_id);

}  // namespace qv::checkbacks
