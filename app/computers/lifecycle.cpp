// The explicit wake and sleep, the idle sleep and the status of a companion's computer.
#include <fmt/format.h>

#include "app/async/blocking.h"

#include "app/bots/device_uses.h"
#include "app/computers/computers.h"
#include "app/computers/containers.h"
#include "app/computers/daytona.h"
#include "app/computers/instabox.h"
#include "app/computers/pause.h"
#include "app/computers/engine.h"
#include "app/computers/runtimes.h"
#include "app/computers/store.h"

namespace qv::computers {

using namespace std::chrono_literals;

// Maps InstaBox's own state words to the few that the status answer uses. Matching is exact, and a
// word in none of the lists ends as "unavailable", which makes read_status add a problem text.
std::string_view instabox_state_name(std::string_view state, bool ready) {
  // A machine that runs but isn't ready yet counts as asleep: "running" with ready false gives
  // "sleeping".
  if (state == "running") return ready ? "running" : "sleeping";
  for (std::string_view s : {"stopped", "creating", "starting", "resuming", "stopping", "suspended", "suspending"})
    if (state == s) return "sleeping";
  // A machine being deleted is already reported as gone, the same answer read_status gives when no
  // machine is found.
  if (state == "deleted" || state == "deleting") return "missing";
  return "unavailable";
}

// Windows sandboxes and the others use different state words, so the system has to be picked
// before the word is read. For example, "started" is "running" on Windows but "unavailable"
// elsewhere, while "pending" is "sleeping" elsewhere but "unavailable" on Windows.
std::string_view daytona_state_name(DaytonaOs os, std::string_view state) {
  if (os == DaytonaOs::windows) {
    if (state == "started") return "running";
    for (std::string_view s : {"stopped", "unknown", "creating", "starting", "stopping", "archived", "resizing",
                               "archiving", "restoring", "pending_build", "pulling_snapshot", "building_snapshot"})
      if (state == s) return "sleeping";
    if (state == "destroyed" || state == "destroying") return "missing";
    return "unavailable";
  }
  if (state == "running") return "running";
  for (std::string_view s : {"pending", "booting", "pausing", "stopped", "queued", "paused", "assigned", "stopping"})
    if (state == s) return "sleeping";
  if (state == "deleted" || state == "deleting") return "missing";
  return "unavailable";
}

// Does the work of a wake or sleep without taking the companion's lock: the caller must hold it,
// as run_lifecycle and idle_watcher do. The strings are references, so they must stay alive until
// the task has finished.
Task<Result<void>> Computers::lifecycle_locked(const std::string& runtime, const std::string& companion_id,
                                               const std::string& action) {
  if (action != "wake" && action != "sleep") co_return fail("Choose wake or sleep.");
  if (is_cloud_runtime(runtime)) {
    if (action == "sleep") {
      Result<void> paused = co_await pause_cloud_computer(s_.cloud, runtime, companion_id);
      if (!paused) co_return paused;
      // Reached only after a successful pause; when the pause fails, the hold stays in place.
      remove_hold(companion_id);
      co_return ok();
    }
    Result<void> woken = ok();
    if (auto os = daytona_os_of(runtime)) {
      Result<DaytonaSandbox> up = co_await ensure_daytona_computer(s_.cloud, companion_id, *os, true);
      if (!up) woken = std::move(up).error();
    } else {
      // Every cloud runtime that daytona_os_of doesn't recognise lands here. Passing true lets an
      // explicit wake create the machine when there is none.
      woken = co_await ensure_instabox_machine(s_.cloud, companion_id, true);
    }
    if (!woken) log(fmt::format("bot computer: {} wake failed: {}", runtime, woken.error().message));
    co_return woken;
  }
  const std::string name = bot_container_name(companion_id);
  Result<std::optional<Json>> inspected = co_await inspect_bot_container(s_.runtime, runtime, companion_id);
  if (!inspected) co_return std::move(inspected).error();
  if (action == "sleep") {
    // With no container there is nothing to stop, and sleep still succeeds and drops the hold, so
    // repeating it does no harm.
    if (*inspected) {
      // The check comes before any engine command, so a container that fails it is never stopped,
      // started or removed here.
      CO_RETURN_IF_ERROR(check_bot_isolation(**inspected, companion_id, runtime));
      // The engine gives the container 10 seconds to exit before killing it, which fits inside the
      // 30 s passed for the whole command.
      std::vector<std::string> stop{"stop", "--time", "10", name};
      Result<std::string> stopped = co_await run_engine_command(s_.runtime, runtime, std::move(stop), {}, 30s);
      if (!stopped) co_return std::move(stopped).error();
    }
    remove_hold(companion_id);
    co_return ok();
  }
  // True when there is no container yet; an outdated one that gets removed below sets it as well,
  // so both cases share one creation step.
  bool create = !*inspected;
  if (*inspected) {
    const Json& record = **inspected;
    CO_RETURN_IF_ERROR(check_bot_isolation(record, companion_id, runtime));
    // A current container is kept and started only if it isn't running. An outdated one is
    // replaced instead, even while it runs.
    if (desktop_version_is_current(record)) {
      if (!container_running(record)) {
        std::vector<std::string> start{"start", name};
        Result<std::string> started = co_await run_engine_command(s_.runtime, runtime, std::move(start), {}, 60s);
        if (!started) co_return std::move(started).error();
      }
    } else {
      // With --force the engine removes a running container too, so no separate stop is needed.
      std::vector<std::string> rm{"rm", "--force", name};
      Result<std::string> removed = co_await run_engine_command(s_.runtime, runtime, std::move(rm), {}, 30s);
      if (!removed) co_return std::move(removed).error();
      remove_hold(companion_id);
      create = true;
    }
  }
  if (create) {
    Result<void> created = co_await create_bot_container(s_.runtime, runtime, companion_id);
    if (!created) co_return created;
  }
  // All container wakes end here, including one that found the container already running, so the
  // result depends on the desktop and not just on the engine's start command.
  Result<void> ready = co_await await_desktop(runtime, companion_id);
  co_return ready;
}

// The guard lives until the function returns, so the status is read before another holder of this
// lock can change the computer. The shared pointer is declared before the guard and therefore
// outlives it, keeping the mutex valid while it is unlocked.
Task<Result<OrderedJson>> Computers::run_lifecycle(std::string companion_id, std::string action) {
  std::shared_ptr<AsyncMutex> lock = lock_of(companion_id);
  AsyncMutex::Guard held = co_await lock->lock();
  Result<std::string> runtime = co_await require_computer(companion_id);
  if (!runtime) co_return std::move(runtime).error();
  Result<void> done = co_await lifecycle_locked(*runtime, companion_id, action);
  if (!done) co_return std::move(done).error();
  Result<OrderedJson> status = co_await read_status(companion_id);
  co_return status;
}

// Idle when no request came for longer than the limit; a person's hold keeps it awake.
Task<void> Computers::idle_watcher(std::string companion_id) {
  for (;;) {
    co_await s_.time->sleep(kIdleTick);
    // The limit is chosen anew on each tick, and both idle checks of that tick use the same one.
    const bool in_turn = s_.uses != nullptr && s_.uses->bot_device_in_use(companion_id);
    const auto limit = in_turn ? kIdleLimitInTurn : kIdleLimit;
    auto idle = [&] {
      const auto now = s_.time->steady();
      MutexLock lock(uses_mu_);
      auto it = last_use_.find(companion_id);
      // No recorded use counts as idle. The comparison is strict, so a gap exactly equal to the
      // limit still keeps the computer awake.
      return it == last_use_.end() || now - it->second > limit;
    };
    if (!idle() || human_control_active(companion_id)) continue;
    std::shared_ptr<AsyncMutex> lock = lock_of(companion_id);
    AsyncMutex::Guard held = co_await lock->lock();
    // A request may have come while the lock was awaited: it keeps the computer awake.
    if (!idle() || human_control_active(companion_id)) continue;
    {
      MutexLock uses(uses_mu_);
      // The record is erased under its own mutex, before the sleep is attempted and whether or not
      // that succeeds.
      last_use_.erase(companion_id);
    }
    log(fmt::format("bot computer slept after {} s without use", limit.count()));
    Result<std::string> runtime = co_await require_computer(companion_id);
    // Carries a failed runtime lookup into the same log line as a failed sleep.
    Result<void> slept = runtime.ok() ? Result<void>() : Result<void>(runtime.error());
    if (runtime) {
      const std::string sleep = "sleep";
      slept = co_await lifecycle_locked(*runtime, companion_id, sleep);
    }
    if (!slept) log(fmt::format("bot computer idle sleep failed: {}", slept.error().message));
    // The watcher ends after one attempt, even a failed one; it doesn't retry.
    co_return;
  }
}

// Takes no lock itself, which lets run_lifecycle call it while holding one. Only a failed read of
// the stored record returns an error; later failures come back as a normal answer with state
// "unavailable" and a problem text.
Task<Result<OrderedJson>> Computers::read_status(std::string companion_id) {
  struct Read {
    Result<std::optional<BotComputer>> row;
    std::string size;
  };
  // Bundles the stored reads into one blocking job, run away from the coroutine. An unknown
  // companion yields the error and an empty size.
  auto read = [this, companion_id]() -> Read {
    if (s_.companions)
      if (auto exists = s_.companions->exists(companion_id); !exists) return {exists.error(), {}};
    return {load_bot_computer(companion_id), daytona_size_of(companion_id)};
  };
  Read stored = co_await run_blocking_on(s_.runtime, std::move(read));
  Result<std::optional<BotComputer>>& row = stored.row;
  if (!row) co_return std::move(row).error();
  const bool has = row->has_value();
  const bool daytona = has && daytona_os_of((*row)->runtime).has_value();
  OrderedJson status;
  status["companionId"] = companion_id;
  status["enabled"] = has && (*row)->enabled;
  status["runtime"] = has ? OrderedJson((*row)->runtime) : OrderedJson(nullptr);
  status["state"] = "off";
  status["problem"] = nullptr;
  status["humanControl"] = human_control_active(companion_id);
  status["size"] = daytona ? OrderedJson(stored.size) : OrderedJson(nullptr);
  // Without a record, or with a disabled one, the answer stays "off" and neither a cloud service
  // nor the engine is asked.
  if (!has || !(*row)->enabled) co_return status;
  const std::string runtime = (*row)->runtime;
  auto unavailable = [&status](std::string problem) {
    status["state"] = "unavailable";
    status["problem"] = std::move(problem);
    return status;
  };
  if (runtime == "instabox") {
    // The key is tried before the search, so a key problem is shown with its own message.
    Result<std::string> key = co_await instabox_key(s_.cloud);
    if (!key) co_return unavailable(key.error().message);
    Result<std::optional<InstaBoxMachine>> found = co_await find_instabox_machine(s_.cloud, companion_id);
    if (!found) co_return unavailable(found.error().message);
    if (!*found) {
      status["state"] = "missing";
      co_return status;
    }
    status["state"] = instabox_state_name((*found)->state, (*found)->ready);
    if (status["state"] == "unavailable")
      status["problem"] = "This computer's InstaBox machine reported an error. Create the computer again to replace it.";
    co_return status;
  }
  if (auto os = daytona_os_of(runtime)) {
    Result<std::string> key = co_await daytona_key(s_.cloud);
    if (!key) co_return unavailable(key.error().message);
    Result<std::optional<DaytonaSandbox>> found = co_await find_daytona_sandbox(s_.cloud, companion_id, *os);
    if (!found) co_return unavailable(found.error().message);
    if (!*found) {
      status["state"] = "missing";
      co_return status;
    }
    status["state"] = daytona_state_name(*os, (*found)->state);
    if (status["state"] == "unavailable")
      status["problem"] = fmt::format(
          "This computer's Daytona sandbox reported \"{}\". Delete it in the Daytona dashboard and create the computer "
          "again.",
          (*found)->state);
    co_return status;
  }
  Result<std::optional<Json>> inspected = co_await inspect_bot_container(s_.runtime, runtime, companion_id);
  if (!inspected) co_return unavailable(inspected.error().message);
  if (!*inspected) {
    status["state"] = "missing";
    co_return status;
  }
  // A container that fails the check is reported as unavailable, whether it runs or not.
  if (auto checked = check_bot_isolation(**inspected, companion_id, runtime); !checked)
    co_return unavailable(checked.error().message);
  if (desktop_version_is_current(**inspected)) {
    status["state"] = container_running(**inspected) ? "running" : "sleeping";
  } else {
    // An outdated container shows as "sleeping" even while it runs, because a wake is what
    // replaces it in lifecycle_locked.
    status["state"] = "sleeping";
    status["problem"] = "Wake the computer to move it to its own network. Existing files and profiles are kept.";
  }
  co_return status;
}

}  // namespace qv::computers
