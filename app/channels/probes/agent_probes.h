#pragma once
// The settings checks of agent-network connections that answer over HTTP: the relay connector
// (reached, with a secret or an identity token to use there), ClickClack (the bot and its
// workspace with a token; only the server's claim address with a setup code, never claimed)
// and the Photon sidecar (its health call with the token). Buzz's check, over the relay's
// WebSocket, is in app/channels/buzz; Raft's, through its CLI, in app/channels/raft.
//
// Thread safety: the checks keep no state; each runs inside its save task.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

// The connector's socket address: http(s):// turned into ws(s)://, "/relay" appended.
Result<std::string> relay_url(std::string_view url);
// wss:// back to https://, ws:// to http://; anything else stays.
std::string relay_http_url(std::string_view socket_url);

// A ClickClack server address: http(s)://host[/path], trailing '/' removed.
Result<std::string> clickclack_server_url(std::string_view text);
// A setup code (or setup link) read and prepared for its claim, which is not sent here.
struct ClickClackSetup {
  std::string url;        // the server
  std::string claim_url;  // where the code would be claimed
  std::string code;       // 12 characters of Crockford base 32, upper case
};
// None without a `setup_code` secret.
Result<std::optional<ClickClackSetup>> clickclack_claim_setup_code(const ChannelSettings& settings);
// The server of a token connection: its `url`, else the setup code's.
Result<std::string> clickclack_base_url(const ChannelSettings& settings);

Task<Result<void>> check_relay_settings(ChannelSettings settings);
Task<Result<void>> check_clickclack_settings(ChannelSettings settings);
Task<Result<void>> check_photon_settings(ChannelSettings settings);

Result<void> add_agent_probes(ChannelsState& state);

}  // namespace qv::channels
