#pragma once
// The person's check-back commands: `check_back_list` (a companion's open watches),
// `check_back_cancel` (the Cancel of the card a `check_back` call left, by the call's id)
// and `check_back_stop` (by the watch's own id). Each opens its own routines.db connection.

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::checkbacks {

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::checkbacks
