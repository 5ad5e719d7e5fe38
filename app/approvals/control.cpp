/*
 * Limits how many runs companions start by themselves and reads or changes the Control section's
 * settings. Autonomy keeps a count, its starting time and the latest held runs under one mutex;
 * claim adds to them, reset clears them and status reports them. The limit itself lives in the
 * settings and is passed in by the caller. apply_control_modes validates and stores changes in a
 * single settings update, then announces them.
 */
#include "app/approvals/control.h"

#include <fmt/format.h>

#include "app/core/quiet_hours.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::approvals {

// since_ reads the member clock_, not the moved-from parameter. This works because clock_ is
// declared first and members are initialised in declaration order.
Autonomy::Autonomy(Clock clock) : clock_(std::move(clock)), since_(clock_.now_ms()) {}

Result<void> Autonomy::claim(std::string_view kind, std::string_view label, std::uint32_t limit,
                             ipc::EventSink* events) {
  bool held = false;
  {
    qv::MutexLock lock(mu_);
    // A limit of 0 never holds a run. With a limit of 3, three claims pass and the fourth is held,
    // leaving the count at 3.
    if (limit != 0 && count_ >= limit) {
      // Held runs are kept as a record for display; beyond 20 the oldest are dropped.
      held_.push_back(HeldRun{std::string(kind), cut_chars(label, 120), clock_.now_ms()});
      while (held_.size() > 20) held_.pop_front();
      held = true;
    } else {
      ++count_;
    }
  }
  // Sent for counted and held runs alike, after the lock is released, so a listener may call
  // status() without blocking on mu_.
  if (events != nullptr) events->emit_all("autonomy-changed", OrderedJson(nullptr));
  if (held)
    return fail(fmt::format("Companions already started {} runs on their own since you last did something. Open "
                            "Settings → Control and choose Continue to let them go on.",
                            limit));
  return ok();
}

void Autonomy::reset(ipc::EventSink* events) {
  bool changed = false;
  {
    qv::MutexLock lock(mu_);
    // Must be worked out before the clearing below. The start time moves on even when nothing
    // changed, in which case no event is sent.
    changed = count_ != 0 || !held_.empty();
    count_ = 0;
    held_.clear();
    since_ = clock_.now_ms();
  }
  if (changed && events != nullptr) events->emit_all("autonomy-changed", OrderedJson(nullptr));
}

OrderedJson Autonomy::status(std::uint32_t limit) const {
  // One lock covers all the fields, so the count and the held list belong to the same moment.
  qv::MutexLock lock(mu_);
  OrderedJson o = OrderedJson::object();
  o["count"] = count_;
  o["limit"] = limit;
  o["since"] = since_;
  OrderedJson held = OrderedJson::array();
  for (const auto& run : held_) held.push_back(OrderedJson{{"kind", run.kind}, {"label", run.label}, {"at", run.at}});
  o["held"] = std::move(held);
  return o;
}

Result<void> parse_quiet_hours(std::string_view text) {
  // The qv:: prefix picks the core parser; without it the function would call itself. The parsed
  // window is dropped, as only its validity matters here.
  if (auto read = qv::parse_quiet_hours(text); !read) return std::move(read).error();
  return ok();
}

OrderedJson control_modes_json(settings::Shared& shared, ControlState& control) {
  const settings::Settings s = shared.settings();
  OrderedJson o = OrderedJson::object();
  o["memoryLearning"] = s.memory_learning;
  o["skillLearning"] = s.skill_learning_mode;
  o["routineQuiet"] = s.routine_quiet;
  o["updateCheck"] = s.update_check;
  o["checkBacks"] = s.check_backs;
  o["autonomy"] = control.autonomy.status(s.autonomy_limit);
  o["roomRouterCli"] = s.room_router_cli;
  // Without surroundings this reads false, and "update" below reads null.
  o["roomRouterCliAvailable"] = control.surroundings != nullptr && control.surroundings->cli_installed();
  o["roomReflection"] = s.room_reflection;
  o["update"] = control.surroundings != nullptr ? control.surroundings->newest_update() : OrderedJson(nullptr);
  return o;
}

Result<void> apply_control_modes(settings::Shared& shared, ControlState& control, ipc::EventSink& events,
                                 const ControlChanges& c) {
  bool start_check = false;
  // Keeps the sentence of a failed check, so that the end of the function can tell a refused value
  // from a failed save.
  std::optional<Error> refused;
  auto refuse = [&](std::string_view message) -> Result<void> {
    refused = Error(std::string(message));
    return fail(std::string(message));
  };
  auto stored = shared.update([&](settings::Settings& s) -> Result<void> {
    // The checks come before the first assignment, so a refusal leaves the settings as they were.
    if (c.memory_learning && *c.memory_learning != "off" && *c.memory_learning != "approve" &&
        *c.memory_learning != "auto")
      return refuse("Memory learning is auto, approve or off.");
    if (c.skill_learning && *c.skill_learning != "approve" && *c.skill_learning != "auto")
      return refuse("Skill learning is auto or approve.");
    if (c.routine_quiet)
      if (auto parsed = parse_quiet_hours(*c.routine_quiet); !parsed) return refuse(parsed.error().message);
    if (c.autonomy_limit && *c.autonomy_limit > 10000)
      return refuse("Choose a limit of at most 10000 runs, or 0 for none.");
    if (c.memory_learning) s.memory_learning = *c.memory_learning;
    if (c.skill_learning) s.skill_learning_mode = *c.skill_learning;
    if (c.routine_quiet) s.routine_quiet = trim(*c.routine_quiet);
    if (c.update_check) {
      // Compares with the old value, so it must precede the assignment: off to on starts a check,
      // on to on does not.
      start_check = *c.update_check && !s.update_check;
      s.update_check = *c.update_check;
    }
    if (c.check_backs) s.check_backs = *c.check_backs;
    if (c.room_router_cli) s.room_router_cli = *c.room_router_cli;
    if (c.room_reflection) s.room_reflection = *c.room_reflection;
    if (c.autonomy_limit) s.autonomy_limit = *c.autonomy_limit;
    if (c.autonomy_continue && *c.autonomy_continue) control.autonomy.reset(&events);
    return ok();
  });
  if (!stored) return refused ? std::move(*refused) : fail("Could not save settings.");
  // Waits until the settings are stored; a failed save starts no check and sends no
  // control-modes-changed.
  if (start_check && control.surroundings != nullptr) control.surroundings->start_update_check(events);
  events.emit_all("control-modes-changed", OrderedJson(nullptr));
  return ok();
}

}  // namespace qv::approvals
