#pragma once
// Reef mail: sending a text to a friend as sealed mails of at most 4,000 characters, and the
// mail poll that works through the relay's mailbox strictly in sequence order. Each mail
// moves through its stages (reply stored in the outbox, reply sent, receipt stored,
// acknowledged, cursor past it), each recorded in the connection state, so a restart at any
// stage goes on from there and no mail is answered twice or lost.
//
// Thread safety: the poll runs inside its connection's runner task only; sending holds no
// lock and may run from any task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/reef/account.h"
#include "app/channels/registries.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::reef {

inline constexpr std::size_t kReefChunkChars = 4000;
inline constexpr std::size_t kReefRemembered = 300;

// "{handle}|{mail id}|{thread}" with a thread, else "{handle}|{mail id}".
std::string reef_chat_address(std::string_view handle, std::string_view mail_id,
                              const std::optional<std::string>& thread);
// Sets `key` in the object `member` (a key present keeps its place), then drops the oldest
// while more than 300 remain.
void reef_remember(OrderedJson& state, std::string_view member, std::string_view key, OrderedJson value);
// The stream's address, signed like a GET of "/v1/mail/ws".
Result<std::string> reef_inbox_url(const ReefRelay& relay, std::uint64_t now);

// A chat that is no Reef address refuses for good; a refusal by the relay carries its status.
Task<SendResult> reef_send(ReefRelay relay, ReefPins pins, std::string chat, std::string text, std::uint64_t now);

// One pass over the mailbox from the stored cursor.
Task<Result<void>> reef_poll_mail(ChannelsState& state, ChannelConnection connection, ReefRelay relay);

}  // namespace qv::channels::reef
