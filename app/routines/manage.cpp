/*
 * Checks and applies changes to routines. Tool arguments can be validated first by the parse
 * functions, which touch no database, while create and update run the same field checks again on
 * the values they receive. Changes to an existing routine load it, adjust the copy, work out its
 * next run from the schedule and the services' clock, and then write it back. A routine needs a
 * schedule, a webhook or a poll, and the rule for an empty schedule therefore depends on the
 * trigger. Checks come before the first write, so a refused request leaves the stored routine as
 * it was.
 */
#include "app/routines/manage.h"

#include <fmt/format.h>

#include "app/core/clock.h"
#include "app/core/json_members.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/routines/schedule.h"

namespace qv::routines {
namespace {

// The clock comes from the services, so all times written by one operation can be controlled by
// whoever supplies them.
std::int64_t now_of(const RoutineServices& s) {
  return static_cast<std::int64_t>(s.time->unix_ms());
}

// Null means that the arguments are no object or lack the key. A key holding JSON null still gives
// a pointer, so callers test the value's type as well.
const OrderedJson* member(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// An absent request and one of kind none both count as no trigger, which makes a schedule
// compulsory.
bool wants_trigger(const std::optional<TriggerRequest>& t) { return t && t->kind != TriggerRequest::Kind::none; }

// Only a poll names something outside the routine that has to exist; the other kinds pass without
// asking the host.
Result<void> check_poll(const RoutineServices& s, std::string_view companion_id, const TriggerRequest& t) {
  if (t.kind != TriggerRequest::Kind::poll) return ok();
  if (s.host) return s.host->check_poll_operation(companion_id, t);
  // No connected app can be read by this program, so no operation of it can be found.
  return fail(fmt::format("{} has no operation named {}.", t.connector, t.operation));
}

}  // namespace

// The length is taken after trimming, so surrounding blanks neither count towards the limit nor
// make an empty name valid. The trimmed text is returned, and callers store that instead of their
// input.
Result<std::string> check_routine_name(std::string_view text) {
  std::string t = trim(text);
  const std::size_t n = utf8_length(t);
  if (n < 1 || n > kRoutineNameMax)
    return fail(fmt::format("Give the routine a name of at most {} characters.", kRoutineNameMax));
  return t;
}

Result<std::string> check_routine_prompt(std::string_view text) {
  std::string t = trim(text);
  const std::size_t n = utf8_length(t);
  if (n < 1 || n > kRoutinePromptMax)
    return fail(fmt::format("Give the routine an instruction of at most {} characters.", kRoutinePromptMax));
  return t;
}

// An empty schedule passes only when the caller says that something else starts the routine.
// Otherwise the text must also parse as cron. The parse result is used only as a check; the
// trimmed text is what gets stored.
Result<std::string> check_routine_schedule(std::string_view text, bool may_be_empty) {
  std::string t = trim(text);
  if (may_be_empty && t.empty()) return std::string();
  const std::size_t n = utf8_length(t);
  if (n < 1 || n > kRoutineScheduleMax) return fail("Give the routine a cron schedule.");
  if (auto parsed = parse_cron_schedule(t); !parsed) return std::move(parsed).error();
  return t;
}

// An empty optional means that the routine runs by schedule alone, while an error means that the
// request was malformed. A value that is no object, or whose kind is no string, falls in the first
// group.
Result<std::optional<TriggerRequest>> parse_routine_trigger(const OrderedJson* value) {
  using Out = std::optional<TriggerRequest>;
  if (value == nullptr || !value->is_object()) return Out();
  auto kind_it = value->find("kind");
  if (kind_it == value->end() || !kind_it->is_string() || kind_it->get_ref<const std::string&>().empty()) return Out();
  const std::string& kind = kind_it->get_ref<const std::string&>();
  if (kind == "schedule") return Out();
  TriggerRequest t;
  if (kind == "webhook") {
    t.kind = TriggerRequest::Kind::webhook;
    return Out(std::move(t));
  }
  // A misspelt kind is refused here instead of being taken for a plain schedule, which would leave
  // the user with a routine that never reacts to its event.
  if (kind != "poll") return fail(fmt::format("Unknown trigger kind {}. Use schedule, webhook or poll.", kind));
  t.kind = TriggerRequest::Kind::poll;
  t.connector = trim(string_member_or_empty(*value, "connector"));
  t.operation = trim(string_member_or_empty(*value, "operation"));
  if (t.connector.empty() || t.operation.empty())
    return fail("A poll needs the connector id and the read operation's name.");
  std::optional<std::int64_t> minutes;
  // Both spellings are accepted, and the first one that holds an integer wins. A value of another
  // type, such as the text "5", is passed over.
  for (const char* key : {"everyMinutes", "every_minutes"}) {
    const OrderedJson* m = member(*value, key);
    if (m != nullptr && m->is_number_integer()) {
      // Large unsigned numbers become 0 before the conversion to a signed type, so they cannot
      // fall outside its range. For example, 90 turns into 0, which the list of permitted values
      // below then refuses.
      minutes = m->is_number_unsigned() && m->get<std::uint64_t>() > 60 ? 0 : m->get<std::int64_t>();
      break;
    }
  }
  // With no usable number the poll runs every 15 minutes, the same fallback that poll_cadence_ms
  // applies to the stored configuration.
  t.every_minutes = minutes.value_or(15);
  if (t.every_minutes != 1 && t.every_minutes != 5 && t.every_minutes != 15 && t.every_minutes != 60)
    return fail("everyMinutes must be 1, 5, 15 or 60.");
  const OrderedJson* input = member(*value, "input");
  // Anything but an object is replaced by an empty object, so the later stages can rely on the
  // input's type.
  t.input = input != nullptr && input->is_object() ? *input : OrderedJson::object();
  // Measured in bytes of the compact JSON text: 4,096 bytes pass and 4,097 do not.
  if (t.input.dump().size() > 4096) return fail("Keep the poll input under 4 KB.");
  return Out(std::move(t));
}

Result<void> parse_routine_create_args(const OrderedJson& arguments) {
  // The trigger is read first because it decides whether the schedule may be empty. The parsed
  // values are dropped; this function only says whether the arguments are acceptable.
  auto trigger = parse_routine_trigger(member(arguments, "trigger"));
  if (!trigger) return std::move(trigger).error();
  if (auto r = check_routine_name(string_member_or_empty(arguments, "name")); !r) return std::move(r).error();
  if (auto r = check_routine_prompt(string_member_or_empty(arguments, "prompt")); !r) return std::move(r).error();
  if (auto r = check_routine_schedule(string_member_or_empty(arguments, "schedule"), wants_trigger(*trigger)); !r)
    return std::move(r).error();
  return ok();
}

// Members that are absent or not strings are left unchecked, as a field that is not given is not
// changed.
Result<void> parse_routine_update_args(const OrderedJson& arguments) {
  const OrderedJson* name = member(arguments, "name");
  if (name != nullptr && name->is_string())
    if (auto r = check_routine_name(name->get_ref<const std::string&>()); !r) return std::move(r).error();
  const OrderedJson* prompt = member(arguments, "prompt");
  if (prompt != nullptr && prompt->is_string())
    if (auto r = check_routine_prompt(prompt->get_ref<const std::string&>()); !r) return std::move(r).error();
  const OrderedJson* trigger_value = member(arguments, "trigger");
  auto trigger = parse_routine_trigger(trigger_value);
  if (!trigger) return std::move(trigger).error();
  const OrderedJson* schedule = member(arguments, "schedule");
  if (schedule != nullptr && schedule->is_string()) {
    // Without a trigger argument the stored trigger is unknown here, so an empty schedule is let
    // through and update_routine decides once it has loaded the routine. With a trigger argument
    // of kind schedule, an empty schedule is refused at once.
    const bool may_be_empty = trigger_value == nullptr || wants_trigger(*trigger);
    if (auto r = check_routine_schedule(schedule->get_ref<const std::string&>(), may_be_empty); !r)
      return std::move(r).error();
  }
  return ok();
}

Result<Routine> find_routine(const RoutinesStore& store, std::string_view companion_id, const OrderedJson& arguments) {
  const std::string id = trim(string_member_or_empty(arguments, "id"));
  // An id takes precedence, and any name given beside it is ignored. The owner is compared because
  // an id alone could point to another companion's routine.
  if (!id.empty()) {
    auto found = load_routine(store, id);
    if (!found) return found;
    if (found->companion_id != companion_id) return fail("That routine belongs to another companion.");
    return found;
  }
  const std::string name = trim(string_member_or_empty(arguments, "name"));
  if (name.empty()) return fail("Give the routine id or name.");
  auto db = store.open();
  if (!db) return std::move(db).error();
  // Two rows are enough to tell a unique name from an ambiguous one, because names need not be
  // unique within a companion.
  auto st = db->prepare(fmt::format(
      "SELECT {} FROM companion_routines WHERE companion_id=?1 AND name=?2 ORDER BY created_at LIMIT 2", kRoutineColumns));
  if (!st) return std::move(st).error();
  st->bind_all(companion_id, name);
  std::vector<Routine> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    rows.push_back(routine_from_row(*st));
  }
  // Ends the read before the same connection is used to load the trigger.
  st->reset();
  if (rows.empty()) return fail(fmt::format("No routine named \"{}\" exists for this companion.", name));
  if (rows.size() > 1) return fail(fmt::format("More than one routine is named \"{}\". Use the routine id.", name));
  // The query above reads only companion_routines, so the trigger is loaded separately, and only
  // once the match is known to be unique.
  rows[0].trigger = load_routine_trigger(store, *db, rows[0].id);
  return std::move(rows[0]);
}

Result<Routine> create_routine(const RoutineServices& s, std::string_view companion_id, std::string_view name,
                               std::string_view prompt, std::string_view schedule, bool enabled,
                               const std::optional<TriggerRequest>& trigger) {
  // Without a host there is nothing to ask, and the companion id is accepted as given.
  if (s.host)
    if (auto r = s.host->check_companion(companion_id); !r) return std::move(r).error();
  auto checked_name = check_routine_name(name);
  if (!checked_name) return std::move(checked_name).error();
  auto checked_prompt = check_routine_prompt(prompt);
  if (!checked_prompt) return std::move(checked_prompt).error();
  auto checked_schedule = check_routine_schedule(schedule, wants_trigger(trigger));
  if (!checked_schedule) return std::move(checked_schedule).error();
  if (trigger)
    if (auto r = check_poll(s, companion_id, *trigger); !r) return std::move(r).error();
  const std::int64_t now = now_of(s);
  // Stays empty for a paused routine and for one without a schedule, so neither has a planned
  // time.
  std::optional<std::int64_t> next;
  if (enabled && !checked_schedule->empty()) {
    auto n = next_run_after(*checked_schedule, now);
    if (!n) return std::move(n).error();
    next = *n;
  }
  Routine r;
  r.id = "routine-" + random_hex(16);
  r.companion_id = std::string(companion_id);
  r.name = std::move(*checked_name);
  r.prompt = std::move(*checked_prompt);
  r.schedule = std::move(*checked_schedule);
  r.enabled = enabled;
  r.created_at = now;
  r.updated_at = now;
  r.next_run_at = next;
  auto db = s.store->open();
  if (!db) return std::move(db).error();
  if (auto inserted = db->run(
          "INSERT INTO companion_routines(id,companion_id,name,prompt,schedule,enabled,created_at,updated_at,"
          "last_run_at,next_run_at,last_status,last_detail) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
          r.id, r.companion_id, r.name, r.prompt, r.schedule, r.enabled, now, now, std::nullopt, r.next_run_at,
          std::nullopt, std::nullopt);
      !inserted)
    return std::move(inserted).error();
  // An absent trigger is passed on as a default request, so this step runs for every new routine.
  if (auto stored = store_routine_trigger(*db, r.id, trigger.value_or(TriggerRequest{})); !stored) {
    // A routine whose trigger could not be kept is not left behind.
    log_write_failure(db->run("DELETE FROM companion_routines WHERE id=?1", r.id),
                      fmt::format("the removal of routine {} without its trigger", r.id));
    return std::move(stored).error();
  }
  // Read back from the database so that the returned routine shows the trigger as stored, not as
  // requested.
  r.trigger = load_routine_trigger(*s.store, *db, r.id);
  return r;
}

Result<Routine> update_routine(const RoutineServices& s, std::string_view id, std::string_view companion_id,
                               const RoutineUpdate& change) {
  auto loaded = load_routine(*s.store, id);
  if (!loaded) return loaded;
  Routine r = std::move(*loaded);
  // Tells whether the routine will have a trigger after this update: the stored one counts unless
  // the change carries its own, and a change of kind none removes it. The schedule checks below
  // depend on this value.
  bool will_have_trigger = r.trigger.has_value();
  if (change.trigger) {
    will_have_trigger = wants_trigger(change.trigger);
    if (auto checked = check_poll(s, companion_id, *change.trigger); !checked) return std::move(checked).error();
  }
  if (r.companion_id != companion_id) return fail("That routine belongs to another companion.");
  if (change.name) {
    auto n = check_routine_name(*change.name);
    if (!n) return std::move(n).error();
    r.name = std::move(*n);
  }
  if (change.prompt) {
    auto p = check_routine_prompt(*change.prompt);
    if (!p) return std::move(p).error();
    r.prompt = std::move(*p);
  }
  if (change.schedule) {
    auto sc = check_routine_schedule(*change.schedule, will_have_trigger);
    if (!sc) return std::move(sc).error();
    r.schedule = std::move(*sc);
  }
  // Also catches an update that leaves the schedule alone. If a webhook routine with an empty
  // schedule gets a trigger change of kind none, nothing would start it any more, and the update
  // is refused.
  if (r.schedule.empty() && !will_have_trigger) return fail("A routine without a webhook or poll needs a schedule.");
  // Taken before the change is applied, because resuming needs a new run time even when the
  // schedule stays the same.
  const bool was_paused = !r.enabled;
  if (change.enabled) r.enabled = *change.enabled;
  const std::int64_t now = now_of(s);
  r.updated_at = now;
  // A paused routine has no next run. An enabled one gets a new time only if its schedule was
  // given, it was paused, or it had none, so merely renaming a routine does not move a run that is
  // already planned.
  if (!r.enabled) {
    r.next_run_at.reset();
  } else if (change.schedule || was_paused || !r.next_run_at) {
    r.next_run_at.reset();
    if (!r.schedule.empty()) {
      auto n = next_run_after(r.schedule, now);
      if (!n) return std::move(n).error();
      r.next_run_at = *n;
    }
  }
  auto db = s.store->open();
  if (!db) return std::move(db).error();
  // Written before the routine's row, so a trigger that cannot be stored ends the update with that
  // row unchanged.
  if (change.trigger)
    if (auto stored = store_routine_trigger(*db, r.id, *change.trigger); !stored) return std::move(stored).error();
  if (auto updated =
          db->run("UPDATE companion_routines SET name=?2,prompt=?3,schedule=?4,enabled=?5,updated_at=?6,next_run_at=?7 "
                  "WHERE id=?1",
                  r.id, r.name, r.prompt, r.schedule, r.enabled, now, r.next_run_at);
      !updated)
    return std::move(updated).error();
  r.trigger = load_routine_trigger(*s.store, *db, r.id);
  return r;
}

// On resuming, the next run is counted from the present, so runs missed during the pause are not
// made up. With the schedule "0 * * * *", a routine paused at 09:10 and resumed at 13:20 next runs
// at 14:00.
Result<Routine> set_routine_enabled(const RoutineServices& s, std::string_view id, bool enabled) {
  auto loaded = load_routine(*s.store, id);
  if (!loaded) return loaded;
  Routine r = std::move(*loaded);
  const std::int64_t now = now_of(s);
  r.next_run_at.reset();
  if (enabled) {
    if (!r.schedule.empty()) {
      auto n = next_run_after(r.schedule, now);
      if (!n) return std::move(n).error();
      r.next_run_at = *n;
    }
    // Removes the "paused" mark that the other branch sets; the status stays empty until something
    // records a new one.
    r.last_status.reset();
  } else {
    r.last_status = "paused";
  }
  r.enabled = enabled;
  r.updated_at = now;
  auto db = s.store->open();
  if (!db) return std::move(db).error();
  if (auto updated = db->run(
          "UPDATE companion_routines SET enabled=?2,updated_at=?3,next_run_at=?4,last_status=?5,last_detail=?6 WHERE id=?1",
          r.id, r.enabled, now, r.next_run_at, r.last_status, r.last_detail);
      !updated)
    return std::move(updated).error();
  return r;
}

Result<Routine> delete_routine(const RoutinesStore& store, std::string_view id) {
  // Loaded before the deletion so that the caller still gets the routine's data afterwards, such
  // as the companion id needed for an event.
  auto loaded = load_routine(store, id);
  if (!loaded) return loaded;
  auto db = store.open();
  if (!db) return std::move(db).error();
  if (auto removed = db->run("DELETE FROM companion_routines WHERE id=?1", loaded->id); !removed)
    return std::move(removed).error();
  // Reached only when the routine's own row is gone, so a failed deletion leaves these rows in
  // place too.
  delete_routine_rows(*db, loaded->id);
  return loaded;
}

Result<Routine> run_routine_now(const RoutineServices& services, std::string_view id) {
  if (services.host) return services.host->run_now(id);
  // The lookup comes first so that a routine that cannot be loaded gives its own error, not the
  // general refusal below.
  auto loaded = load_routine(*services.store, id);
  if (!loaded) return loaded;
  return fail("Routine runs cannot start in this version of Quonvelli. No action was taken.");
}

}  // namespace qv::routines
