#pragma once
// A running Reef connection: the identity and friends first, a catch-up poll, then the
// relay's inbox stream, pinged every 45 seconds, whose entry events start a poll; every
// 300 seconds the friends are synchronised and the mailbox polled again. Also the reply
// dispatcher's way to a Reef chat, through the connection that holds the handle.
//
// Thread safety: one runner per connection; its socket is read on a branch of its own and
// written only by the runner.

#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/channels/reef/identity.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels::reef {

// Its signed requests take their timestamps from `timestamps`, the adapter's; `run_reef`
// counts on its own.
Task<Result<void>> run_reef_with(TransportPass& pass, std::shared_ptr<ReefTimestamps> timestamps);
Task<Result<void>> run_reef(TransportPass& pass);
RunnerFrame reef_frame();

// The dispatcher's send over a Reef connection.
Task<SendResult> reef_deliver(ChannelsState& state, std::shared_ptr<ReefTimestamps> timestamps,
                              ChannelSettings settings, std::string chat, std::string text);

// Enters Reef's runner, sender and settings check.
Result<void> add_reef_channel(ChannelsState& state);

}  // namespace qv::channels::reef
