/*
 * Builds the services for web-API calls once, keeps them in the managed state, and lets two
 * functions check and run polls against them. The services hold a pointer to an approval gate
 * stored beside them, so both live in one holder object. Until the services are managed, the check
 * and the poll each fail with a sentence for the user.
 */
#include "app/program/connector_calls_wiring.h"

#include <unistd.h>

#include <memory>

#include "app/approvals/gate.h"
#include "app/approvals/log.h"
#include "app/companions/companions.h"
#include "app/connector_calls/polls.h"
#include "app/core/log.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"

namespace qv::program {
namespace {

// Keeps the gate and the services that point to it at fixed addresses; it is created once on the
// heap and not copied.
struct ConnectorCalls {
  approvals::GateServices gate;
  connector_calls::ConnectorCallServices services;
};

const connector_calls::ConnectorCallServices* services_of(ipc::StateRegistry& state) {
  const auto* calls = state.find<ConnectorCalls>();
  return calls != nullptr ? &calls->services : nullptr;
}

}  // namespace

Result<void> manage_connector_calls(ipc::StateRegistry& state, AsyncRuntime* runtime,
                                    const settings::Credentials& credentials) {
  auto calls = std::make_shared<ConnectorCalls>();
  // These lookups happen once, at start. A part that is managed only later stays null in the gate,
  // which is why the approvals and the companions store come first.
  calls->gate.cards = state.find<approvals::ApprovalCards>();
  calls->gate.pending = state.find<approvals::Pending>();
  calls->gate.shared = state.find<settings::Shared>();
  calls->gate.app_log = [](std::string_view line) { append_app_log(line); };
  calls->gate.log_path = approvals::approvals_log_path();
  calls->gate.process_id = static_cast<std::uint32_t>(::getpid());
  calls->services.companions = state.find<companions::CompanionsStore>();
  calls->services.credentials = credentials;
  calls->services.runtime = runtime;
  // The managed state lives until exit, so the services may point into it.
  calls->services.gate = &calls->gate;
  // The module reads the services alone; the holder keeps the gate they point into.
  std::shared_ptr<connector_calls::ConnectorCallServices> services(calls, &calls->services);
  // Two entries share one owner: the services under their own type, then the holder, which
  // services_of looks up.
  if (auto r = state.manage(std::move(services)); !r) return r;
  return state.manage(std::move(calls));
}

Result<void> check_connector_poll(ipc::StateRegistry& state, std::string_view companion_id,
                                  std::string_view connector, std::string_view operation) {
  const auto* services = services_of(state);
  // The store is checked too because it is dereferenced in the next statement.
  if (services == nullptr || services->companions == nullptr) return fail("No connected app can be read here.");
  return connector_calls::check_poll_operation(*services->companions, companion_id, connector, operation);
}

Result<OrderedJson> poll_connector(ipc::StateRegistry& state, std::string_view companion_id,
                                   std::string_view connector, std::string_view operation, const OrderedJson& input) {
  const auto* services = services_of(state);
  if (services == nullptr) return fail("No connected app can be read here.");
  return connector_calls::poll_trigger_runtime(*services, companion_id, connector, operation, input);
}

}  // namespace qv::program
