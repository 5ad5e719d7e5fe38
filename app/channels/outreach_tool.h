#pragma once
// The outreach tools as a family: in the person's own conversation with the companion, at
// the outreach place, `channel_contacts`, `update_contact` and `message_contacts` are offered
// while the companion has an enabled connection of a channel whose chats a message can
// reach, and `start_conversation` besides while one of them is WhatsApp, SMS or e-mail.
//
// The channels are set up after the tools, so the family looks them up at each offer and
// call; before they exist nothing is offered.
//
// Thread safety: the services must be safe to call from several turns at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/outreach.h"
#include "app/core/json.h"
#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::channels {
class ChannelsState;
}

namespace qv::outreach {

struct OutreachTool {
  AsyncRuntime* runtime = nullptr;  // where the store reads run; null: in place
  std::function<channels::ChannelsState*()> channels;  // null: not set up yet
  // Allowed (none) or the refusal; empty: every ask is refused.
  std::function<Task<std::optional<std::string>>(const tools::ApprovalAsk&)> ask_approval;
  // Appends a message to a stored conversation; empty: sent messages are not stored.
  std::function<void(std::string thread_key, OrderedJson message)> append_message;
  // Whether the run has read outside content; empty: it has not.
  std::function<bool(std::string_view run_id)> outside_seen;
  // The companion's stored channel chats with their last activity; empty: none known.
  std::function<std::vector<ChatActivity>(std::string_view companion_id)> chat_activity;
};

std::unique_ptr<extension::ToolFamily> outreach_tool_family(OutreachTool services);

}  // namespace qv::outreach
