#include "app/computers/commands.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/computers/computers.h"
#include "app/computers/containers.h"
#include "app/computers/daytona.h"
#include "app/computers/instabox.h"
#include "app/computers/pause.h"
#include "app/computers/engine.h"
#include "app/computers/runtimes.h"
#include "app/computers/store.h"
#include "app/ipc/commands.h"

namespace qv::computers {

namespace {

using namespace std::chrono_literals;

Result<void> require_window(std::string_view window) {
  if (window != "workspace") return fail("Only the workspace can manage a bot's computer.");
  return ok();
}

template <class F>
Task<std::invoke_result_t<F&>> off_io(Computers& c, F fn) {
  auto result = co_await run_blocking_on(c.services().runtime, std::move(fn));
  co_return result;
}

Task<Result<void>> companion_exists(Computers& c, std::string companion_id) {
  auto check = [&c, companion_id]() -> Result<void> {
    return c.services().companions ? c.services().companions->exists(companion_id) : ok();
  };
  Result<void> exists = co_await off_io(c, std::move(check));
  co_return exists;
}

// Stops the companion's previous computer after it was turned off or moved; failures are
// only logged, since the new setting already stands.
Task<void> stop_previous(Computers& c, const BotComputer& previous) {
  auto log = [&c](std::string line) { c.services().log->line(line); };
  if (is_cloud_runtime(previous.runtime)) {
    Result<void> paused = co_await pause_cloud_computer(c.cloud(), previous.runtime, previous.companion_id);
    if (!paused)
      log(fmt::format("bot computer stopped accepting actions, but its machine could not be paused: {}", paused.error().message));
    co_return;
  }
  Result<std::optional<Json>> inspected =
      co_await inspect_bot_container(c.services().runtime, previous.runtime, previous.companion_id);
  if (!inspected || !*inspected) co_return;
  if (!check_bot_isolation(**inspected, previous.companion_id, previous.runtime)) co_return;
  if (!container_running(**inspected)) co_return;
  std::vector<std::string> stop{"stop", "--time", "10", bot_container_name(previous.companion_id)};
  Result<std::string> stopped =
      co_await run_engine_command(c.services().runtime, previous.runtime, std::move(stop), {}, 30s);
  if (!stopped)
    log(fmt::format("bot computer stopped accepting actions, but suspend failed: {}", stopped.error().message));
}

}  // namespace

Task<Result<OrderedJson>> bot_computer_configure(Computers& c, std::string window, std::string companion_id,
                                                 bool enabled, std::string runtime) {
  CO_RETURN_IF_ERROR(require_window(window));
  Result<void> exists = co_await companion_exists(c, companion_id);
  if (!exists) co_return std::move(exists).error();
  CO_RETURN_IF_ERROR(check_runtime(runtime));
  if (enabled && is_cloud_runtime(runtime)) {
    Result<std::string> key = fail("");
    if (daytona_os_of(runtime)) key = co_await daytona_key(c.cloud());
    else key = co_await instabox_key(c.cloud());
    if (!key) co_return std::move(key).error();
  }
  std::shared_ptr<AsyncMutex> lock = c.lock_of(companion_id);
  AsyncMutex::Guard held = co_await lock->lock();
  BotComputer row{companion_id, enabled, runtime};
  auto write = [row]() -> Result<std::optional<BotComputer>> {
    ASSIGN_OR_RETURN(auto previous, load_bot_computer(row.companion_id));
    RETURN_IF_ERROR(store_bot_computer(row));
    return previous;
  };
  Result<std::optional<BotComputer>> previous = co_await off_io(c, std::move(write));
  if (!previous) co_return std::move(previous).error();
  c.remove_hold(companion_id);
  if (*previous && (!enabled || (*previous)->runtime != runtime)) co_await stop_previous(c, **previous);
  Result<OrderedJson> status = co_await c.read_status(companion_id);
  co_return status;
}

Task<Result<OrderedJson>> bot_computer_size(Computers& c, std::string window, std::string companion_id,
                                            std::string size) {
  CO_RETURN_IF_ERROR(require_window(window));
  Result<void> exists = co_await companion_exists(c, companion_id);
  if (!exists) co_return std::move(exists).error();
  if (size != "small" && size != "medium" && size != "large") co_return fail("Choose small, medium or large.");
  std::shared_ptr<AsyncMutex> lock = c.lock_of(companion_id);
  AsyncMutex::Guard held = co_await lock->lock();
  auto write = [companion_id, size] { return store_daytona_size(companion_id, size); };
  Result<void> stored = co_await off_io(c, std::move(write));
  if (!stored) co_return std::move(stored).error();
  Result<OrderedJson> status = co_await c.read_status(companion_id);
  co_return status;
}

Task<Result<OrderedJson>> bot_computer_status(Computers& c, std::string window, std::string companion_id) {
  CO_RETURN_IF_ERROR(require_window(window));
  Result<OrderedJson> status = co_await c.read_status(std::move(companion_id));
  co_return status;
}

Task<Result<OrderedJson>> bot_computer_lifecycle(Computers& c, std::string window, std::string companion_id,
                                                 std::string action) {
  CO_RETURN_IF_ERROR(require_window(window));
  Result<OrderedJson> status = co_await c.run_lifecycle(std::move(companion_id), std::move(action));
  co_return status;
}

Task<Result<OrderedJson>> bot_computer_control(Computers& c, std::string window, std::string companion_id,
                                               std::string action, std::string token) {
  CO_RETURN_IF_ERROR(require_window(window));
  if (token.empty() || token.size() > 80) co_return fail("The desktop control session is invalid.");
  std::shared_ptr<AsyncMutex> lock = c.lock_of(companion_id);
  AsyncMutex::Guard held = co_await lock->lock();
  if (action == "take") {
    c.take_hold(companion_id, token);
    if (c.services().browser) c.services().browser->interrupt(companion_id);
  } else if (action == "renew") {
    if (!c.renew_hold(companion_id, token)) co_return fail("Desktop control expired. Take control again.");
  } else if (action == "release") {
    if (c.hold_matches(companion_id, token, false)) {
      Result<std::string> runtime = co_await c.require_computer(companion_id);
      if (runtime) {
        OrderedJson reset{{"action", "reset_input"}};
        Result<OrderedJson> ignored = co_await c.exec(*runtime, companion_id, std::move(reset));
        (void)ignored;
      }
      c.remove_hold(companion_id, token);
    }
  } else {
    co_return fail("Choose take, renew or release control.");
  }
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> bot_computer_action(Computers& c, std::string window, std::string companion_id, Json input,
                                              std::optional<std::string> token) {
  CO_RETURN_IF_ERROR(require_window(window));
  if (!input.is_object() || !input.contains("action") || !input["action"].is_string())
    co_return fail("Choose a desktop action.");
  const std::string action = input["action"];
  if (action == "secret_type" || action == "terminal")
    co_return fail("Use the dedicated computer command for this operation.");
  std::shared_ptr<AsyncMutex> lock = c.lock_of(companion_id);
  AsyncMutex::Guard held = co_await lock->lock();
  Result<std::string> runtime = co_await c.require_computer(companion_id);
  if (!runtime) co_return std::move(runtime).error();
  Result<void> awake = co_await c.wake_for_turn(*runtime, companion_id);
  if (!awake) co_return std::move(awake).error();
  if (action != "capture" && (!token || !c.hold_matches(companion_id, *token, true)))
    co_return fail("Take control before interacting with this computer.");
  OrderedJson record = OrderedJson(input);
  Result<OrderedJson> answer = co_await c.exec(*runtime, companion_id, std::move(record));
  co_return answer;
}

void register_computer_commands(ipc::CommandRegistry& r, Computers& computers) {
  Computers* c = &computers;
  r.async("bot_computer_configure", {"companionId", "enabled", "runtime"},
          [c](const ipc::Caller& caller, std::string id, bool enabled, std::string runtime) {
            return bot_computer_configure(*c, std::string(caller.label()), std::move(id), enabled, std::move(runtime));
          });
  r.async("bot_computer_size", {"companionId", "size"}, [c](const ipc::Caller& caller, std::string id, std::string size) {
    return bot_computer_size(*c, std::string(caller.label()), std::move(id), std::move(size));
  });
  r.async("bot_computer_status", {"companionId"}, [c](const ipc::Caller& caller, std::string id) {
    return bot_computer_status(*c, std::string(caller.label()), std::move(id));
  });
  r.async("bot_computer_lifecycle", {"companionId", "action"},
          [c](const ipc::Caller& caller, std::string id, std::string action) {
            return bot_computer_lifecycle(*c, std::string(caller.label()), std::move(id), std::move(action));
          });
  r.async("bot_computer_control", {"companionId", "action", "token"},
          [c](const ipc::Caller& caller, std::string id, std::string action, std::string token) {
            return bot_computer_control(*c, std::string(caller.label()), std::move(id), std::move(action),
                                        std::move(token));
          });
  r.async("bot_computer_action", {"companionId", "input", "token"},
          [c](const ipc::Caller& caller, std::string id, Json input, std::optional<std::string> token) {
            return bot_computer_action(*c, std::string(caller.label()), std::move(id), std::move(input),
                                       std::move(token));
          });
}

}  // namespace qv::computers
