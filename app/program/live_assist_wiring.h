#pragma once
// The companion turns of live assist, run by the chat area for the meetings commands.

#include <memory>

#include "app/meetings/live_assist.h"

namespace qv::ipc {
class StateRegistry;
}

namespace qv::program {

std::shared_ptr<meetings::LiveAssistTurns> make_live_assist_turns(ipc::StateRegistry& state);

}  // namespace qv::program
