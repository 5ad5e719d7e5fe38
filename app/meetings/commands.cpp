#include "app/meetings/commands.h"

#include <memory>

#include "app/async/runtime.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_draft.h"

namespace qv::meetings {

Task<Result<OrderedJson>> save_meeting_draft(const ipc::Caller& caller, Json snapshot) {
  auto read = read_listening_snapshot(snapshot);
  if (!read) co_return fail(ipc::invalid_argument_error("save_meeting_draft", "snapshot", read.error().message));
  if (caller.label() != "island") co_return fail("Only the island can save a live meeting draft.");
  auto* saves = caller.state().find<MeetingDraftSaves>();
  if (saves == nullptr) co_return fail("The meeting draft is unavailable.");
  auto owned = std::make_shared<OrderedJson>(std::move(*read));
  auto job = [saves, owned] { return save_meeting_draft_task(*saves, std::move(*owned)); };
  auto saved = co_await caller.runtime().run_blocking(std::move(job));
  if (!saved) co_return std::move(saved).error();
  co_return OrderedJson(nullptr);
}

void register_commands(ipc::CommandRegistry& r) { r.async<&save_meeting_draft>("save_meeting_draft", {"snapshot"}); }

}  // namespace qv::meetings
