/*
 * Turns an event from outside into watches that are due now. Each entry point builds the text that
 * says what happened and a test for the watches it concerns, passes both to
 * `wake_waiting_watches`, and hands the result to `after_wake`, which logs it and asks for a
 * scheduler pass. A failure ends in the log, so the caller that reported the event never sees it.
 */
#include "app/checkbacks/wakes.h"

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::checkbacks {
namespace {

void say(const WakeServices& s, const std::string& line) {
  s.log->line(line);
}

// Absent, not text and blank all come back as an empty string, which the callers read as "no
// restriction".
std::string detail_member(const CheckBack& w, std::string_view key) {
  if (!w.wake.detail.is_object()) return {};
  auto it = w.wake.detail.find(key);
  if (it == w.wake.detail.end() || !it->is_string()) return {};
  return trim(it->get<std::string>());
}

// Logs what woke and asks for the pass that looks at it.
void after_wake(const WakeServices& s, std::string_view event, const Result<std::vector<std::string>>& woken) {
  if (!woken) {
    say(s, fmt::format("ui  check-back {}: {}", event, woken.error().message));
    return;
  }
  // No pass is asked for when nothing woke, since no row became due.
  if (woken->empty()) return;
  say(s, fmt::format("ui  check-back {} woke {}", event, fmt::join(*woken, ", ")));
  if (s.passes != nullptr) s.passes->request();
}

}  // namespace

Result<std::vector<std::string>> wake_waiting_watches(Db& db, std::string_view event,
                                                      const std::function<bool(const CheckBack&)>& matches,
                                                      std::string_view woke, std::int64_t now_ms) {
  // An open watch with no `next_at` is one still waiting for its event. One whose `until_at`
  // equals `now_ms` is already over and is left out.
  auto st = db.prepare(select_check_backs("WHERE state='open' AND next_at IS NULL AND until_at>?1"));
  if (!st) return check_backs_error(st.error());
  st->bind(1, now_ms);
  ASSIGN_OR_RETURN(auto waiting, read_check_backs(*st));
  std::vector<std::string> woken;
  for (const CheckBack& w : waiting) {
    if (!w.wake.is_event() || w.wake.event != event || !matches(w)) continue;
    // The state is tested again here because another connection may have woken or closed the watch
    // since the SELECT. Then no row changes and its id is not reported.
    auto ran =
        db.run("UPDATE check_backs SET next_at=?2, woke=?3 WHERE id=?1 AND state='open' AND next_at IS NULL", w.id,
               now_ms, std::string(woke));
    if (!ran) return check_backs_error(ran.error());
    if (db.changes() > 0) woken.push_back(w.id);
  }
  return woken;
}

void wake_for_ended_task(const WakeServices& s, Db& db, const EndedTask& task, std::int64_t now_ms) {
  // Without this stop, the end of a look would wake a watch on any task, whose own look would end
  // and wake it again, without end.
  if (task.routine_id && task.routine_id->starts_with("check:")) return;
  const std::string woke =
      cut_chars(fmt::format("The background task \"{}\" ended: {}.", task.title, task.status), 1'500);
  auto woken = wake_waiting_watches(
      db, kTaskFinishedEvent,
      [&](const CheckBack& w) {
        if (w.companion_id != task.companion_id) return false;
        const std::string only = detail_member(w, "task");
        return only.empty() || only == task.id;
      },
      woke, now_ms);
  after_wake(s, kTaskFinishedEvent, woken);
}

std::string normalise_agent_path(std::string_view path) {
  std::string out(path);
  // Backslashes are turned first so that the loop below also strips a trailing one: "C:\Work\App\"
  // becomes "c:/work/app".
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return to_lower(out);
}

void wake_for_agent_stop(const WakeServices& s, Db& db, const OrderedJson& message, std::int64_t now_ms) {
  std::string cwd;
  if (message.is_object())
    if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
  const std::string woke =
      cut_chars(cwd.empty() ? std::string("A coding agent stopped.") : fmt::format("A coding agent stopped in {}.", cwd),
                1'500);
  // With no `cwd` the folder is empty and no named project is found in it, so only watches without
  // a project wake.
  const std::string folder = normalise_agent_path(cwd);
  auto woken = wake_waiting_watches(
      db, kAgentStoppedEvent,
      [&](const CheckBack& w) {
        const std::string project = detail_member(w, "project");
        return project.empty() || folder.find(normalise_agent_path(project)) != std::string::npos;
      },
      woke, now_ms);
  after_wake(s, kAgentStoppedEvent, woken);
}

}  // namespace qv::checkbacks
