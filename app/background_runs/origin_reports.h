#pragma once
// A background report back where the handing turn came from, and what the oversight report
// reads of the rooms, groups, tasks and held runs.

#include <memory>
#include <string>
#include <vector>

#include "app/background/oversight.h"
#include "app/background/run_origins.h"
#include "app/core/json.h"
#include "app/extension/modules.h"

namespace qv::approvals {
struct ControlState;
}
namespace qv::background {
class StartQueue;
struct BackgroundTask;
}  // namespace qv::background
namespace qv::companions {
class CompanionsStore;
}
namespace qv::rooms {
class RunState;
}
namespace qv::settings {
class Shared;
}

namespace qv::background_runs {

// A channel's chat gets the report on the runtime; a group gets the member's message
// (replying to the answer the work was tied to) and "companion-group-turn"; a room gets the
// member's message with the run's steps, "room-turn" and "room-changed". A place that is gone
// only logs. What it reaches is looked up in `program.state` when a report comes.
void deliver_origin_report(const extension::StartContext& program, const background::RunOrigin& origin,
                           const background::BackgroundTask& task, const std::string& report,
                           const std::vector<OrderedJson>& steps);

// The report reads rooms and groups, every companion's newest tasks and the runs the autonomy
// limit holds now (none without `control`).
std::shared_ptr<background::OversightSource> oversight_source(const companions::CompanionsStore& store,
                                                              const rooms::RunState& runs,
                                                              const settings::Shared* shared,
                                                              background::StartQueue& queue,
                                                              const approvals::ControlState* control);

}  // namespace qv::background_runs
