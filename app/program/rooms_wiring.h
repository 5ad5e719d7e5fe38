#pragma once
// Sending into rooms and groups: the commands `room_send` and `companion_group_send`, with
// the autonomy limit, the person's acting and the parked room reactions wired in.

namespace qv::ipc {
class CommandRegistry;
}
namespace qv::chat {
struct ChatAbort;
}
namespace qv::rooms {
class RunState;
}

namespace qv::program {

void register_room_runs(ipc::CommandRegistry& registry);

// The person's stop of every turn reaches a running group discussion of `runs` too; `runs`
// outlives `abort`'s use.
void link_group_stop(chat::ChatAbort& abort, rooms::RunState& runs);

}  // namespace qv::program
