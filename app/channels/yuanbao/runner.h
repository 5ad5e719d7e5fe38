#pragma once
// The Yuanbao runner: each pass signs the bot in, opens the bot connection, binds it with
// auth-bind, then pings every 30 s, acknowledges pushes, hands new messages to the runner's
// reply worker and writes the worker's replies, matching each confirmation to its sender. A
// connection that ends after a minute or more is opened again after 1 s without showing its
// reason; an earlier end, or a rejection, is a failure.
//
// Thread safety: a runner's seen ids, `since` and worker belong to its task; replies from
// other tasks reach the socket only through the connection's queue.

#include <optional>
#include <string>

#include "app/channels/registries.h"
#include "app/channels/traits.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::yuanbao {

// Where the runner's sign-in and socket go; only tests set them.
struct YuanbaoSeams {
  http::HttpClientOptions http;
  std::optional<std::string> socket_url;
  std::optional<std::string> websocket_trust_pem;
};
ChannelRunner yuanbao_runner(YuanbaoSeams seams = {});

// The check before the program writes into a Yuanbao chat on its own: the App ID.
std::shared_ptr<const ChannelTraits> yuanbao_traits();

// Enters Yuanbao's runner and its sender.
Result<void> add_yuanbao_channel(ChannelsState& state);

}  // namespace qv::channels::yuanbao
