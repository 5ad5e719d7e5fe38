#pragma once
// The runner of an IRC connection: it registers with the server, identifies with NickServ
// when a password for it is set, joins the configured channels and answers private
// messages and channel lines addressed to the bot. Each turn runs as a task of its own, so
// the line loop keeps answering the server's PINGs while a companion thinks; replies go
// back in paced PRIVMSG lines written on the connection's own strand.
//
// Thread safety: one run per connection; its turns share the connection only through the
// write queue of that run.

#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"

namespace qv::channels::irc {

// One run; it always ends with the error that ended it.
Task<Result<void>> run_irc(TransportPass& pass);

RunnerFrame irc_frame();

// IRC answers only while a message is being replied to.
std::shared_ptr<const ChannelTraits> irc_traits();

// Enters the IRC runner (IRC has no sender: a reply leaves only inside a run).
Result<void> add_irc_channel(ChannelsState& state);

}  // namespace qv::channels::irc
