#pragma once
// The companions' own tools as families: the `subagent` (every turn, at the delegation
// place) and `message_companion` (the person's own conversation, at the companions place,
// while other companions exist).
//
// Thread safety: the services are read only; the host may be called from several turns at once.

#include <memory>

#include "app/companion_runs/message_tool.h"
#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::settings {
class Shared;
}
namespace qv::companion_runs {

// What the companions' tools take from the program around them.
class CompanionToolHost {
 public:
  virtual ~CompanionToolHost() = default;
  // The program's chat services once every part they are made of is managed; null before.
  virtual chat::ChatApp* app(ipc::EventSink* events) const = 0;
  // The autonomy limit's claim of a run the companion starts on its own; empty: none counts.
  virtual ClaimRun claim(chat::ChatApp& app) const = 0;
};

struct CompanionToolServices {
  std::shared_ptr<const CompanionToolHost> host;  // null: the tools cannot run
};

// `approvals` asks the person for a child's start; it outlives the family.
std::unique_ptr<extension::ToolFamily> subagent_tool_family(CompanionToolServices services,
                                                            const tools::ApprovalAsker& approvals);
// `shared` is the program's live settings for the companion list (null: settings.json read at each offer).
std::unique_ptr<extension::ToolFamily> message_companion_tool_family(const companions::CompanionsStore& store,
                                                                     CompanionToolServices services,
                                                                     const settings::Shared* shared = nullptr);

}  // namespace qv::companion_runs
