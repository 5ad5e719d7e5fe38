#pragma once
// The outreach tools as a family: in the person's own conversation with the companion, at
// the outreach place, `channel_contacts`, `update_contact` and `message_contacts` are offered
// while the companion has an enabled connection of a channel whose chats a message can
// reach, and `start_conversation` besides while one of them is WhatsApp, SMS or e-mail.
//
// Thread safety: what the services point at must be safe to call from several turns at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/outreach.h"
#include "app/core/json.h"
#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::chat {
struct Chat;
}

namespace qv {
class AsyncRuntime;
}

namespace qv::channels {
class ChannelsState;
}

namespace qv::outreach {

struct OutreachTool {
  AsyncRuntime* runtime = nullptr;               // where the store reads run; null: in place
  channels::ChannelsState* channels = nullptr;   // null: nothing is offered
  const tools::ApprovalAsker* approvals = nullptr;  // the owner's cards; null: every ask is refused
  // The person's conversations: where sent messages are stored, whether a run has read
  // outside content, and the companion's channel chats with their last activity. Null: none
  // is stored, no run has read any, no chat is known.
  chat::Chat* chat = nullptr;
};

std::unique_ptr<extension::ToolFamily> outreach_tool_family(OutreachTool services);

}  // namespace qv::outreach
