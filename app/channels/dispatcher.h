#pragma once
// The reply dispatcher: the one place where the program writes into a chat on its own
// initiative (the owner's messages from the workspace, answers of the follow-up router,
// background reports, outreach). `send_channel_message` checks the connection, then the
// provider's settings and chat key with the checks its adapter entered as traits, then hands
// the text to the provider's sender; it logs nothing and retries nothing. The chat of
// unproven messages (roles.h) is written to at the chat they came from. Also the web chat's
// in-memory outbox.
//
// Thread safety: calls run concurrently without coordination; the web chat outbox has one
// lock, held for one append or one removal.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelsState;

inline constexpr std::string_view kChannelOff = "This channel is off or was removed.";

// Nothing on success; the failure otherwise, with what the platform answered where its
// adapter knows it (`SendError`).
Task<SendResult> send_channel_message(ChannelsState& state, std::string connection_id, std::string chat_key,
                                      std::string text);

// True when the dispatcher can write into the provider's chats on its own: not for request-style
// channels, nor for providers without a send step or without an adapter in this build.
bool posts_on_its_own(const ChannelsState& state, std::string_view provider);

// Delivers a finished background task's report through the outbox (a failed send waits there
// for its next try) and writes one log line for the first attempt.
Task<void> channel_report_task(ChannelsState& state, std::string connection_id, std::string chat_key,
                               std::string text);

// Exactly 32 lower-case hexadecimal digits.
bool is_hex32(std::string_view text);
// The text trimmed, when that is exactly 32 lower-case hexadecimal digits (a web visitor's id).
std::optional<std::string> parse_hex32(std::string_view text);

}  // namespace qv::channels
