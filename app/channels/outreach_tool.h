#pragma once
// The outreach tools as a family: in the person's own conversation with the companion, at
// the outreach place, `channel_contacts` and `update_contact` are offered while the companion
// has an enabled connection of a channel whose chats a message can reach. Writing to people
// is not built: `message_contacts` and `start_conversation` are not offered and refuse when
// called.
//
// The channels are set up after the tools, so the family looks them up at each offer and
// call; before they exist nothing is offered.
//
// Thread safety: the services must be safe to call from several turns at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::channels {
class ChannelsState;
}

namespace qv::outreach {

struct OutreachTool {
  std::function<channels::ChannelsState*()> channels;  // null: not set up yet
  // Allowed (none) or the refusal; empty: every ask is refused.
  std::function<Task<std::optional<std::string>>(const tools::ApprovalAsk&)> ask_approval;
};

std::unique_ptr<extension::ToolFamily> outreach_tool_family(OutreachTool services);

}  // namespace qv::outreach
