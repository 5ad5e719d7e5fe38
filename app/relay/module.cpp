#include "app/relay/module.h"

#include <fmt/format.h>

#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/checkbacks/wakes.h"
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

RelayServices program_services(ipc::StateRegistry& state, ipc::EventSink& events, AsyncRuntime& runtime) {
  RelayServices services;
  services.pending = state.find<approvals::Pending>();
  services.events = &events;
  if (auto* memory = state.find<shared_memory::Runtime>()) {
    services.harness_turn = [memory, &runtime, &events](Json message) {
      return shared_memory::shared_memory_harness_turn(*memory, runtime, std::move(message), &events);
    };
    services.memory_revision = [memory] { return memory->consent_revision(); };
  }
  if (auto* routines = state.find<routines::RoutinesStore>()) {
    auto* passes = state.find<routines::PassRequests>();
    services.agent_stopped = [routines, passes](const OrderedJson& message) {
      if (!settings::load_settings().check_backs) return;
      auto db = routines->open();
      if (!db) return;
      // What woke is looked at by a pass at once, not at the scheduler's next round.
      checkbacks::WakeServices wakes;
      if (passes != nullptr) wakes.request_pass = [passes] { passes->request(); };
      checkbacks::wake_for_agent_stop(wakes, *db, message, static_cast<std::int64_t>(now_unix_ms()));
    };
  }
  services.plan_usage = [&events](const std::string& source, const Json& report) {
    auto window = coding::read_rate_limit_windows(source, report, static_cast<std::int64_t>(providers::now_unix_secs()));
    if (!window) return;
    coding::save_usage_window(providers::open_usage_db(), *window,
                              [&events](std::string_view event, const OrderedJson& payload) { events.emit_all(event, payload); });
  };
  return services;
}

void install(extension::Modules& modules) {
  modules.at_start([](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    // A start that serves no windows has no one to relay to.
    if (start.state == nullptr || start.events == nullptr || start.runtime == nullptr)
      return std::shared_ptr<void>();
    RelayServices services = program_services(*start.state, *start.events, *start.runtime);
    if (services.pending == nullptr) {
      log_line("cannot open the relay pipe: {}", "no request registry");
      return std::shared_ptr<void>();
    }
    auto server = start_relay_server(*start.runtime, std::move(services), platform::relay_socket_path());
    if (!server) {
      log_line("cannot open the relay pipe: {}", server.error().message);
      return std::shared_ptr<void>();
    }
    return std::shared_ptr<void>(std::move(*server));
  });
}

}  // namespace qv::relay
