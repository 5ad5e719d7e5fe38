#pragma once
// The settings checks of agent-network connections that answer over HTTP: the relay connector
// (reached, with a secret or an identity token to use there) and the Photon sidecar (its
// health call with the token). Buzz's check, over the relay's WebSocket, is in
// app/channels/buzz; Raft's, through its CLI, in app/channels/raft; ClickClack's in
// app/channels/clickclack.
//
// Thread safety: the checks keep no state; each runs inside its save task.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/channels/clickclack/clickclack.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

// A socket address as http(s): wss:// to https://, ws:// to http://; anything else stays.
std::string relay_http_url(std::string_view socket_url);

Task<Result<void>> check_relay_settings(ChannelSettings settings);
Task<Result<void>> check_photon_settings(ChannelSettings settings);

Result<void> add_agent_probes(ChannelsState& state);

}  // namespace qv::channels
