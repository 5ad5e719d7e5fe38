#pragma once
// The companions' bot browsers, as far as the program's start and exit use them. This build
// starts no bot browser: the registry of running browsers stays empty, so closing them all
// has nothing to stop, and no approval gate exists yet, so a private address is refused.
//
// Thread safety: every function may be called from any thread.

#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::ipc {
class StateRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::bots {

// Stops every running bot browser; cannot fail and logs nothing.
Task<void> close_all_browsers();

// How many bot browsers are running (the registry's slots that hold one).
std::size_t running_browser_count();

// The refusal when the approval gate cannot ask the user.
std::string private_address_refusal(std::string_view origin);

// Asks the user, through the approval gate, whether a bot browser may open the private
// address `origin`; success when allowed, else the gate's refusal text.
Task<Result<void>> approve_private_address(ipc::StateRegistry& state, ipc::EventSink& events, std::string origin);

}  // namespace qv::bots
