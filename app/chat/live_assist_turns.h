#pragma once
// The companion turns of live assist, run by the chat for the meetings commands.

#include <memory>

#include "app/meetings/live_assist.h"

namespace qv::ipc {
class StateRegistry;
}

namespace qv::chat {

// The program's chat services are found in `state` at each acquire; before they are all
// managed the acquire is refused.
std::shared_ptr<meetings::LiveAssistTurns> make_live_assist_turns(ipc::StateRegistry& state);

}  // namespace qv::chat
