#pragma once
// The channels in the running program: the Telegram channel, the channels' keys in the
// overview of stored keys, what the decision model answers for their replies, and the
// outreach tools.

namespace qv::extension {
class Modules;
}

namespace qv::channels {

// Lets the channel replies ask the decision model how urgent a message is, whether one sent
// during a turn is the running task, and how to reply; the route chosen is kept on the chat
// thread, and the person's latest requests there are read from it. Requires the channels'
// state, the chat, the decision engine, the stored keys and the tools' state.
void install(extension::Modules& modules);

}  // namespace qv::channels
