#pragma once
// Approvals asked by a channel chat's turn, or by the background work that turn handed
// over, carried into that chat: while a reply runs, its conversation is known here; an
// `approval-card` of that conversation, or of a background run of the chat, is posted into
// the chat as a message that says what waits and where to answer it. A guest's chat gets
// the card without the call's detail or target: read there before the owner answers, they
// would show the guest what the owner has not let go out.
//
// Thread safety: the tables of running replies and of the chats' last guest flags are the
// channels state's `ChannelReplyRegistry`, behind its one lock, held for one insert, removal
// or lookup. The event observer
// only looks up and starts a task.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/services.h"
#include "app/companions/companions.h"
#include "app/core/json.h"

namespace qv::channels {

inline constexpr std::size_t kApprovalDetailChars = 600;

// Registers the reply running in the thread until the guard goes (a newer registration of
// the same thread replaces it; the older guard then removes nothing). When the guard goes,
// the cards with buttons in the reply's chat lose their buttons, with "No longer waiting:
// the reply ended." said under them: the ones the reply asked for, and the others whose
// approval no longer waits (a card of background work that still waits keeps them).
class ChannelReplyGuard {
 public:
  ChannelReplyGuard() = default;
  ChannelReplyGuard(ChannelsState& state, std::string thread_key, ReplyChat chat, std::uint64_t serial)
      : state_(&state), thread_key_(std::move(thread_key)), chat_(std::move(chat)), serial_(serial) {}
  ChannelReplyGuard(ChannelReplyGuard&& o) noexcept
      : state_(o.state_), thread_key_(std::move(o.thread_key_)), chat_(std::move(o.chat_)),
        serial_(std::exchange(o.serial_, 0)) {}
  ChannelReplyGuard& operator=(ChannelReplyGuard&&) = delete;
  ~ChannelReplyGuard();

 private:
  ChannelsState* state_ = nullptr;
  std::string thread_key_;
  ReplyChat chat_;
  std::uint64_t serial_ = 0;
};

ChannelReplyGuard register_channel_reply(ChannelsState& state, std::string thread_key, ReplyChat chat);
// The chat of the running reply whose thread's active conversation is `conversation_id`
// (`chat` reads a thread's; null: none), or none.
std::optional<ReplyChat> running_channel_reply(ChannelReplyRegistry& replies, std::string_view conversation_id,
                                               ChannelChat* chat);

// The chat an approval of the conversation and run is posted into: the channel reply
// running in the conversation, else the chat whose background work the run does
// (`ChannelApprovals::background_run_chat`). A background run's chat is a guest's unless the chat's
// latest reply in this process was the owner's. None: no channel chat asked.
std::optional<ReplyChat> approval_chat(ChannelReplyRegistry& replies, const ChannelServices& services,
                                       std::string_view conversation_id, std::string_view run_id);

// The message posted for an `approval-card` payload on a provider without answer buttons.
std::string approval_card_text(const OrderedJson& payload, bool guest);
// The answer buttons of a card: allow once, always (when it may be remembered), deny, and
// deny with a reason; their data is "ap:{request id}:{answer}".
std::vector<companions::MenuButton> approval_card_buttons(std::string_view request_id, bool can_remember);
// What is said under a card once its approval ended with `outcome` ("allow", "always",
// "deny", "expired" or empty, "gone", anything else). An "always" whose rule the gate could
// not keep (`rule_saved` false) ran once, and says so; an "allow" or "always" that found
// everything paused (`ran` false) ran nothing, and says that.
std::string_view approval_outcome_text(std::string_view outcome, bool rule_saved = true, bool ran = true);

// Posts the card into the chat: with answer buttons where the platform shows them
// (remembered in `approval_cards`, with the serial of the running reply that asked, 0 for
// none), else through the reply dispatcher as a note; a failure is logged as "{provider}
// approval card not sent: {reason}". Only the owner's press answers a card.
Task<void> send_approval_card(ChannelsState& state, ReplyChat chat, OrderedJson payload, std::uint64_t reply = 0);

// Hears the approval gate's events: an `approval-card` of a conversation whose channel reply
// is running starts `send_approval_card` on the state's runtime; an `approval-card-resolved`
// of a card with buttons takes them off and says under it what the gate did. Returns at once: the
// replies running when the card came up are taken then, and the stores that say which chat
// asked are read on the blocking pool.
void observe_approval_event(ChannelsState& state, std::string_view event, const OrderedJson& payload);

}  // namespace qv::channels
