#pragma once
// The front-end commands of skill proposals and imports, for the Settings and Workspace
// windows: the pending proposals, deciding one, the coding agents' skills and importing one.
//
// Thread safety: each command opens its own store connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::skills {

Result<OrderedJson> skill_proposals(std::string_view window);
// The saved skill's name, or null when declined. Saving the skill and marking the proposal
// are one transaction, so a proposal is accepted at most once.
Result<OrderedJson> skill_proposal_decide(std::string_view window, ipc::EventSink& events, std::int64_t id, bool accept,
                                          std::uint64_t now_ms);
Result<OrderedJson> skill_external_list(std::string_view window);
Result<OrderedJson> skill_external_import(std::string_view window, ipc::EventSink& events, const std::string& path,
                                          const std::string& companion_id);

}  // namespace qv::skills
