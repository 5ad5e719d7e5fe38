/*
 * Ties the relay to the areas of the program that do its work. Four small adapters implement the
 * interfaces of ports.h over shared memory, the check-backs, the plan usage store and the CLI
 * turns. `program_services` makes an adapter where the managed state has the object behind it, and
 * the start step registered by `install` hands the result to the relay server. The adapters keep
 * plain references, so the managed state must outlive the server and its connections.
 */
#include "app/relay/module.h"

#include <fmt/format.h>

#include <memory>

#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/checkbacks/wakes.h"
#include "app/coding/cli_turns.h"
#include "app/coding/plan_windows.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/extension/modules.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/platform/relay_socket.h"
#include "app/providers/usage.h"
#include "app/relay/relay.h"
#include "app/routines/scheduler.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "app/shared_memory/hooks.h"
#include "app/shared_memory/runtime.h"

namespace qv::relay {

namespace {

class SharedMemoryHooks final : public HookMemory {
 public:
  SharedMemoryHooks(shared_memory::Runtime& memory, AsyncRuntime& runtime, ipc::EventSink& events)
      : memory_(memory), runtime_(runtime), events_(events) {}
  // Returns the shared memory task itself instead of awaiting it; the message is moved along, so
  // nothing in it depends on the caller's frame.
  Task<std::optional<std::string>> harness_turn(Json message) const override {
    return shared_memory::shared_memory_harness_turn(memory_, runtime_, std::move(message), &events_);
  }
  std::optional<std::uint64_t> revision() const override { return memory_.consent_revision(); }

 private:
  shared_memory::Runtime& memory_;
  AsyncRuntime& runtime_;
  ipc::EventSink& events_;
};

class CheckBackStops final : public AgentStops {
 public:
  // `passes` may be null: it is whatever the state lookup gave.
  CheckBackStops(routines::RoutinesStore& routines, routines::PassRequests* passes)
      : routines_(routines), passes_(passes) {}
  void agent_stopped(const OrderedJson& message) const override {
    // Asked at each stop instead of kept from the start, so switching check-backs off needs no new
    // server.
    if (!settings::load_settings().check_backs) return;
    // Without the store nothing is woken and nobody is told; the hook program has no use for the
    // error.
    auto db = routines_.open();
    if (!db) return;
    // What woke is looked at by a pass at once, not at the scheduler's next round.
    checkbacks::WakeServices wakes;
    wakes.passes = passes_;
    checkbacks::wake_for_agent_stop(wakes, *db, message, static_cast<std::int64_t>(now_unix_ms()));
  }

 private:
  routines::RoutinesStore& routines_;
  routines::PassRequests* passes_;
};

class StoredPlanUsage final : public PlanUsage {
 public:
  explicit StoredPlanUsage(ipc::EventSink& events) : events_(events) {}
  void record(const std::string& source, const Json& report) const override {
    // The time goes in as seconds here, while the check-backs above take milliseconds. A report
    // that yields no window is dropped.
    auto window = coding::read_rate_limit_windows(source, report, static_cast<std::int64_t>(providers::now_unix_secs()));
    if (!window) return;
    // The callback sends the store's event to all windows.
    coding::save_usage_window(providers::open_usage_db(), *window,
                              [this](std::string_view event, const OrderedJson& payload) { events_.emit_all(event, payload); });
  }

 private:
  ipc::EventSink& events_;
};

class CliTurnBridge final : public CliBridge {
 public:
  explicit CliTurnBridge(coding::CliTurnRegistry& turns) : turns_(turns) {}
  Task<OrderedJson> ask(std::string token, std::string method, Json params) const override {
    return coding::ask_cli_turn(turns_, std::move(token), std::move(method), std::move(params));
  }

 private:
  coding::CliTurnRegistry& turns_;
};

}  // namespace

// A missing area leaves its member null, and relay.h says what the relay does then. `pending` may
// come back null too, which the caller has to check. The timings keep their defaults.
RelayServices program_services(ipc::StateRegistry& state, ipc::EventSink& events, AsyncRuntime& runtime) {
  RelayServices services;
  services.pending = state.find<approvals::Pending>();
  services.events = &events;
  if (auto* memory = state.find<shared_memory::Runtime>())
    services.memory = std::make_shared<SharedMemoryHooks>(*memory, runtime, events);
  if (auto* routines = state.find<routines::RoutinesStore>())
    services.stops = std::make_shared<CheckBackStops>(*routines, state.find<routines::PassRequests>());
  if (auto* turns = state.find<coding::CliTurnRegistry>()) services.bridge = std::make_shared<CliTurnBridge>(*turns);
  services.usage = std::make_shared<StoredPlanUsage>(events);
  return services;
}

void install(extension::Modules& modules) {
  // The running CLI turns register here by bridge token; the relay hands them their requests.
  modules.manage(std::make_shared<coding::CliTurnRegistry>());
  // Each failure in this step is returned as a success holding null, so the program starts without
  // a relay instead of not starting.
  modules.at_start([](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    // A start that serves no windows has no one to relay to.
    if (start.state == nullptr || start.events == nullptr || start.runtime == nullptr)
      return std::shared_ptr<void>();
    // Looked up at the start, not in `install`, because the state is only handed over here.
    RelayServices services = program_services(*start.state, *start.events, *start.runtime);
    // The one service the relay cannot do without: permission requests wait in it. The others may
    // be null.
    if (services.pending == nullptr) {
      log_line("cannot open the relay pipe: {}", "no request registry");
      return std::shared_ptr<void>();
    }
    auto server = start_relay_server(*start.runtime, std::move(services), platform::relay_socket_path());
    if (!server) {
      log_line("cannot open the relay pipe: {}", server.error().message);
      return std::shared_ptr<void>();
    }
    // The `shared_ptr<void>` takes over the deleter for `RelayServer`, so letting go of it runs
    // the server's destructor, which stops the listener.
    return std::shared_ptr<void>(std::move(*server));
  });
}

}  // namespace qv::relay
