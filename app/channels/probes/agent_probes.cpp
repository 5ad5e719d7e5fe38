#include "app/channels/probes/agent_probes.h"

#include <fmt/format.h>

#include "app/channels/buzz/buzz.h"
#include "app/channels/clickclack/clickclack.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/http_call.h"
#include "app/channels/raft/raft.h"
#include "app/channels/settings_check.h"
#include "app/core/json.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;


}  // namespace

Result<std::string> relay_url(std::string_view url) {
  std::string address = without_trailing_slashes(trim(url));
  for (auto [from, to] : {std::pair{"http://", "ws://"}, std::pair{"https://", "wss://"}})
    if (address.starts_with(from)) address = to + address.substr(std::string_view(from).size());
  if ((!address.starts_with("ws://") && !address.starts_with("wss://")) ||
      address.size() == (address.starts_with("wss://") ? 6u : 5u))
    return fail("Enter the Connector URL starting with wss:// or https://.");
  if (!address.ends_with("/relay")) address += "/relay";
  return address;
}

std::string relay_http_url(std::string_view socket_url) {
  if (socket_url.starts_with("wss://")) return "https://" + std::string(socket_url.substr(6));
  if (socket_url.starts_with("ws://")) return "http://" + std::string(socket_url.substr(5));
  return std::string(socket_url);
}

Task<Result<void>> check_relay_settings(ChannelSettings settings) {
  auto url = config_text(settings, "url");
  if (!url) co_return fail("Enter the Connector URL.");
  auto socket = relay_url(*url);
  if (!socket) co_return std::move(socket).error();
  if (!secret_text(settings, "secret") && !secret_text(settings, "identity"))
    co_return fail("Enter the Gateway secret, or an Identity token to provision one.");
  http::HttpRequest request{.method = "GET", .url = relay_http_url(*socket)};
  request.total_timeout = 20s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach this relay connector.");
  co_return ok();
}

Task<Result<void>> check_photon_settings(ChannelSettings settings) {
  auto sidecar = photon_sidecar_url(settings);
  if (!sidecar) co_return std::move(sidecar).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  http::HttpRequest request{.method = "GET", .url = *sidecar + "/healthz"};
  request.headers = {{"X-Dozize-Sidecar-Token", *token}};
  request.connect_timeout = 10s;
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(fmt::format("Could not reach the Photon sidecar at {}. Is it running?", *sidecar));
  const Json body = parse_json_or_discarded(answer->body);
  const auto error_class = json_trimmed_text(body, "error_class");
  if (error_class == "auth_or_config")
    co_return fail("Photon refused the request. Check the project id and secret the sidecar runs with.");
  if (error_class == "target_not_allowed")
    co_return fail("Photon's shared lines cannot start a conversation with someone who never texted the line.");
  const bool refused = body.is_object() && body.contains("ok") && body["ok"] == false;
  if (answer->status < 200 || answer->status > 299 || refused) {
    std::string why = json_trimmed_text(body, "error").value_or(trim(answer->body));
    if (why.empty()) why = "no details";
    co_return fail(fmt::format("The Photon sidecar answered HTTP {}: {}", answer->status, cut_chars(why, 200)));
  }
  co_return ok();
}

Result<void> add_agent_probes(ChannelsState& state) {
  if (auto r = state.probes.add("relay", &check_relay_settings); !r) return r;
  if (auto r = state.probes.add("clickclack", &clickclack::check_clickclack_settings); !r) return r;
  if (auto r = state.probes.add("photon", &check_photon_settings); !r) return r;
  SettingsProbe buzz = [](ChannelSettings settings) { return buzz::check_buzz_settings(std::move(settings)); };
  if (auto r = state.probes.add("buzz", std::move(buzz)); !r) return r;
  SettingsProbe raft = [runtime = state.runtime()](ChannelSettings settings) {
    return raft::check_raft_settings(runtime, std::move(settings));
  };
  return state.probes.add("raft", std::move(raft));
}

}  // namespace qv::channels
