// Opening an interface session: the card's one connection, connected for its companion the
// way a turn connects it, with nothing else of the companion's connectors.
#include <algorithm>
#include <utility>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connector_calls/app_tool_calls.h"
#include "app/connectors/connectors.h"
#include "app/core/paths.h"
#include "app/mcp/config.h"
#include "app/mcp/probe.h"
#include "app/settings/credentials.h"
#include "app/settings/secrets.h"
#include "app/settings/settings.h"

namespace qv::connector_calls {
namespace {

// When `allowed` holds an error, `config` is only a filler that reports success, so `allowed` has
// to be tested first.
struct Admission {
  Result<void> allowed;
  Result<std::string> config;
};

// The companion's loader, its switch and list, then mcp.json's text: store and file reads.
Admission admit(const connectors::TurnConnectorServices& services, const std::string& companion_id,
                const std::string& connector) {
  const companions::CompanionsStore& store = *services.companions;
  // The running program's shared settings win over the file, so a change not yet read back from
  // disk counts here; the file is loaded only when no shared settings were given.
  const settings::Settings settings = services.shared != nullptr ? services.shared->settings() : settings::load_settings();
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(settings));
  if (!companion) return {std::move(companion).error(), Result<std::string>(std::string())};
  const auto& ids = companion->connector_ids;
  // Both tests must pass: the companion's tool switch is on, and its list holds this exact key.
  // "mcp:notes" in the list does not admit "api:notes".
  if (!companion->mcp_tools || std::find(ids.begin(), ids.end(), connector) == ids.end())
    return {fail("This companion no longer has access to the connector. No action was taken."),
            Result<std::string>(std::string())};
  return {ok(), mcp::read_mcp_config(services.data_dir)};
}

}  // namespace

Task<Result<InterfaceSession>> open_interface_session(const connectors::TurnConnectorServices& services,
                                                      AsyncRuntime* runtime, std::string companion_id,
                                                      std::string connector) {
  if (services.companions == nullptr) co_return fail("No companion authorized this connector.");
  const connectors::TurnConnectorServices* turn = &services;
  // The closure borrows this coroutine's parameters, which live in its frame. They stay valid
  // through the wait below, so the read must not run on after that wait ends.
  auto read = [turn, &companion_id, &connector] { return admit(*turn, companion_id, connector); };
  Admission admission = co_await off_io(runtime, std::move(read));
  if (!admission.allowed) co_return std::move(admission.allowed).error();
  if (!admission.config) co_return std::move(admission.config).error();
  auto servers = mcp::parse_mcp_config(*admission.config);
  if (!servers) co_return std::move(servers).error();

  // This one-entry list narrows both ways of connecting, the mcp.json servers here and the saved
  // connections further down. Passing the companion's whole list would open its other connectors
  // too.
  const std::vector<std::string> admitted = {connector};
  mcp::ServerMap kept = connectors::keep_admitted_servers(*servers, admitted);
  mcp::ProbeEnvironment probe = services.probe;
  mcp::McpProbeResult probed = co_await mcp::probe_mcp_servers(std::move(kept), std::move(probe));
  auto record = std::make_shared<connectors::TurnConnectors>(connectors::turn_connectors_from_probe(std::move(probed)));
  // Each later call repeats the access check with the companion named in the record, so the id has
  // to be set before the record is handed out as const.
  record->companion_id = companion_id;

  auto load = [] { return connectors::load_connectors(); };
  auto connections = co_await off_io(runtime, std::move(load));
  if (!connections) co_return std::move(connections).error();
  // Why a connection failed is not repeated to the frame; the settings show it.
  auto statuses = co_await connectors::open_connection_sessions(services, *connections, admitted, *record);
  (void)statuses;
  // Probed servers and saved connections both end up in this one record, so it can be judged empty
  // only after both steps have run.
  if (record->sessions.empty()) co_return fail("The connector is not connected. Check it in Settings, Apps.");
  co_return InterfaceSession(std::move(record));
}

Task<Result<InterfaceSession>> TurnSessionOpener::open(std::string companion_id, std::string connector) const {
  return open_interface_session(services_, runtime_, std::move(companion_id), std::move(connector));
}

connectors::TurnConnectorServices program_turn_connector_services(const ConnectorCallServices& services) {
  connectors::TurnConnectorServices turn;
  turn.companions = services.companions;
  turn.runtime = services.runtime;
  turn.data_dir = app_data_dir();
  turn.shared = services.shared;
  // This assigns `check` as a whole, so it has to come before the `oauth` line, which sets a field
  // inside it; in the other order the network would be overwritten.
  if (services.runtime != nullptr) turn.check = connectors::program_mcp_check_services(*services.runtime, services.credentials);
  turn.check.oauth = services.oauth_network;
  turn.probe.clock = services.clock;
  turn.probe.secrets = mcp::stored_probe_secrets(services.credentials, services.runtime);
  return turn;
}

}  // namespace qv::connector_calls
