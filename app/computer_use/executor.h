#pragma once
// `run_computer_use`: one call of the `computer_use` tool on the person's desktop. It checks
// the safety blocks, answers capture, zoom, batch, list_apps and list_windows itself and hands
// every single action to the desktop actions; one log line when a call starts and one when it
// ends.
//
// Blocking: it waits for windows, pictures and the accessibility worker, so it runs on a
// blocking thread, never on an I/O thread. It never throws; every failure is an error result.

#include <string_view>

#include "app/computer_use/desk.h"
#include "app/core/json.h"

namespace qv::computer_use {

// `stop`, when given, is the turn's: once raised, typing, repeated keys and the steps of a
// batch go no further.
ComputerUseResult run_computer_use(const ComputerUseServices& services, std::string_view action,
                                   const OrderedJson& input, const StopSignal* stop = nullptr);

}  // namespace qv::computer_use
