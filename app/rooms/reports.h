#pragma once
// Background work handed off by a room or group turn reports back where it started: a
// group member's report joins the group run as that member's message, a room member's
// joins the room run; the windows hear of it through the usual events.
//
// Thread safety: each call opens its own companions.db connection through the store; call
// from any thread.

#include <string>
#include <vector>

#include "app/core/json.h"

namespace qv::background {
struct BackgroundRegistries;
struct BackgroundTask;
struct RunOrigin;
}  // namespace qv::background

namespace qv::companions {
class CompanionsStore;
struct CompanionSettings;
}  // namespace qv::companions

namespace qv::ipc {
class EventSink;
}

namespace qv::rooms {

// Delivers `report` of `task` to the group (origin kind group) or room (any other kind a
// caller passes; channels are not delivered here) named by `origin`. A group report of a
// task that did not complete is marked blocked, with the unfinished sentence when it says
// nothing. `registries` (may be null) supplies the message that handed the work off when the
// origin does not; `events` may be null. Failures are logged, never thrown.
void deliver_background_report(const companions::CompanionsStore& store, const companions::CompanionSettings& known,
                               ipc::EventSink* events, const background::BackgroundRegistries* registries,
                               const background::RunOrigin& origin, const background::BackgroundTask& task,
                               const std::string& report, const std::vector<OrderedJson>& steps);

}  // namespace qv::rooms
