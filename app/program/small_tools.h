#pragma once
// The small in-turn tools as the program wires them: the plan, reactions, GIFs, weather and
// place cards, remember, the task control, the wiki, routines, check-backs and the outreach
// tools. Their shared pieces (the card services and tile cache, the GIPHY
// service, the parked room reactions) become managed state for the commands that use them.

#include <memory>

#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class StateRegistry;
}
namespace qv::chat {
struct Chat;
}
namespace qv::settings {
class Credentials;
}

namespace qv::program {

// Adds the executors and definition sources to the managed `ToolsState` and manages the
// shared pieces. The services' addresses may be replaced through QUONVELLI_*_URL variables
// (geocoding, forecast, photon, routing, tiles, giphy), for loopback peers.
Result<void> manage_small_tools(ipc::StateRegistry& state, std::shared_ptr<chat::Chat> chat,
                                const settings::Credentials& credentials, AsyncRuntime* runtime);

}  // namespace qv::program
