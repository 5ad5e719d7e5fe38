/*
 * Checks relay and Photon settings by calling the service they name, and registers five
 * agent-network checks under their provider names. The two checks here read their fields first and
 * go to the network last, so a missing field is reported without a request. A probe takes the
 * settings by value and yields ok or the error of the step that failed.
 */
#include "app/channels/probes/agent_probes.h"

#include "app/channels/buzz/buzz.h"
#include "app/channels/clickclack/clickclack.h"
#include "app/channels/net/http_call.h"
#include "app/channels/photon/photon.h"
#include "app/channels/raft/raft.h"
#include "app/channels/relay/relay.h"
#include "app/channels/settings_check.h"
#include "app/core/json.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

}  // namespace

std::string relay_http_url(std::string_view socket_url) {
  if (socket_url.starts_with("wss://")) return "https://" + std::string(socket_url.substr(6));
  if (socket_url.starts_with("ws://")) return "http://" + std::string(socket_url.substr(5));
  return std::string(socket_url);
}

Task<Result<void>> check_relay_settings(ChannelSettings settings) {
  auto url = config_text(settings, "url");
  if (!url) co_return fail("Enter the Connector URL.");
  // The rules the connection dials with, so a saved address is one it can use.
  auto socket = relay::relay_socket_url(*url);
  if (!socket) co_return std::move(socket).error();
  // Either credential will do; the request below sends neither and only tests that the connector
  // answers.
  if (!secret_text(settings, "secret") && !secret_text(settings, "identity"))
    co_return fail("Enter the Gateway secret, or an Identity token to provision one.");
  http::HttpRequest request{.method = "GET", .url = relay::relay_http_base(*socket)};
  request.total_timeout = 20s;
  auto answer = co_await http_call(std::move(request));
  // A failure here means no HTTP answer at all. An answer with an error status still passes, since
  // the status is not read.
  if (!answer) co_return fail(http::unreachable("Could not reach this relay connector.", answer));
  co_return ok();
}

Task<Result<void>> check_photon_settings(ChannelSettings settings) {
  auto sidecar = photon_sidecar_url(settings);
  if (!sidecar) co_return std::move(sidecar).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  // The same health call the runner makes at each start, with its sentences.
  auto health = co_await photon::photon_request(std::move(*sidecar), std::move(*token), "/healthz", OrderedJson::object());
  if (!health) co_return std::move(health).error();
  co_return ok();
}

// Stops at the first name that cannot be added; the ones added before it stay registered.
Result<void> add_agent_probes(ChannelsState& state) {
  if (auto r = state.probes.add("relay", &check_relay_settings); !r) return r;
  if (auto r = state.probes.add("clickclack", &clickclack::check_clickclack_settings); !r) return r;
  if (auto r = state.probes.add("photon", &check_photon_settings); !r) return r;
  SettingsProbe buzz = [](ChannelSettings settings) { return buzz::check_buzz_settings(std::move(settings)); };
  if (auto r = state.probes.add("buzz", std::move(buzz)); !r) return r;
  // The runtime is taken once, at registration, and kept in the probe, so it must be available by
  // then and outlive the probe.
  SettingsProbe raft = [runtime = state.runtime()](ChannelSettings settings) {
    return raft::check_raft_settings(runtime, std::move(settings));
  };
  return state.probes.add("raft", std::move(raft));
}

}  // namespace qv::channels
