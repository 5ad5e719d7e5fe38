#include "app/computers/computers.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/bots/device_uses.h"
#include "app/computers/bridge_script.h"
#include "app/computers/containers.h"
#include "app/computers/daytona.h"
#include "app/computers/instabox.h"
#include "app/computers/engine.h"
#include "app/computers/runtimes.h"
#include "app/computers/store.h"

namespace qv::computers {

using namespace std::chrono_literals;

Computers::Computers(ComputerServices services) : s_(std::move(services)) {
  CloudAccess& cloud = s_.cloud;
  if (cloud.runtime == nullptr) cloud.runtime = s_.runtime;
  if (cloud.time == nullptr) cloud.time = s_.time;
  if (cloud.log == nullptr) cloud.log = s_.log;
  complete_cloud_access(cloud);
}

std::shared_ptr<AsyncMutex> Computers::wake_lock_of(const std::string& key) {
  MutexLock lock(locks_mu_);
  auto it = wake_locks_.find(key);
  if (it == wake_locks_.end()) it = wake_locks_.emplace(key, std::make_shared<AsyncMutex>()).first;
  return it->second;
}

void Computers::log(std::string_view line) const {
  s_.log->line(line);
}

std::shared_ptr<AsyncMutex> Computers::lock_of(std::string_view companion_id) {
  MutexLock lock(locks_mu_);
  auto it = locks_.find(companion_id);
  if (it == locks_.end()) it = locks_.emplace(std::string(companion_id), std::make_shared<AsyncMutex>()).first;
  return it->second;
}

Result<std::string> Computers::require_bot_computer(std::string_view companion_id) const {
  if (s_.companions) RETURN_IF_ERROR(s_.companions->exists(companion_id));
  ASSIGN_OR_RETURN(auto row, load_bot_computer(companion_id));
  if (!row) return fail("This bot's computer is not configured.");
  if (!row->enabled) return fail("This bot's computer is turned off. The user's computer was not used.");
  RETURN_IF_ERROR(check_runtime(row->runtime));
  return std::move(row->runtime);
}

Task<Result<std::string>> Computers::require_computer(std::string companion_id) const {
  auto read = [this, companion_id] { return require_bot_computer(companion_id); };
  Result<std::string> runtime = co_await run_blocking_on(s_.runtime, std::move(read));
  co_return runtime;
}

// ---- Holds ----------------------------------------------------------------------------------

void Computers::take_hold(std::string_view companion_id, std::string token) {
  const auto expiry = s_.time->steady() + kHoldLength;
  MutexLock lock(holds_mu_);
  holds_.insert_or_assign(std::string(companion_id), Hold{std::move(token), expiry});
}

bool Computers::renew_hold(std::string_view companion_id, std::string_view token) {
  const auto now = s_.time->steady();
  MutexLock lock(holds_mu_);
  auto it = holds_.find(companion_id);
  if (it == holds_.end() || it->second.token != token || !(now < it->second.expiry)) return false;
  it->second.expiry = now + kHoldLength;
  return true;
}

bool Computers::human_control_active(std::string_view companion_id) const {
  const auto now = s_.time->steady();
  MutexLock lock(holds_mu_);
  auto it = holds_.find(companion_id);
  return it != holds_.end() && now < it->second.expiry;
}

bool Computers::hold_matches(std::string_view companion_id, std::string_view token, bool active_only) const {
  const auto now = s_.time->steady();
  MutexLock lock(holds_mu_);
  auto it = holds_.find(companion_id);
  return it != holds_.end() && it->second.token == token && (!active_only || now < it->second.expiry);
}

void Computers::remove_hold(std::string_view companion_id, std::optional<std::string_view> token) {
  MutexLock lock(holds_mu_);
  auto it = holds_.find(companion_id);
  if (it != holds_.end() && (!token || it->second.token == *token)) holds_.erase(it);
}

// ---- The action path ------------------------------------------------------------------------

void Computers::record_use(const std::string& companion_id) {
  bool first = false;
  {
    const auto now = s_.time->steady();
    MutexLock lock(uses_mu_);
    first = last_use_.insert_or_assign(companion_id, now).second;
  }
  if (first && s_.idle_watchers && s_.runtime != nullptr)
    s_.runtime->spawn(idle_watcher(companion_id), "bot computer idle sleep");
}

bool Computers::watched(std::string_view companion_id) const {
  MutexLock lock(uses_mu_);
  return last_use_.contains(companion_id);
}

std::vector<Computers::IdleReading> Computers::idle_readings() const {
  const auto now = s_.time->steady();
  std::vector<IdleReading> out;
  {
    MutexLock lock(uses_mu_);
    for (const auto& [id, used] : last_use_)
      out.push_back({id, std::chrono::duration_cast<std::chrono::seconds>(now - used), kIdleLimit});
  }
  // The in-use count has its own lock, read after this one is released.
  for (auto& r : out)
    if (s_.uses != nullptr && s_.uses->bot_device_in_use(r.companion_id)) r.limit = kIdleLimitInTurn;
  return out;
}

Task<Result<void>> Computers::release(std::string companion_id) {
  {
    MutexLock lock(uses_mu_);
    last_use_.erase(companion_id);
  }
  std::string sleep = "sleep";
  Result<OrderedJson> status = co_await run_lifecycle(std::move(companion_id), std::move(sleep));
  if (!status) co_return std::move(status).error();
  co_return ok();
}

void Computers::turn_ended(std::string_view companion_id) {
  const auto now = s_.time->steady();
  MutexLock lock(uses_mu_);
  if (auto it = last_use_.find(companion_id); it != last_use_.end()) it->second = now;
}

Task<Result<OrderedJson>> Computers::exec(std::string runtime, std::string companion_id, OrderedJson record) {
  Result<OrderedJson> answer = co_await exec_within(std::move(runtime), std::move(companion_id), std::move(record), 40s);
  co_return answer;
}

Task<Result<OrderedJson>> Computers::exec_within(std::string runtime, std::string companion_id, OrderedJson record,
                                                 std::chrono::seconds limit) {
  record_use(companion_id);
  if (auto os = daytona_os_of(runtime)) {
    Result<OrderedJson> answer = co_await exec_daytona(*os, std::move(companion_id), std::move(record));
    co_return answer;
  }
  if (runtime == "instabox") {
    Result<OrderedJson> answer = co_await exec_instabox(std::move(companion_id), std::move(record));
    co_return answer;
  }
  std::string input;
  try {
    input = record.dump();
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  std::vector<std::string> args{"exec",          "-i",     "--user",
                                "cua",           "--env",  "DISPLAY=:1",
                                "--env",         "HOME=/home/cua",
                                bot_container_name(companion_id),
                                "/usr/bin/python3", "-c", std::string(desktop_bridge_script())};
  Result<std::string> out =
      co_await run_engine_command(s_.runtime, runtime, std::move(args), std::move(input), std::min(limit, 40s));
  if (!out) co_return std::move(out).error();
  OrderedJson answer = parse_ordered_json_or_discarded(*out);
  if (answer.is_discarded()) co_return fail("The desktop returned an invalid response.");
  if (answer.is_object())
    if (auto it = answer.find("error"); it != answer.end() && it->is_string()) co_return fail(it->get<std::string>());
  co_return answer;
}

Task<Result<OrderedJson>> Computers::exec_daytona(DaytonaOs os, std::string companion_id, OrderedJson record) {
  const CloudAccess& cloud = s_.cloud;
  Result<std::optional<DaytonaSandbox>> found = co_await find_daytona_sandbox(cloud, companion_id, os);
  if (!found) co_return std::move(found).error();
  if (!*found) co_return fail(std::string(kCreateFirst));
  const std::string_view running = daytona_running_state(os);
  if ((*found)->state != running) {
    std::shared_ptr<AsyncMutex> wake = wake_lock_of(fmt::format("{}/{}", companion_id, daytona_os_text(os)));
    AsyncMutex::Guard held = co_await wake->lock();
    found = co_await find_daytona_sandbox(cloud, companion_id, os);
    if (!found) co_return std::move(found).error();
    if (!*found || (*found)->state != running) {
      log(fmt::format("bot computer: waking the asleep Daytona computer of {} for its turn", companion_id));
      Result<DaytonaSandbox> woken = co_await ensure_daytona_computer(cloud, companion_id, os, false);
      if (!woken) co_return std::move(woken).error();
      found = std::optional<DaytonaSandbox>(std::move(*woken));
    }
  }
  Result<std::string> toolbox = daytona_toolbox_base(cloud, **found);
  if (!toolbox) co_return std::move(toolbox).error();
  Result<OrderedJson> answer = co_await run_daytona_action(cloud, companion_id, *toolbox, os, std::move(record));
  co_return answer;
}

Task<Result<OrderedJson>> Computers::exec_instabox(std::string companion_id, OrderedJson record) {
  const CloudAccess& cloud = s_.cloud;
  InstaBoxMachine machine;
  {
    std::shared_ptr<AsyncMutex> wake = wake_lock_of("instabox/" + companion_id);
    AsyncMutex::Guard held = co_await wake->lock();
    Result<std::optional<InstaBoxMachine>> found = co_await find_instabox_machine(cloud, companion_id);
    if (!found) co_return std::move(found).error();
    if (!*found || (*found)->state != "running" || !(*found)->ready) {
      log(fmt::format("bot computer: waking the asleep computer of {} for its turn", companion_id));
      Result<void> woken = co_await ensure_instabox_machine(cloud, companion_id, false);
      if (!woken) co_return std::move(woken).error();
      found = co_await find_instabox_machine(cloud, companion_id);
      if (!found) co_return std::move(found).error();
      if (!*found) co_return fail(std::string(kCreateFirst));
    }
    machine = **found;
  }
  if (cloud.memory->instabox_bridge.get(companion_id) != machine.id) {
    Result<void> installed = co_await install_instabox_desktop(cloud, machine.id);
    if (!installed) co_return std::move(installed).error();
    cloud.memory->instabox_bridge.put(companion_id, machine.id);
  }
  const std::string action = record.is_object() && record.contains("action") && record["action"].is_string()
                                 ? record["action"].get<std::string>()
                                 : "";
  if (action == "capture") {
    Result<OrderedJson> shot = co_await instabox_capture(cloud, machine.id);
    co_return shot;
  }
  Result<OrderedJson> answer =
      co_await run_instabox_desktop(cloud, machine.id, std::move(record), action == "terminal" ? 40 : 45);
  co_return answer;
}

Task<Result<void>> Computers::await_desktop(const std::string& runtime, const std::string& companion_id) {
  const auto deadline = s_.time->steady() + kReadiness;
  while (s_.time->steady() < deadline) {
    // The attempt running when the 60 s pass is abandoned with them.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - s_.time->steady());
    OrderedJson capture{{"action", "capture"}};
    Result<OrderedJson> seen = co_await exec_within(runtime, companion_id, std::move(capture), left);
    if (seen) co_return ok();
    if (!(s_.time->steady() < deadline)) break;
    co_await s_.time->sleep(1s);
  }
  co_return fail(std::string(kNotReady));
}

Task<Result<void>> Computers::wake_for_turn(std::string runtime, std::string companion_id) {
  if (is_cloud_runtime(runtime)) co_return ok();
  Result<std::optional<Json>> inspected = co_await inspect_bot_container(s_.runtime, runtime, companion_id);
  if (!inspected) co_return std::move(inspected).error();
  if (!*inspected) co_return fail(std::string(kCreateFirst));
  const Json& record = **inspected;
  CO_RETURN_IF_ERROR(check_bot_isolation(record, companion_id, runtime));
  if (!desktop_version_is_current(record))
    co_return fail("This bot's computer is still on the shared network. Wake it from the workspace to move it to its own.");
  if (container_running(record)) co_return ok();
  log(fmt::format("bot computer: waking the asleep computer of {} for its turn", companion_id));
  std::vector<std::string> start{"start", bot_container_name(companion_id)};
  Result<std::string> started = co_await run_engine_command(s_.runtime, runtime, std::move(start), {}, 60s);
  if (!started) co_return std::move(started).error();
  Result<void> ready = co_await await_desktop(runtime, companion_id);
  co_return ready;
}

Task<Result<OrderedJson>> Computers::run_tool_action(std::string companion_id, OrderedJson record, bool desktop) {
  std::shared_ptr<AsyncMutex> lock = lock_of(companion_id);
  AsyncMutex::Guard held = co_await lock->lock();
  Result<std::string> runtime = co_await require_computer(companion_id);
  if (!runtime) co_return std::move(runtime).error();
  if (human_control_active(companion_id))
    co_return fail("The user has control of this bot's computer. Wait for them to release it.");
  Result<void> awake = co_await wake_for_turn(*runtime, companion_id);
  if (!awake) co_return std::move(awake).error();
  if (desktop) {
    const auto action = record.find("action");
    const std::string name = action != record.end() && action->is_string() ? action->get<std::string>() : "";
    if (name == "terminal" || name == "upload" || name == "download" || name == "secret_type")
      co_return fail("This operation is not a desktop action.");
  }
  Result<OrderedJson> answer = co_await exec(*runtime, companion_id, std::move(record));
  co_return answer;
}

}  // namespace qv::computers
