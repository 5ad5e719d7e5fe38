#pragma once
// The companion's reply to a channel message that passed the gate. `deliver_channel_message`
// decides whether the companion answers at all (a chat the owner took over, the reply
// policy), keeps the typing indicator going and sets the connection's status;
// `reply_to_channel_message` frames the turn for the owner or a guest, withholds the tools
// the chat's abilities take away and runs the turn through the chat engine, turning a
// failure into a text the person can act on.
//
// Thread safety: any number of replies may run at once, also in one chat; the registries
// they touch keep their own locks, held for one map operation.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/extension/ability.h"
#include "app/async/task.h"
#include "app/async/stop_signal.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/roles.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kStatusConnected = "Connected";
inline constexpr std::string_view kStatusModelUnavailable = "Companion model unavailable";
inline constexpr std::string_view kStatusReplyFailed = "Companion reply failed";
inline constexpr std::string_view kEmptyReply = "The companion returned an empty reply. Try again.";
inline constexpr std::size_t kTurnMessageChars = 8000;
inline constexpr std::string_view kPausedText = "Quonvelli is paused. Resume it to let companions work again.";
// What the turn loop answers for a turn the person stopped.
inline constexpr std::string_view kStoppedReply = "Stopped by the user.";
// What the turn loop answers when it moved the work to the background without a line for
// the chat; never sent.
inline constexpr std::string_view kQuietHandoffMarker = std::string_view("\0quonvelli:quiet-handoff", 24);

// The thread key of a companion's chat on a connection:
// "{companion id}:{companion's model provider}:channel:{connection id}:{chat key}".
std::string channel_conversation_key(std::string_view companion_id, std::string_view companion_provider,
                                     std::string_view connection_id, std::string_view chat_key);

// The abilities the chat takes away, whose tools its turns are not offered.
std::vector<extension::ToolAbility> withheld_abilities(const Abilities& abilities);

// The answer while everything is paused; it tells how to resume where the chat takes
// commands (`chat_commands`), and request-style channels take none.
std::string paused_notice(bool chat_commands);

// The owner's or the guest's framing, with the label sentence in its place.
std::string owner_framing(std::string_view companion, std::string_view channel, std::string_view label_sentence);
std::string guest_framing(std::string_view companion, std::string_view channel, std::string_view label_sentence);

// A reply text (none: nothing to send) or the failure of a turn that could not start.
using DeliverOutcome = Result<std::optional<std::string>>;

// How a turn that ran and failed ends: as the text that tells the person what to do (a
// chat), or as a failure with the turn's reason (a request-style channel, which answers it
// with its own error status and log line).
enum class TurnFailure { reply_text, error };

// `stop` is the turn's stop signal (null: a fresh one).
Task<DeliverOutcome> deliver_channel_message(ChannelsState& state, const ChannelConnection& connection,
                                             std::string chat_key, std::string text, ChatAbilities chat,
                                             std::shared_ptr<StopSignal> stop,
                                             TurnFailure on_failure = TurnFailure::reply_text);

struct ReplyTurnOutcome {
  std::string status;
  std::string reply;  // empty: nothing to send
};

// Whether the status is one of the two a failed companion turn leaves ("Companion reply
// failed", "Companion model unavailable"), which a runner's own "Connected" does not replace.
bool shows_companion_failure(const std::optional<std::string>& status);

// Shows a reply turn's status. A success clears only a reply's own earlier failure (or a
// connection just starting): a turn that ends after its runner lost the connection must not
// show it connected again.
void set_reply_status(ChannelsState& state, std::string_view connection_id, std::string_view status);

Task<Result<ReplyTurnOutcome>> reply_to_channel_message(ChannelsState& state, const ChannelConnection& connection,
                                                        std::string chat_key, std::string text, ChatAbilities chat,
                                                        std::optional<std::string> urgency,
                                                        std::shared_ptr<StopSignal> stop,
                                                        TurnFailure on_failure = TurnFailure::reply_text);

// ---- reply policy ---------------------------------------------------------------------------

struct PolicyOutcome {
  bool answer = true;
  std::optional<std::string> urgency;  // with an answer under "important"
  std::string skip_reason;             // "muted", "not mentioned" or "routine"
};

// Applies the connection's `replyPolicy` to a message. Never fails. Starts the background
// urgency check when the decision model rates messages.
Task<PolicyOutcome> apply_reply_policy(ChannelsState& state, const ChannelConnection& connection, std::string text);

}  // namespace qv::channels
