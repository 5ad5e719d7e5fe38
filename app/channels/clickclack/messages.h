#pragma once
// ClickClack events to replies: which realtime events are messages for the bot (direct
// messages always; channel messages only with a mention unless the connection answers
// every message), the gate's turn with its reply kept in the outbox before it is posted,
// and posting a reply to a chat address in pieces of 8000 characters whose nonces let the
// server recognise a piece it already holds.
//
// Thread safety: an event context belongs to its runner; sending keeps no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/clickclack/clickclack.h"
#include "app/channels/connections.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::clickclack {

inline constexpr std::size_t kClickClackSeenKept = 500;
inline constexpr std::size_t kClickClackPieceChars = 8000;

// What the runner lends the handling of one event.
struct ClickClackContext {
  ChannelsState& state;
  const ChannelConnection& connection;
  std::string base;
  std::string token;
  ClickClackBot bot;
  bool every_message = false;
  std::vector<std::string>& seen;
};

bool clickclack_mentions_bot(std::string_view text, std::string_view handle);
std::string clickclack_strip_mention(std::string_view text, std::string_view handle);
void mark_seen(std::vector<std::string>& seen, const std::string& id);
bool seen_contains(const std::vector<std::string>& seen, std::string_view id);

Task<Result<void>> clickclack_handle_event(ClickClackContext& context, OrderedJson event);
// Posts `text` to "dm:{id}", "channel:{id}" or "thread:{root id}"; any other address refuses
// for good.
Task<SendResult> clickclack_send(std::string base, std::string token, std::string chat, std::string text,
                                 std::optional<std::string> quoted, std::optional<std::string> nonce);

}  // namespace qv::channels::clickclack
