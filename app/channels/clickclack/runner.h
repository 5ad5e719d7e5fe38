#pragma once
// A running ClickClack connection. Each pass settles the credentials (a setup code is
// claimed once), confirms the bot and publishes its session for the reply dispatcher,
// finds the workspace, catches up on the workspace's event log from the stored cursor
// (a workspace followed for the first time starts at its tail, answering nothing old), then
// follows the realtime socket, pinged every 30 seconds, until something fails.
//
// Thread safety: one pass per connection at a time, on the runtime's workers; the socket
// is read on a branch of its own and written only by the pass.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels::clickclack {

// "/api/realtime/events?workspace_id={}", "&after_cursor={}" with a cursor, then
// "&include_tail=true" in tail mode or "&limit=100".
std::string clickclack_events_path(std::string_view workspace, const std::optional<std::string>& cursor, bool tail);
// The socket's address: the base with ws(s)://, "/api/realtime/ws?workspace_id={}" and the cursor.
std::string clickclack_socket_url(std::string_view base, std::string_view workspace,
                                  const std::optional<std::string>& cursor);

Task<Result<void>> run_clickclack(TransportPass& pass);
RunnerFrame clickclack_frame();

// The dispatcher's post to a ClickClack chat.
Task<SendResult> clickclack_deliver(ChannelsState& state, ChannelSettings settings, std::string chat,
                                    std::string text);

// Enters ClickClack's runner and sender.
Result<void> add_clickclack_channel(ChannelsState& state);

}  // namespace qv::channels::clickclack
