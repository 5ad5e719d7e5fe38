/*
 * Turns watches into rows and JSON and back, and runs the SQL that creates, lists, loads and
 * cancels them. Whole-record reads share one path: select_check_backs puts the fixed column list
 * into the statement, read_check_backs steps it, and check_back_from_row picks the values by
 * position. The wake is kept as JSON text in a single column, written by wake_json and parsed by
 * wake_from_text. Nothing is cached here, so a state change committed on another connection shows
 * up in a later read. Telling the windows is a separate call, left to the caller after a change.
 */
#include "app/checkbacks/record.h"

#include <fmt/format.h>

#include "app/core/random.h"
#include "app/ipc/events.h"

namespace qv::checkbacks {

Error check_backs_error(const Error& e) { return fail(fmt::format("Could not read check-backs: {}", e.message)); }

OrderedJson wake_json(const CheckBackWake& wake) {
  OrderedJson o = OrderedJson::object();
  if (!wake.is_event()) {
    o["kind"] = "time";
    return o;
  }
  o["kind"] = "event";
  o["event"] = wake.event;
  o["detail"] = wake.detail;
  return o;
}

// Starts from a default time watch and returns it at the first mismatch, so unreadable text never
// fails the whole row. An object of kind "event" without a string `event` is still an event watch,
// with an empty event name.
CheckBackWake wake_from_text(std::string_view text) {
  OrderedJson parsed = parse_ordered_json_or_discarded(text);
  CheckBackWake wake;
  if (!parsed.is_object()) return wake;
  auto kind = parsed.find("kind");
  if (kind == parsed.end() || !kind->is_string() || kind->get<std::string>() != "event") return wake;
  wake.kind = CheckBackWake::Kind::event;
  if (auto e = parsed.find("event"); e != parsed.end() && e->is_string()) wake.event = e->get<std::string>();
  if (auto d = parsed.find("detail"); d != parsed.end()) wake.detail = *d;
  return wake;
}

// Positions 0 to 16 follow kCheckBackColumns. A column added or moved there must move here too, or
// values land in the wrong fields. Only next_at, last_at and ended_at are read as nullable.
CheckBack check_back_from_row(const Statement& row) {
  CheckBack c;
  c.id = row.text(0);
  c.companion_id = row.text(1);
  c.conversation_id = row.text(2);
  c.about = row.text(3);
  c.done_when = row.text(4);
  c.wake = wake_from_text(row.text(5));
  c.every_ms = row.int64(6);
  c.next_at = row.opt_int64(7);
  c.until_at = row.int64(8);
  c.max_checks = row.int64(9);
  c.checks = row.int64(10);
  c.last_report = row.text(11);
  c.last_at = row.opt_int64(12);
  c.state = row.text(13);
  c.created_at = row.int64(14);
  c.ended_at = row.opt_int64(15);
  c.call_id = row.text(16);
  return c;
}

namespace {
// Keeps the key with a null value instead of leaving it out, so the record's JSON has the same
// members in each state.
OrderedJson optional_ms(const std::optional<std::int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
}  // namespace

OrderedJson check_back_json(const CheckBack& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["companionId"] = c.companion_id;
  o["conversationId"] = c.conversation_id;
  o["about"] = c.about;
  o["doneWhen"] = c.done_when;
  o["wake"] = wake_json(c.wake);
  o["everyMs"] = c.every_ms;
  o["nextAt"] = optional_ms(c.next_at);
  o["untilAt"] = c.until_at;
  o["maxChecks"] = c.max_checks;
  o["checks"] = c.checks;
  o["lastReport"] = c.last_report;
  o["lastAt"] = optional_ms(c.last_at);
  o["state"] = c.state;
  o["createdAt"] = c.created_at;
  o["endedAt"] = optional_ms(c.ended_at);
  o["callId"] = c.call_id;
  return o;
}

std::string select_check_backs(std::string_view where) {
  return fmt::format("SELECT {} FROM check_backs {}", kCheckBackColumns, where);
}

// A step has three outcomes: an error, a row, or the end of the rows. A failure midway drops the
// rows gathered so far and returns only the error.
Result<std::vector<CheckBack>> read_check_backs(Statement& st) {
  std::vector<CheckBack> out;
  for (;;) {
    auto row = st.step();
    if (!row) return check_backs_error(row.error());
    if (!*row) break;
    out.push_back(check_back_from_row(st));
  }
  return out;
}

Result<std::vector<CheckBack>> list_open_check_backs(Db& db, std::string_view companion_id) {
  // An event watch is created without next_at, so it sorts by its end time instead; a bare next_at
  // would put those NULLs first in SQLite. created_at settles ties.
  auto st = db.prepare(
      select_check_backs("WHERE companion_id=?1 AND state='open' ORDER BY COALESCE(next_at, until_at), created_at"));
  if (!st) return check_backs_error(st.error());
  st->bind(1, companion_id);
  return read_check_backs(*st);
}

namespace {

// Takes the Result of prepare itself, so both loaders can hand over a failed prepare and have it
// reported here. No matching row is a success holding an empty optional, which callers must tell
// apart from an error.
Result<std::optional<CheckBack>> first_of(Result<Statement> st) {
  if (!st) return check_backs_error(st.error());
  auto rows = read_check_backs(*st);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return std::optional<CheckBack>();
  return std::optional<CheckBack>(std::move(rows->front()));
}

// The id is bound only when given, so the SQL must contain ?1 in exactly that case.
Result<std::int64_t> count_of(Db& db, std::string_view sql, std::optional<std::string_view> companion_id) {
  auto st = db.prepare(sql);
  if (!st) return check_backs_error(st.error());
  if (companion_id) st->bind(1, *companion_id);
  auto row = st->step();
  if (!row) return check_backs_error(row.error());
  return *row ? st->int64(0) : 0;
}

}  // namespace

Result<std::optional<CheckBack>> load_check_back(Db& db, std::string_view id) {
  auto st = db.prepare(select_check_backs("WHERE id=?1"));
  if (st) st->bind(1, id);
  return first_of(std::move(st));
}

Result<std::optional<CheckBack>> load_check_back_by_call(Db& db, std::string_view call_id,
                                                         std::string_view companion_id) {
  auto st = db.prepare(select_check_backs("WHERE call_id=?1 AND companion_id=?2"));
  if (st) st->bind_all(call_id, companion_id);
  return first_of(std::move(st));
}

Result<CheckBack> create_check_back(Db& db, std::string_view companion_id, std::string_view conversation_id,
                                    std::string_view call_id, const NewCheckBack& w, std::int64_t now_ms) {
  std::string id;
  {
    // IMMEDIATE: a writer on another connection waits for us instead of failing us busy
    // halfway, and two turns cannot both pass the limit counts.
    auto tx = Transaction::begin(db);
    if (!tx) return check_backs_error(tx.error());
    // The companion's own limit is tested before the store's, so with 5 open watches it is told to
    // cancel one of its own, whatever the total is.
    auto own = count_of(db, "SELECT COUNT(*) FROM check_backs WHERE state='open' AND companion_id=?1", companion_id);
    if (!own) return std::move(own).error();
    if (*own >= kOpenPerCompanion)
      return fail(fmt::format(
          "This companion already has {} open check-backs. Cancel one first (`list` shows them).", kOpenPerCompanion));
    auto all = count_of(db, "SELECT COUNT(*) FROM check_backs WHERE state='open'", std::nullopt);
    if (!all) return std::move(all).error();
    if (*all >= kOpenInStore)
      return fail(fmt::format("There are already {} open check-backs. Cancel one first.", kOpenInStore));
    id = "cb-";
    // Twelve bytes at two hex digits each make an id of 27 characters with its prefix; the 02
    // keeps the leading zero of a byte such as 0x0a.
    for (unsigned char b : random_bytes(12)) id += fmt::format("{:02x}", b);
    auto inserted = db.run(
        "INSERT INTO check_backs(id,companion_id,conversation_id,about,done_when,wake,every_ms,next_at,until_at,"
        "max_checks,created_at,call_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
        id, companion_id, conversation_id, w.about, w.done_when, wake_json(w.wake).dump(), w.every_ms, w.next_at,
        w.until_at, w.max_checks, now_ms, call_id);
    if (!inserted) return check_backs_error(inserted.error());
    if (auto committed = tx->commit(); !committed) return check_backs_error(committed.error());
  }
  // The INSERT names 12 of the 17 columns and the table fills in the others, state and checks
  // among them. Reading the row back returns what was really stored, not a copy of the input.
  auto loaded = load_check_back(db, id);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return fail("The check-back was not saved.");
  return std::move(**loaded);
}

// The WHERE clause carries the ownership and state tests, so an unknown id, another companion's id
// and an ended watch all change nothing and give false.
Result<bool> cancel_check_back(Db& db, std::string_view companion_id, std::string_view id, std::int64_t now_ms) {
  auto r = db.run(
      "UPDATE check_backs SET state='cancelled', ended_at=?3, next_at=NULL WHERE id=?1 AND companion_id=?2 AND "
      "state='open'",
      id, companion_id, now_ms);
  if (!r) return check_backs_error(r.error());
  // The count belongs to the latest change on this connection, so no other write may come between
  // the UPDATE and this line.
  return db.changes() > 0;
}

Result<std::int64_t> cancel_conversation_check_backs(Db& db, std::string_view companion_id,
                                                     std::optional<std::string_view> conversation_id,
                                                     std::int64_t now_ms) {
  // The time is ?3 in the first statement and ?2 in the second, which has no conversation to bind;
  // the arguments must follow the numbering of their own text.
  auto r = conversation_id
               ? db.run("UPDATE check_backs SET state='cancelled', ended_at=?3, next_at=NULL WHERE companion_id=?1 AND "
                        "conversation_id=?2 AND state='open'",
                        companion_id, *conversation_id, now_ms)
               : db.run("UPDATE check_backs SET state='cancelled', ended_at=?2, next_at=NULL WHERE companion_id=?1 AND "
                        "state='open'",
                        companion_id, now_ms);
  if (!r) return check_backs_error(r.error());
  return static_cast<std::int64_t>(db.changes());
}

void emit_check_backs_changed(ipc::EventSink& events, std::string_view companion_id) {
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = companion_id;
  events.emit_all("check-backs-changed", payload);
}

}  // namespace qv::checkbacks
