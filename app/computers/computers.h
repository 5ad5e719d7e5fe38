#pragma once
// A companion's own computer in the running program: who may use it and when, the one
// action path to it, waking it before a turn's action, the explicit wake and sleep, the idle
// sleep, and its status. The program keeps one `Computers` for its whole run.
//
// Everything that touches one companion's computer (the turn's tools, the workspace's
// commands, the lifecycle, the idle sleep) holds that companion's asynchronous computer lock;
// different companions run in parallel. The process-wide maps (locks, the person's control
// holds, last-use times) each sit behind their own short lock, never held across an await and
// never two at once.
//
// A cloud computer (Daytona, InstaBox) is woken inside the request itself, under a wake lock
// of its own, and paused when it sleeps.
//
// Thread safety: any thread or task may call any member.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/async_mutex.h"
#include "app/async/task.h"
#include "app/computers/cloud.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/computers/runtimes.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::bots {
class DeviceUses;
}

namespace qv::computers {

using SteadyClock = std::chrono::steady_clock;

inline constexpr auto kHoldLength = std::chrono::seconds(15);
inline constexpr auto kIdleTick = std::chrono::seconds(15);
inline constexpr auto kIdleLimit = std::chrono::seconds(120);
inline constexpr auto kIdleLimitInTurn = std::chrono::seconds(1200);
inline constexpr auto kReadiness = std::chrono::seconds(60);

inline constexpr std::string_view kCreateFirst = "Create this bot's computer in the workspace first.";
inline constexpr std::string_view kNotReady =
    "The computer started but its desktop did not become ready within 60 seconds. Check the container runtime and "
    "refresh the Computer pane.";

struct ComputerServices {
  // Engine commands run on its blocking pool and the idle watchers on it; null: the commands
  // run in place and no watcher runs.
  AsyncRuntime* runtime = nullptr;
  // False: no idle watcher starts even with a runtime (a test that moves the clock alone).
  bool idle_watchers = true;
  std::shared_ptr<const CompanionCheck> companions;  // null: every companion exists
  const bots::DeviceUses* uses = nullptr;  // running turns per companion; null: none run
  // The holds' and idle checks' clock, and the waits between idle checks and readiness
  // captures.
  const TimeSource* time = &system_time();
  const LogSink* log = &app_log();
  // Stopped when the person takes control; null: there is none.
  std::shared_ptr<const BotBrowserStop> browser;
  // The Daytona and InstaBox services; its clock, waits and log default to the ones above.
  CloudAccess cloud;
};

class Computers {
 public:
  explicit Computers(ComputerServices services);
  Computers(const Computers&) = delete;
  Computers& operator=(const Computers&) = delete;

  const ComputerServices& services() const { return s_; }
  const CloudAccess& cloud() const { return s_.cloud; }

  // ---- Access ----
  // The companion's lock, the same one for every call of the run.
  std::shared_ptr<AsyncMutex> lock_of(std::string_view companion_id);
  // The runtime of a configured computer that is on, or the refusal.
  Result<std::string> require_bot_computer(std::string_view companion_id) const;
  // The same on the blocking pool.
  Task<Result<std::string>> require_computer(std::string companion_id) const;

  // ---- The person's control hold (15 s from the take or the last renewal) ----
  void take_hold(std::string_view companion_id, std::string token);
  bool renew_hold(std::string_view companion_id, std::string_view token);
  bool human_control_active(std::string_view companion_id) const;
  bool hold_matches(std::string_view companion_id, std::string_view token, bool active_only) const;
  // Removes the hold; with a token only when it carries that token.
  void remove_hold(std::string_view companion_id, std::optional<std::string_view> token = std::nullopt);

  // ---- The action path; callers hold the lock, have checked the computer is on and woken it ----
  Task<Result<OrderedJson>> exec(std::string runtime, std::string companion_id, OrderedJson record);
  // The same within `limit` (at most the 40 s of one request).
  Task<Result<OrderedJson>> exec_within(std::string runtime, std::string companion_id, OrderedJson record,
                                        std::chrono::seconds limit);
  // Makes sure a local container exists, is isolated, runs and draws its desktop.
  Task<Result<void>> wake_for_turn(std::string runtime, std::string companion_id);

  // One call of a companion's computer tool, its record ready ("terminal" for the terminal):
  // under the companion's lock, refused while the computer is off or the person holds
  // control, the computer woken first. A call of the desktop tool (`desktop`) whose action is
  // "terminal", "upload", "download" or "secret_type" is refused once it is awake: "This
  // operation is not a desktop action."
  Task<Result<OrderedJson>> run_tool_action(std::string companion_id, OrderedJson record, bool desktop = false);

  // ---- Lifecycle and status ----
  // "wake" or "sleep" under the companion's lock; the status afterwards.
  Task<Result<OrderedJson>> run_lifecycle(std::string companion_id, std::string action);
  Task<Result<OrderedJson>> read_status(std::string companion_id);
  // A turn of the companion ended: its last use moves to now when a watcher runs for it.
  void turn_ended(std::string_view companion_id);
  // Whether an idle watcher runs for the companion (it has a last-use entry).
  bool watched(std::string_view companion_id) const;

  // ---- The person's resource release ----
  struct IdleReading {
    std::string companion_id;
    std::chrono::seconds idle;   // since the last request
    std::chrono::seconds limit;  // when the idle sleep comes
  };
  // The computers an idle watcher watches, by companion id.
  std::vector<IdleReading> idle_readings() const;
  // Forgets the last use (the next request starts a new watcher), then puts it to sleep.
  Task<Result<void>> release(std::string companion_id);

 private:
  void record_use(const std::string& companion_id);
  Task<void> idle_watcher(std::string companion_id);
  Task<Result<void>> await_desktop(const std::string& runtime, const std::string& companion_id);
  Task<Result<void>> lifecycle_locked(const std::string& runtime, const std::string& companion_id,
                                      const std::string& action);
  void log(std::string_view line) const;
  Task<Result<OrderedJson>> exec_daytona(DaytonaOs os, std::string companion_id, OrderedJson record);
  Task<Result<OrderedJson>> exec_instabox(std::string companion_id, OrderedJson record);

  struct Hold {
    std::string token;
    SteadyClock::time_point expiry;
  };

  ComputerServices s_;
  mutable Mutex locks_mu_;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> locks_ GUARDED_BY(locks_mu_);
  // The cloud wake locks: "instabox/{id}" and "{id}/{os}" for Daytona.
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> wake_locks_ GUARDED_BY(locks_mu_);
  std::shared_ptr<AsyncMutex> wake_lock_of(const std::string& key);
  mutable Mutex holds_mu_;
  std::map<std::string, Hold, std::less<>> holds_ GUARDED_BY(holds_mu_);
  mutable Mutex uses_mu_;
  std::map<std::string, SteadyClock::time_point, std::less<>> last_use_ GUARDED_BY(uses_mu_);
};

}  // namespace qv::computers
