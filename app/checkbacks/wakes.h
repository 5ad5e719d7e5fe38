#pragma once
// The wakes of event watches that come from outside the pass: a background task that ended
// wakes the `task_finished` watches of its companion, and a coding agent that stopped wakes
// the `agent_stopped` watches whose project it worked in. A wake sets the watch due now with
// the text that woke it, and asks for one more scheduler pass so the look need not wait for
// the next round.
//
// Thread safety: each call works on the connection it is given; a wake is a single UPDATE
// guarded by state='open' AND next_at IS NULL, so two wakers of one watch wake it once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/checkbacks/record.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/result.h"
#include "app/routines/ports.h"

namespace qv::checkbacks {

inline constexpr std::string_view kTaskFinishedEvent = "task_finished";
inline constexpr std::string_view kAgentStoppedEvent = "agent_stopped";

struct WakeServices {
  const LogSink* log = &app_log();
  routines::PassRequester* passes = nullptr;  // one scheduler pass soon; null: the next round looks
};

// The background task that ended, as the waker reads it.
struct EndedTask {
  std::string id;
  std::string companion_id;
  std::string title;
  std::string status;
  std::optional<std::string> routine_id;
};

// Wakes every waiting open watch of `event` that `matches` accepts with `woke`; the ids
// whose row changed, or "Could not read check-backs: {}" (watches woken before a failure
// stay woken).
Result<std::vector<std::string>> wake_waiting_watches(Db& db, std::string_view event,
                                                      const std::function<bool(const CheckBack&)>& matches,
                                                      std::string_view woke, std::int64_t now_ms);

// The task's companion's `task_finished` watches for any task or this one; a look of a
// check-back wakes nothing.
void wake_for_ended_task(const WakeServices& s, Db& db, const EndedTask& task, std::int64_t now_ms);

// "\" as "/", no trailing "/", lower case: how a project and an agent's folder are compared.
std::string normalise_agent_path(std::string_view path);

// The `agent_stopped` watches whose project (when they name one) lies in the relayed
// message's `cwd`. The hook relay calls it for a Stop event.
void wake_for_agent_stop(const WakeServices& s, Db& db, const OrderedJson& message, std::int64_t now_ms);

}  // namespace qv::checkbacks
