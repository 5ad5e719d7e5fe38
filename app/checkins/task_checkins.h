#pragma once
// The check-in of a background task that ended: finished, failed or interrupted, or a
// routine's result, raised for the check-in companion's tasks while their conversation is
// not on screen.
//
// Thread safety: runs on the caller's thread (runner threads, the start pass, the start-up
// recovery); it reads copies of the settings and writes through its own connection.

#include <string_view>

#include "app/checkins/island.h"

namespace qv::settings {
class Shared;
}
namespace qv::chat {
struct Chat;
}
namespace qv::background {
struct BackgroundTask;
}

namespace qv::checkins {

// Logs "check-in: {source} raised={}" or "check-in unavailable: {}"; other statuses than
// completed, failed and interrupted raise nothing.
void raise_checkin_event(CheckinServices& services, settings::Shared& shared, chat::Chat& chat,
                         const background::BackgroundTask& task, std::string_view status);

}  // namespace qv::checkins
