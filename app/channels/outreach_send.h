#pragma once
// Writing first to people. `message_contacts` writes to people of the companion's contact
// directory on their own channel, within the per-person and hourly limits, with a template
// where a platform's reply window has closed; `start_conversation` writes to someone new over
// WhatsApp (a WAHA server), SMS or e-mail, always after the owner approved the call on a
// card, and makes the person an approved guest with their consent recorded. Every attempt is
// a row of the outreach log; every sent message is stored in the chat's conversation.
//
// Thread safety: each call works on its own; store and credential reads run on the blocking
// pool, and nothing is held across the approval wait or a send.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/tools/dispatch.h"
#include "app/tools/outreach.h"

namespace qv::channels {
class ChannelsState;
}
namespace qv::chat {
struct Chat;
}

namespace qv::outreach {

inline constexpr std::string_view kOutreachReport = "Tell the owner what happened in the language of their request.";

struct OutreachSending {
  channels::ChannelsState* channels = nullptr;
  const tools::ApprovalAsker* approvals = nullptr;  // null: every ask is refused
  // Where sent messages are stored and which runs have read outside content; null: nothing
  // is stored and no run has.
  chat::Chat* chat = nullptr;
};

// `mode` is "ask" or "on"; `contacts` is the companion's directory.
Task<tools::ToolResult> run_message_contacts(OutreachSending s, const tools::ToolCallInput& call,
                                             std::vector<tools::OutreachContact> contacts, std::string mode);
Task<tools::ToolResult> run_start_conversation(OutreachSending s, const tools::ToolCallInput& call);

// The providers a conversation can be started on.
bool starts_conversations(const channels::ChannelsState& channels, std::string_view provider);

}  // namespace qv::outreach
